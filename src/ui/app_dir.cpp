/*
 * Builds each of the two QML directory paths once, on first call, and returns that same static
 * object afterwards.
 */
#include "app_dir.h"

#include "core/asset_paths.h"

namespace fs = std::filesystem;

namespace sv::ui {

const fs::path &assets_qml_dir() {
    static const fs::path dir = program_assets_dir() / "qml";
    return dir;
}

const fs::path &pages_dir() {
    static const fs::path dir = assets_qml_dir() / "sorvanelle" / "pages";
    return dir;
}

} // namespace sv::ui
