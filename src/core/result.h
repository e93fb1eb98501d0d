#pragma once
// What an operation came to, in one shape for every module: success, or a failure with the kind
// its caller branches on and the reason in the words a person is told (a status line, a log
// line). And the one text of an operating-system error, for every reason that quotes one.
//
// Texts of other libraries' own errors (the resolver's, libzip's, libcurl's) stay theirs; an
// errno they hand back is told through system_error_text.

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace sv {

// The system's words for an errno value ("Connection refused", "No space left on device"); for
// a value the system does not know, its "Unknown error N".
std::string system_error_text(int error);
// The words of `error`'s own category: system_error_text for errno codes, the resolver's text for
// its codes.
std::string system_error_text(const std::error_code &error);

// The outcome of an operation. `Kind` says what it came to: an enum whose value-initialised
// member (the first, 0) means success, or by default a std::error_code (empty on success; for
// a system call, its errno). `reason` is empty on success. A plain aggregate, so that
// `{kind, reason}` and `{}` (success) build one.
template <typename KindType = std::error_code> struct [[nodiscard]] Outcome {
    using Kind = KindType;

    Kind kind{};
    std::string reason;

    static Outcome failed(Kind kind, std::string reason) { return {kind, std::move(reason)}; }
    bool ok() const {
        // An error code is tested by its value alone: comparing two would call into their
        // categories, which is more than a process out of descriptors should have to do.
        if constexpr (std::is_same_v<Kind, std::error_code>)
            return !kind;
        else
            return kind == Kind{};
    }
};

// A failed system call: its errno and system_error_text of it.
Outcome<> system_failure(int error);
// A failure given as an error code, told in system_error_text's words.
Outcome<> failure_of(const std::error_code &error);

} // namespace sv
