#pragma once
// Finds the run-time assets directory ("assets") for a file of the program: in the directory
// above the file's directory (source layout) or beside the file (packaged layout).

#include <filesystem>

namespace sv {

// The first of <grandparent>/assets and <parent>/assets that is a directory, after resolving
// entry_file to an absolute path with links resolved; the grandparent's candidate when neither
// is. Never fails for a missing directory.
std::filesystem::path find_assets_dir(const std::filesystem::path &entry_file);

} // namespace sv
