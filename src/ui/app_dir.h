#pragma once
// The application directory: the directory of the running executable, links resolved. It holds
// the "assets" directory. Fixed on first use from the executable's own path; never taken from
// the working directory, the command line or a setting.

#include <QString>

#include <filesystem>

namespace sv::ui {

const std::filesystem::path &application_dir();

// application_dir()/"assets"/"qml": the import path of every QML engine.
const std::filesystem::path &assets_qml_dir();

// assets_qml_dir()/"sorvanelle"/"pages": the window documents.
const std::filesystem::path &pages_dir();

inline QString to_qstring(const std::filesystem::path &path) {
    return QString::fromStdString(path.string());
}

} // namespace sv::ui
