#pragma once
// Where the QML shell finds its documents and fonts: under the program's one assets lookup
// (sv::program_assets_dir), like every other asset.

#include <QString>

#include <filesystem>

namespace sv::ui {

// program_assets_dir()/"qml": the import path of every QML engine, and the fonts' home.
const std::filesystem::path &assets_qml_dir();

// assets_qml_dir()/"sorvanelle"/"pages": the window documents.
const std::filesystem::path &pages_dir();

inline QString to_qstring(const std::filesystem::path &path) {
    return QString::fromStdString(path.string());
}

} // namespace sv::ui
