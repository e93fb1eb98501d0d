#pragma once
// Finds the run-time assets directory ("assets") for a file of the program: in the directory
// above the file's directory (source layout) or beside the file (packaged layout).

#include <filesystem>

namespace sv {

// The first of <grandparent>/assets and <parent>/assets that is a directory, after resolving
// entry_file to an absolute path with links resolved; the grandparent's candidate when neither
// is. Never fails for a missing directory.
std::filesystem::path find_assets_dir(const std::filesystem::path &entry_file);

// The assets directory of this program: find_assets_dir applied to the running executable's own
// path (links resolved). Found once, on first use, and the one answer for everything the program
// reads from its assets: the window icon, the fonts, the QML import path and pages, and the
// built-in fixtures. Fails (std::filesystem::filesystem_error) only as find_assets_dir does.
const std::filesystem::path &program_assets_dir();

} // namespace sv
