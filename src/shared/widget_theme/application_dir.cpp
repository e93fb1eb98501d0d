#include "application_dir.h"

#include "core/platform/executable.h"

#include <system_error>

namespace fs = std::filesystem;

namespace sv::ui {

namespace {

fs::path locate_application_dir() {
    const fs::path exe = platform::executable_path();
    if (exe.empty())
        return {};
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(exe, ec);
    return ec ? exe.parent_path() : resolved.parent_path();
}

} // namespace

const fs::path &application_dir() {
    static const fs::path dir = locate_application_dir();
    return dir;
}

} // namespace sv::ui
