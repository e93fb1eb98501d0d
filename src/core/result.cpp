#include "result.h"

namespace sv {

std::string system_error_text(int error) {
    return std::generic_category().message(error);
}

std::string system_error_text(const std::error_code &error) {
    return error.message();
}

Outcome<> system_failure(int error) {
    return failure_of(std::error_code(error, std::generic_category()));
}

Outcome<> failure_of(const std::error_code &error) {
    return {error, system_error_text(error)};
}

} // namespace sv
