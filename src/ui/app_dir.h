#pragma once
// The application directory: the directory of the running executable, links resolved (the
// theme's icons lie in resources/icons beside it). Fixed on first use from the executable's own
// path; never taken from the working directory, the command line or a setting. The QML assets
// are found by the program's one assets lookup (sv::program_assets_dir), like every other asset.

#include <QString>

#include <filesystem>

namespace sv::ui {

const std::filesystem::path &application_dir();

// program_assets_dir()/"qml": the import path of every QML engine, and the fonts' home.
const std::filesystem::path &assets_qml_dir();

// assets_qml_dir()/"sorvanelle"/"pages": the window documents.
const std::filesystem::path &pages_dir();

inline QString to_qstring(const std::filesystem::path &path) {
    return QString::fromStdString(path.string());
}

} // namespace sv::ui
