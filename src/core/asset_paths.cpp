#include "asset_paths.h"

#include <QCoreApplication>

#include <system_error>

namespace fs = std::filesystem;

namespace sv {

namespace {

// The running executable, links resolved; Qt's idea of it where there is no procfs.
fs::path executable_path() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return self;
    if (QCoreApplication::instance() != nullptr)
        return fs::path(QCoreApplication::applicationFilePath().toStdString());
    return {};
}

} // namespace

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

const fs::path &program_assets_dir() {
    static const fs::path dir = find_assets_dir(executable_path());
    return dir;
}

} // namespace sv
