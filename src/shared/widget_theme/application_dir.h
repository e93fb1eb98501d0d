#pragma once
// The application directory: the directory of the running executable, links resolved (the
// theme's icons lie in resources/icons beside it). Fixed on first use from the executable's own
// path; never taken from the working directory, the command line or a setting.

#include <filesystem>

namespace sv::ui {

const std::filesystem::path &application_dir();

} // namespace sv::ui
