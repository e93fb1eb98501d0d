/*
 * Replaces files through a temporary beside the target, clears out old temporaries and reads whole
 * files. The text, JSON and QByteArray writers all end in the string_view form of
 * atomic_write_bytes, which takes a TempFile through write, sync, close and rename, in that order,
 * and then syncs the directory. Encoding and serialisation finish before that, so unwritable text
 * touches no file. The temporary's name follows from the target's, which is why two writes of one
 * target would collide.
 */
#include "atomic_io.h"

#include "core/json_write.h"
#include "core/platform/unique_fd.h"
#include "core/utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace sv {

namespace {

// Call it straight after the failing system call: errno is read only here, and another call in
// between could overwrite it.
[[noreturn]] void throw_errno(const char *what, const fs::path &path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Closes the descriptor and removes the temporary file unless the write was published.
class TempFile {
public:
    explicit TempFile(fs::path path)
        : _path(std::move(path)) {
        // O_EXCL refuses an existing name, links included, so the data goes only into a file
        // created here. The rename keeps this file's 0600 mode, whatever mode the replaced target
        // had.
        constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        _fd = platform::UniqueFd(::open(_path.c_str(), flags, 0600));
        if (!_fd && errno == EEXIST) {
            // A leftover of an interrupted write (or something planted there): replace it.
            if (::unlink(_path.c_str()) != 0 && errno != ENOENT)
                throw_errno("cannot remove stale temporary file", _path);
            // One retry only: if the name is taken again after the unlink, O_EXCL fails and the
            // caller gets the error.
            _fd = platform::UniqueFd(::open(_path.c_str(), flags, 0600));
        }
        // A constructor that throws runs no destructor, so a file that was not created here is not
        // unlinked.
        if (!_fd)
            throw_errno("cannot create temporary file", _path);
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() {
        _fd.reset();
        if (!_published)
            ::unlink(_path.c_str());
    }

    void write_all(std::string_view data) {
        // write(2) may take fewer bytes than offered, so the view shrinks by what was taken: of
        // 10000 bytes with 4096 accepted, 5904 remain. Empty data makes no call and leaves an
        // empty file.
        while (!data.empty()) {
            const ssize_t n = ::write(_fd.get(), data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw_errno("write failed", _path);
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void sync_and_close() {
        // Must come before the rename, or a crash could leave the target's name on a file whose
        // data never reached the disk.
        if (::fsync(_fd.get()) != 0)
            throw_errno("fsync failed", _path);
        if (_fd.reset() != 0)
            throw_errno("close failed", _path);
    }

    void publish(const fs::path &target) {
        if (::rename(_path.c_str(), target.c_str()) != 0)
            throw fs::filesystem_error("rename failed", _path, target,
                                       std::error_code(errno, std::generic_category()));
        // Set only after a successful rename, so a failed one still has its temporary removed by
        // the destructor.
        _published = true;
    }

private:
    fs::path _path;
    platform::UniqueFd _fd;
    bool _published = false;
};

struct CloseDir {
    void operator()(DIR *listing) const noexcept { ::closedir(listing); }
};

} // namespace

std::error_code create_private_directories(const fs::path &path, std::error_code &ec) {
    ec.clear();
    fs::path current;
    for (const fs::path &part : path) {
        current /= part;
        // The root and the empty last part of a path with a trailing slash name nothing to create:
        // "/a/b/" makes only "/a" and "/a/b".
        if (part.empty() || part == current.root_path())
            continue;
        struct stat st {};
        // stat follows links, so a link to a directory passes as a directory.
        if (::stat(current.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            ec = std::make_error_code(std::errc::not_a_directory);
            return ec;
        }
        // Another process may create it in between: an existing directory is fine.
        if (::mkdir(current.c_str(), 0700) != 0 &&
            !(errno == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            ec.assign(errno, std::generic_category());
            return ec;
        }
    }
    return ec;
}

void create_private_directories(const fs::path &path) {
    std::error_code ec;
    if (create_private_directories(path, ec))
        throw fs::filesystem_error("cannot create directory", path, ec);
}

int remove_stale_temporaries(const fs::path &directory, std::chrono::seconds min_age) {
    platform::UniqueFd opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened)
        return 0;
    const std::unique_ptr<DIR, CloseDir> listing(::fdopendir(opened.get()));
    // On failure the descriptor still belongs to `opened`, which closes it on return; release()
    // may therefore come only after this test.
    if (!listing)
        return 0;
    // The listing owns the descriptor now: closedir(3) closes it.
    const int dir_fd = opened.release();
    constexpr std::string_view suffix = ".json.tmp";
    int removed = 0;
    while (const dirent *entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        // At least one character must precede the suffix: "a.json.tmp" qualifies, a bare
        // ".json.tmp" does not.
        if (name.size() <= suffix.size() || !name.ends_with(suffix))
            continue;
        // Looked at and removed relative to the open directory, the entry itself never followed.
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // A modification time in the future (a clock that was set back) counts as young.
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // With a minimum age of 3600 s, a file changed 3599 s ago stays and one changed 3600 s ago
        // goes. A future time gives a negative age.
        if (std::chrono::system_clock::now() - modified < min_age)
            continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0)
            ++removed;
    }
    return removed;
}

std::optional<std::string> read_regular_file(const fs::path &path) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting. The type is then tested
    // on the descriptor, so it describes the very file that is read.
    const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        return std::nullopt;
    const int fd = file.get();
    struct stat st {};
    std::optional<std::string> content;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Set before the first read, so an empty file gives an empty string and not nothing.
        content.emplace();
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // What was read so far is dropped, so a caller never takes a truncated content for
                // the whole.
                content.reset();
                break;
            }
            if (n == 0)
                break;
            content->append(buffer, static_cast<std::size_t>(n));
        }
    }
    return content;
}

namespace internal {

void fsync_dir(const fs::path &directory) {
    const platform::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
}

} // namespace internal

void atomic_write_bytes(const fs::path &path, std::string_view data) {
    // A bare file name has an empty parent path and stands for the current directory.
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    create_private_directories(parent);
    if (path.filename().empty())
        throw fs::filesystem_error("target has no file name", path,
                                   std::make_error_code(std::errc::invalid_argument));
    // The suffix is appended, not swapped for the extension: "show.json" gives "show.json.tmp",
    // the form remove_stale_temporaries looks for.
    const fs::path temp = parent / (path.filename().native() + ".tmp");
    TempFile file(temp);
    file.write_all(data);
    file.sync_and_close();
    file.publish(path);
    // The rename itself survives a crash only once the directory's entries are on disk.
    internal::fsync_dir(parent);
}

void atomic_write_bytes(const fs::path &path, const QByteArray &data) {
    atomic_write_bytes(path,
                       std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
}

void atomic_write_text(const fs::path &path, const QString &text) {
    const std::optional<std::string> bytes = utf8::encode_strict(text);
    if (!bytes)
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                "text cannot be encoded as UTF-8 (a lone surrogate)");
    atomic_write_bytes(path, std::string_view(*bytes));
}

void atomic_write_text(const fs::path &path, std::string_view utf8_text) {
    atomic_write_bytes(path, utf8_text);
}

std::string serialize_json(const json::Json &payload, const JsonWriteOptions &options) {
    json::WriteOptions form;
    form.indent = options.indent;
    form.compact = false;
    form.ensure_ascii = options.ensure_ascii;
    form.sort_keys = options.sort_keys;
    form.strict_utf8 = true;
    try {
        return json::write(payload, form);
    } catch (const json::WriteError &e) {
        // Maps the writer's own exception to std::system_error, so callers need not know
        // json::WriteError.
        const std::errc reason = e.reason == json::WriteError::Reason::invalid_utf8
                                     ? std::errc::illegal_byte_sequence
                                     : std::errc::invalid_argument;
        throw std::system_error(std::make_error_code(reason), e.what());
    }
}

void atomic_write_json(const fs::path &path, const json::Json &payload,
                       const JsonWriteOptions &options) {
    // The serialised string lives until the end of this full expression, so the view stays valid
    // throughout the write.
    atomic_write_text(path, std::string_view(serialize_json(payload, options)));
}

} // namespace sv
