#pragma once
// Files that a fixture reader must refuse without waiting on them or reading them whole, made at
// run time: a FIFO, a link to a character device, a directory with a fixture file's name, a huge
// sparse file and a small file nested far deeper than the JSON reader accepts.

#include "shared/lighting/fixture_library/fixture_builder.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace odd_files {

inline QStringList kinds() {
    return {"fifo", "link to a device", "directory", "huge sparse file", "nested 200000 levels"};
}

// A definition holding a value nested 200 000 levels deep: 400 kilobytes. Copying or writing
// such a value recursively would overflow the stack; the reader must refuse it.
inline QByteArray deep_json() {
    return R"({"fixtures":[{"fixture_type_id":"deep","modes":[],"d":)" + QByteArray(200000, '[') +
           QByteArray(200000, ']') + "}]}";
}

// Makes the odd file of that kind at path; false when the file system cannot hold it.
inline bool make(const QString &kind, const std::filesystem::path &path) {
    namespace fs = std::filesystem;
    fs::create_directories(path.parent_path());
    if (kind == "fifo")
        return ::mkfifo(path.c_str(), 0600) == 0;
    if (kind == "link to a device") {
        std::error_code ec;
        fs::create_symlink("/dev/zero", path, ec);
        return !ec;
    }
    if (kind == "directory")
        return fs::create_directory(path);
    if (kind == "huge sparse file") {
        // A terabyte when the file system allows it, else just past the reader's cap.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return false;
        const bool sized = ::ftruncate(fd, off_t(1) << 40) == 0 ||
                           ::ftruncate(fd, sv::kMaxFixtureFileBytes + 1) == 0;
        ::close(fd);
        return sized;
    }
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::WriteOnly) && file.write(deep_json()) == deep_json().size();
}

// What the reader's failure says for that kind.
inline QString reason(const QString &kind) {
    if (kind == "huge sparse file")
        return QString("larger than %1 bytes").arg(sv::kMaxFixtureFileBytes);
    if (kind == "nested 200000 levels")
        return QString("nesting deeper than %1 levels").arg(sv::json::kMaxJsonDepth);
    return "not a regular file";
}

} // namespace odd_files
