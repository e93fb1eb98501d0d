#include "atomic_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;

namespace sv {

namespace {

[[noreturn]] void throw_errno(const char *what, const fs::path &path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Closes the descriptor and removes the temporary file unless the write was published.
class TempFile {
public:
    explicit TempFile(fs::path path)
        : _path(std::move(path)) {
        constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        _fd = ::open(_path.c_str(), flags, 0666);
        if (_fd < 0 && errno == EEXIST) {
            // A leftover of an interrupted write (or something planted there): replace it.
            if (::unlink(_path.c_str()) != 0 && errno != ENOENT)
                throw_errno("cannot remove stale temporary file", _path);
            _fd = ::open(_path.c_str(), flags, 0666);
        }
        if (_fd < 0)
            throw_errno("cannot create temporary file", _path);
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() {
        close_fd();
        if (!_published)
            ::unlink(_path.c_str());
    }

    void write_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(_fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw_errno("write failed", _path);
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void sync_and_close() {
        if (::fsync(_fd) != 0)
            throw_errno("fsync failed", _path);
        const int fd = _fd;
        _fd = -1;
        if (::close(fd) != 0)
            throw_errno("close failed", _path);
    }

    void publish(const fs::path &target) {
        if (::rename(_path.c_str(), target.c_str()) != 0)
            throw fs::filesystem_error("rename failed", _path, target,
                                       std::error_code(errno, std::generic_category()));
        _published = true;
    }

private:
    void close_fd() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

    fs::path _path;
    int _fd = -1;
    bool _published = false;
};

void dump_python_inline(const json::Json &value, bool ensure_ascii, std::string &out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto &[key, item] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            out += json::Json(key).dump(-1, ' ', ensure_ascii);
            out += ": ";
            dump_python_inline(item, ensure_ascii, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto &item : value) {
            if (!first)
                out += ", ";
            first = false;
            dump_python_inline(item, ensure_ascii, out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', ensure_ascii);
    }
}

json::Json sorted_copy(const json::Json &value) {
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (const auto &[key, item] : value.items())
            keys.push_back(key);
        std::sort(keys.begin(), keys.end()); // UTF-8 byte order is code point order
        json::Json out = json::Json::object();
        for (const auto &key : keys)
            out[key] = sorted_copy(value.at(key));
        return out;
    }
    if (value.is_array()) {
        json::Json out = json::Json::array();
        for (const auto &item : value)
            out.push_back(sorted_copy(item));
        return out;
    }
    return value;
}

} // namespace

namespace internal {

void _fsync_dir(const fs::path &directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace internal

void atomic_write_bytes(const fs::path &path, std::string_view data) {
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fs::create_directories(parent);
    if (path.filename().empty())
        throw fs::filesystem_error("target has no file name", path,
                                   std::make_error_code(std::errc::invalid_argument));
    const fs::path temp = parent / (path.filename().native() + ".tmp");
    TempFile file(temp);
    file.write_all(data);
    file.sync_and_close();
    file.publish(path);
    internal::_fsync_dir(parent);
}

void atomic_write_bytes(const fs::path &path, const QByteArray &data) {
    atomic_write_bytes(path,
                       std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
}

void atomic_write_text(const fs::path &path, const QString &text) {
    atomic_write_bytes(path, text.toUtf8());
}

void atomic_write_text(const fs::path &path, std::string_view utf8_text) {
    atomic_write_bytes(path, utf8_text);
}

std::string serialize_json(const json::Json &payload, const JsonWriteOptions &options) {
    const json::Json &value = options.sort_keys ? sorted_copy(payload) : payload;
    // Throws json::type_error for text that is not valid UTF-8: a payload with no JSON form.
    if (options.indent)
        return value.dump(std::max(0, *options.indent), ' ', options.ensure_ascii);
    std::string out;
    dump_python_inline(value, options.ensure_ascii, out);
    return out;
}

void atomic_write_json(const fs::path &path, const json::Json &payload,
                       const JsonWriteOptions &options) {
    atomic_write_text(path, std::string_view(serialize_json(payload, options)));
}

} // namespace sv
