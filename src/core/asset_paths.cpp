#include "asset_paths.h"

namespace fs = std::filesystem;

namespace sv {

fs::path find_assets_dir(const fs::path &entry_file) {
    const fs::path resolved = fs::weakly_canonical(fs::absolute(entry_file));
    const fs::path source_layout = resolved.parent_path().parent_path() / "assets";
    const fs::path packaged_layout = resolved.parent_path() / "assets";
    for (const fs::path &candidate : {source_layout, packaged_layout}) {
        std::error_code ec;
        if (fs::is_directory(candidate, ec))
            return candidate;
    }
    return source_layout;
}

} // namespace sv
