/*
 * Picks the per-user directories for data, runtime state, fixtures, locks, sockets and cache,
 * creating them on the way. The data, runtime, fixtures and lock paths go through
 * usable_or_fallback_dir, which tries the preferred directory with usable_dir and otherwise builds
 * a substitute below temp_fallback_root; if that fails too, a filesystem_error leaves the getter.
 * Substitutions are kept in one process-wide FallbackNotices and reach the log only after
 * start_reporting_directory_fallbacks has been called. Paths stay raw bytes where Qt's string
 * conversion would change them.
 */
#include "app_paths.h"

#include "atomic_io.h"
#include "logging.h"
#include "utf8.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace sv {

namespace {

// A directory that we own, that is not a link and that nobody else can enter; created 0700
// when missing. Returns an error code when the path cannot be made so.
std::error_code make_private_dir(const fs::path &path) {
    // EEXIST is no failure yet: the checks below decide whether the existing entry will do.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {errno, std::generic_category()};
    struct stat st {};
    // lstat describes a link itself rather than its target, so a link fails the S_ISDIR test even
    // when it leads to a directory of ours.
    if (::lstat(path.c_str(), &st) != 0)
        return {errno, std::generic_category()};
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::make_error_code(std::errc::permission_denied);
    // Comes after the link and owner checks because chmod follows links. An existing 0755
    // directory gives 0755 & 077 = 055 and is tightened to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return {errno, std::generic_category()};
    return {};
}

fs::path system_temp_dir() {
    const QByteArray raw = qgetenv("TMPDIR");
    // QDir::tempPath also starts from TMPDIR but returns a QString, so bytes that do not survive
    // the conversion are taken from the variable directly.
    if (!raw.isEmpty() && !qt_can_name(fs::path(raw.toStdString())))
        return fs::path(raw.toStdString()).lexically_normal();
    return native_path(QDir::tempPath());
}

struct FallbackNotices {
    std::mutex mutex;
    bool reporting = false;
    std::set<std::string> seen;
    std::vector<std::string> pending;
};

// The deliberate leak avoids static destruction order: a thread still running at exit finds the
// mutex alive.
FallbackNotices &fallback_notices() {
    static auto *instance = new FallbackNotices; // never destroyed: any thread may ask late
    return *instance;
}

void report_fallback(const std::string &text) {
    FallbackNotices &notices = fallback_notices();
    {
        std::lock_guard lock(notices.mutex);
        // A text counts as seen even while it only waits in pending, so the same fallback is
        // reported once per process however often a getter is called.
        if (!notices.seen.insert(text).second)
            return;
        if (!notices.reporting) {
            notices.pending.push_back(text);
            return;
        }
    }
    // The lock is already released, so logging that itself asks for a directory and lands here
    // again does not deadlock on the non-recursive mutex.
    log::get("app_paths")->warn("{}", text);
}

// The first directory of a chain that was passed over because its file system had no room to
// create it, and the directory that the chain would have given (`wanted`).
struct NoRoom {
    // Also serves as the "already noted" flag: while it is clear, wanted has no meaning.
    std::error_code error;
    fs::path wanted;
};

void note_no_room(NoRoom *no_room, const std::error_code &why, const fs::path &wanted) {
    if (no_room == nullptr || no_room->error)
        return;
    // std::errc has no condition for an exceeded quota, so EDQUOT is compared by number.
    if (why == std::errc::no_space_on_device || why.value() == EDQUOT) {
        no_room->error = why;
        no_room->wanted = wanted;
    }
}

// `rest` leads from `preferred` to the end of the chain the caller walks.
fs::path usable_or_fallback_dir(const fs::path &preferred,
                                std::initializer_list<std::string_view> fallback_parts,
                                NoRoom *no_room, const fs::path &rest) {
    std::error_code why;
    if (auto usable = internal::usable_dir(preferred, &why))
        return *usable;
    // Appending an empty path would add a trailing separator ("locks/"), hence the separate case
    // for the last directory of the chain.
    note_no_room(no_room, why, rest.empty() ? preferred : preferred / rest);
    return internal::fallback_dir(preferred, fallback_parts, log::plain_reason(why));
}

// Under sudo the invoking user's directory is tried first. If it is unusable, root's own location
// follows without a fallback notice, though a lack of space is still noted in no_room.
fs::path user_data_dir(NoRoom *no_room, const fs::path &rest) {
    if (::geteuid() == 0) {
        if (auto sudo_dir = internal::sudo_user_data_dir()) {
            std::error_code why;
            if (auto usable = internal::usable_dir(*sudo_dir, &why))
                return *usable;
            note_no_room(no_room, why, *sudo_dir / rest);
        }
    }
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return usable_or_fallback_dir(
        internal::strip_organization_segment(native_location(location, {"XDG_DATA_HOME", "HOME"})),
        {}, no_room, rest);
}

} // namespace

