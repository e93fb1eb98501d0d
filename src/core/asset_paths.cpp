/*
 * Probes two places relative to a resolved file path for the assets directory, and keeps the
 * running executable's answer in a function-local static.
 */
#include "asset_paths.h"

#include "core/platform/executable.h"

#include <system_error>

namespace fs = std::filesystem;

namespace sv {

namespace {} // namespace

fs::path find_assets_dir(const fs::path &entry_file) {
    const fs::path resolved = fs::weakly_canonical(fs::absolute(entry_file));
    const fs::path source_layout = resolved.parent_path().parent_path() / "assets";
    const fs::path packaged_layout = resolved.parent_path() / "assets";
    for (const fs::path &candidate : {source_layout, packaged_layout}) {
        // The error code keeps an unreadable candidate from throwing; it just counts as no
        // directory.
        std::error_code ec;
        if (fs::is_directory(candidate, ec))
            return candidate;
    }
    return source_layout;
}

const fs::path &program_assets_dir() {
    static const fs::path dir = find_assets_dir(platform::executable_path());
    return dir;
}

} // namespace sv
