#include "app_dir.h"

#include "core/asset_paths.h"

#include <QCoreApplication>

#include <system_error>

namespace fs = std::filesystem;

namespace sv::ui {

namespace {

fs::path locate_application_dir() {
    std::error_code ec;
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (!ec)
        return exe.parent_path();
    // Without procfs, Qt knows the executable's path once the application object exists.
    if (QCoreApplication::instance() != nullptr) {
        const fs::path qt_exe = QCoreApplication::applicationFilePath().toStdString();
        const fs::path resolved = fs::weakly_canonical(qt_exe, ec);
        return ec ? qt_exe.parent_path() : resolved.parent_path();
    }
    return {};
}

} // namespace

const fs::path &application_dir() {
    static const fs::path dir = locate_application_dir();
    return dir;
}

const fs::path &assets_qml_dir() {
    static const fs::path dir = program_assets_dir() / "qml";
    return dir;
}

const fs::path &pages_dir() {
    static const fs::path dir = assets_qml_dir() / "sorvanelle" / "pages";
    return dir;
}

} // namespace sv::ui