QString qt_path(const fs::path &path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

fs::path native_path(const QString &path) {
    return fs::path(QFile::encodeName(path).toStdString());
}

// Tests by round trip: with UTF-8 file names a lone 0xFF byte is replaced on decoding, so the
// encoded result differs and the answer is false.
bool qt_can_name(const fs::path &path) {
    const QByteArray bytes = QByteArray::fromStdString(path.native());
    return QFile::encodeName(QFile::decodeName(bytes)) == bytes;
}

// Restores the raw bytes of a location that Qt derived from one of the variables, tried in the
// given order. If HOME is "/home/x" plus an undecodable byte and location is the decoded HOME plus
// "/.cache/app", the result is the raw HOME joined with ".cache/app".
fs::path native_location(const QString &location, std::initializer_list<const char *> variables) {
    for (const char *variable : variables) {
        QByteArray raw = qgetenv(variable);
        if (raw.isEmpty() || qt_can_name(fs::path(raw.toStdString())))
            continue;
        // Matches cleanPath, which drops trailing slashes; the size check keeps a lone "/" intact.
        while (raw.size() > 1 && raw.endsWith('/'))
            raw.chop(1);
        const QString decoded = QDir::cleanPath(QFile::decodeName(raw));
        if (location == decoded)
            return fs::path(raw.toStdString());
        // The added slash makes the match end at a component, so "/home/ab" is not taken to lie
        // under "/home/a".
        if (location.startsWith(decoded + QLatin1Char('/')))
            return fs::path(raw.toStdString()) / native_path(location.mid(decoded.size() + 1));
    }
    return native_path(location);
}

void start_reporting_directory_fallbacks() {
    FallbackNotices &notices = fallback_notices();
    std::vector<std::string> pending;
    {
        std::lock_guard lock(notices.mutex);
        // Setting the flag and taking the queue under one lock means no notice can slip into
        // pending after it was emptied.
        notices.reporting = true;
        pending.swap(notices.pending);
    }
    for (const std::string &text : pending)
        log::get("app_paths")->warn("{}", text);
}

fs::path temp_fallback_root() {
    const fs::path temp = system_temp_dir();
    const fs::path shared = temp / APP_NAME;
    // Any error on the shared name, not just a foreign owner, leads to the name with the user id,
    // such as "-501" appended for uid 501. Only a failure of that second name throws.
    std::error_code ec = make_private_dir(shared);
    if (!ec)
        return shared;
    // Someone else holds the shared name (or planted a link there): use a name of our own.
    const fs::path own = temp / (std::string(APP_NAME) + "-" + std::to_string(::geteuid()));
    const std::error_code own_ec = make_private_dir(own);
    if (!own_ec)
        return own;
    throw fs::filesystem_error("cannot create a private temporary directory", own, own_ec);
}

fs::path user_runtime_dir() {
    const QByteArray env = qgetenv("XDG_RUNTIME_DIR");
    if (!env.isEmpty()) {
        const fs::path dir(env.toStdString());
        struct stat st {};
        // The variable's directory is accepted as it is or not at all: a 0755 one is passed over,
        // not tightened. stat follows links here, so a link to a private directory of ours is
        // accepted.
        if (dir.is_absolute() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
            return dir;
    }
    const fs::path own = temp_fallback_root() / "xdg-runtime";
    if (const std::error_code ec = make_private_dir(own))
        throw fs::filesystem_error("cannot create a private runtime directory", own, ec);
    return own;
}

fs::path user_cache_location() {
    const QString location = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return location.isEmpty() ? fs::path() : native_location(location, {"XDG_CACHE_HOME", "HOME"});
}

// Has no temporary substitute: on failure the caller gets nullopt and the cause in why, which is
// left untouched on success. An empty or relative location counts as not found.
std::optional<fs::path> user_cache_dir(std::error_code *why) {
    std::error_code ec;
    const fs::path dir = user_cache_location();
    if (!dir.is_absolute()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else if (!create_private_directories(dir, ec) && !(ec = make_private_dir(dir))) {
        if (::access(dir.c_str(), W_OK | X_OK) == 0)
            return dir;
        ec.assign(errno, std::generic_category());
    }
    if (why != nullptr)
        *why = ec;
    return std::nullopt;
}

// Ignores TMPDIR, whose value can be long, because a Unix socket address holds only about a
// hundred bytes of path. There is no second name to try, so an entry of another owner throws.
fs::path short_socket_dir() {
    const fs::path dir = fs::path("/tmp") / ("sorvanelle-" + std::to_string(::geteuid()));
    if (const std::error_code ec = make_private_dir(dir))
        throw fs::filesystem_error("cannot create a private socket directory", dir, ec);
    return dir;
}

namespace internal {

std::optional<fs::path> usable_dir(const fs::path &path, std::error_code *why) {
    std::error_code ec;
    // A true result means failure, with the cause in ec.
    if (create_private_directories(path, ec)) {
        if (why)
            *why = ec;
        return std::nullopt;
    }
    // Creation also succeeds for a directory that already exists, for instance on a read-only file
    // system, so write and search access are checked separately.
    if (::access(path.c_str(), W_OK | X_OK) != 0) {
        if (why)
            why->assign(errno, std::generic_category());
        return std::nullopt;
    }
    return path;
}

fs::path fallback_dir(const fs::path &preferred,
                      std::initializer_list<std::string_view> fallback_parts,
                      const std::string &reason) {
    fs::path fallback = temp_fallback_root();
    for (std::string_view part : fallback_parts)
        fallback /= part;
    create_private_directories(fallback); // throws: even the fallback failed
    // The two are equal when an earlier step already fell back: with data at the temporary root,
    // "runtime" is both the preferred and the substitute path, and a notice would name one
    // directory twice.
    if (fallback != preferred)
        report_fallback("Cannot use " + log::escaped(preferred.native()) + ": " + reason +
                        "; using " + log::escaped(fallback.native()) + " instead");
    return fallback;
}

fs::path dir_with_fallback(const fs::path &preferred,
                           std::initializer_list<std::string_view> fallback_parts) {
    return usable_or_fallback_dir(preferred, fallback_parts, nullptr, {});
}

std::optional<fs::path> sudo_user_data_dir() {
    const char *raw = std::getenv("SUDO_USER");
    const std::string name = utf8::trim(std::string_view(raw ? raw : ""));
    if (name.empty() || QString::fromStdString(name).compare("root", Qt::CaseInsensitive) == 0)
        return std::nullopt;
    struct passwd pwd {};
    struct passwd *result = nullptr;
    // The strings in pwd point into this buffer, so it must outlive their last use. A record too
    // large for it makes the lookup fail and gives nullopt.
    std::string buffer(16384, '\0');
    // An unknown user is not an error for getpwnam_r: it returns 0 and leaves result null.
    if (::getpwnam_r(name.c_str(), &pwd, buffer.data(), buffer.size(), &result) != 0 ||
        result == nullptr || pwd.pw_dir == nullptr)
        return std::nullopt;
    return fs::path(pwd.pw_dir) / "Library" / "Application Support" / APP_NAME;
}

// With A for APP_NAME: "/d/A/A" and "/d/A" give "/d/A", "/d/A/x" gives "/d/x", "/d/A/x/y" is cut
// to "/d/A", and "/d/x" without A becomes "/d/x/A". Two equal last components are merged whatever
// their name.
fs::path strip_organization_segment(const fs::path &path) {
    std::vector<fs::path> parts(path.begin(), path.end());
    // A trailing separator gives an empty last component; it is not a component here.
    while (!parts.empty() && parts.back().empty())
        parts.pop_back();
    auto join = [](const std::vector<fs::path> &items) {
        fs::path out;
        for (const auto &item : items)
            out /= item;
        return out;
    };
    const fs::path app_name(APP_NAME);
    if (parts.size() >= 2) {
        const auto n = parts.size();
        if (parts[n - 1] == parts[n - 2]) {
            parts.pop_back();
            return join(parts);
        }
        if (parts[n - 2] == app_name) {
            parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(n - 2));
            return join(parts);
        }
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == app_name) {
            parts.resize(i + 1);
            return join(parts);
        }
    }
    parts.push_back(app_name);
    return join(parts);
}

// Walks data, runtime and locks, each step building on the directory the previous one really gave.
// If the data directory D has no room, wanted is D/runtime/locks while the returned path lies
// under the substitute; later shortages do not overwrite it. no_room stays clear when space was
// not the cause.
fs::path instance_lock_dir(std::error_code &no_room, fs::path &wanted) {
    NoRoom note;
    const fs::path data = user_data_dir(&note, fs::path("runtime") / "locks");
    const fs::path runtime = usable_or_fallback_dir(data / "runtime", {"runtime"}, &note, "locks");
    const fs::path locks =
        usable_or_fallback_dir(runtime / "locks", {"runtime", "locks"}, &note, {});
    no_room = note.error;
    wanted = note.wanted;
    return locks;
}

} // namespace internal

using namespace internal;

fs::path get_user_data_dir() {
    return user_data_dir(nullptr, {});
}

fs::path get_runtime_state_dir() {
    return dir_with_fallback(get_user_data_dir() / "runtime", {"runtime"});
}

fs::path get_instance_lock_dir() {
    std::error_code no_room;
    fs::path wanted;
    return instance_lock_dir(no_room, wanted);
}

fs::path get_user_fixtures_dir() {
    return dir_with_fallback(get_user_data_dir() / "fixtures", {"fixtures"});
}

// Creates the directory but not the file, which may be absent.
fs::path get_release_config_path() {
    return get_user_data_dir() / "release_config.json";
}

fs::path get_update_state_path() {
    return get_runtime_state_dir() / "update_state.json";
}

// Absent content, a parse error and a top-level value such as an array all give an empty object,
// so callers can look up keys at once but cannot tell these cases apart.
json::Json load_optional_json(const fs::path &path) {
    const std::optional<std::string> raw = read_regular_file(path);
    if (!raw)
        return json::Json::object();
    auto value = json::parse(std::string_view(*raw));
    if (!value || !value->is_object())
        return json::Json::object();
    // Without the move the document would be copied, since *value is not a local variable that
    // return moves by itself.
    return std::move(*value);
}

} // namespace sv
