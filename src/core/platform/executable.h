#pragma once
// Where the running executable lives. Linux reads /proc/self/exe (links resolved); elsewhere,
// and in the portable POSIX build (SV_PORTABLE_POSIX), Qt's
// QCoreApplication::applicationFilePath() answers once the application object exists.

#include <filesystem>

namespace sv::platform {

// The executable's path; empty when it cannot be told (no procfs and no application object).
std::filesystem::path executable_path();

} // namespace sv::platform
