#include "result.h"

#include <cstring>

namespace sv {

namespace {

// strerror_r comes in two forms: glibc's gives back the text (a static string or the buffer),
// POSIX's writes it into the buffer and gives back 0 or an error.
[[maybe_unused]] const char *strerror_r_text(const char *text, const char *) {
    return text;
}
[[maybe_unused]] const char *strerror_r_text(int result, const char *buffer) {
    return result == 0 ? buffer : nullptr;
}

} // namespace

// The same words as std::generic_category().message(), without its virtual call: the text is
// often wanted when the process has run out of descriptors, where nothing more should be asked
// of the system than the text itself (a sanitizer's check of a virtual call needs a descriptor).
std::string system_error_text(int error) {
    char buffer[256] = {};
    const char *text = strerror_r_text(::strerror_r(error, buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0')
        return "Unknown error " + std::to_string(error);
    return text;
}

std::string system_error_text(const std::error_code &error) {
    // Told apart by address: even a comparison is a member call of the category.
    const std::error_category *category = &error.category();
    if (category == &std::generic_category() || category == &std::system_category())
        return system_error_text(error.value());
    return error.message();
}

Outcome<> system_failure(int error) {
    return {std::error_code(error, std::generic_category()), system_error_text(error)};
}

Outcome<> failure_of(const std::error_code &error) {
    return {error, system_error_text(error)};
}

} // namespace sv
