#include "app_paths.h"

#include "atomic_io.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace sv {

namespace {

// A directory that we own, that is not a link and that nobody else can enter; created 0700
// when missing. Returns an error code when the path cannot be made so.
std::error_code make_private_dir(const fs::path &path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {errno, std::generic_category()};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {errno, std::generic_category()};
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::make_error_code(std::errc::permission_denied);
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return {errno, std::generic_category()};
    return {};
}

} // namespace

fs::path temp_fallback_root() {
    const fs::path temp = fs::path(QDir::tempPath().toStdString());
    const fs::path shared = temp / APP_NAME;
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
        if (dir.is_absolute() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
            return dir;
    }
    const fs::path own = temp_fallback_root() / "xdg-runtime";
    if (const std::error_code ec = make_private_dir(own))
        throw fs::filesystem_error("cannot create a private runtime directory", own, ec);
    return own;
}

fs::path short_socket_dir() {
    const fs::path dir = fs::path("/tmp") / ("sorvanelle-" + std::to_string(::geteuid()));
    if (const std::error_code ec = make_private_dir(dir))
        throw fs::filesystem_error("cannot create a private socket directory", dir, ec);
    return dir;
}

namespace internal {

std::optional<fs::path> _usable_dir(const fs::path &path) {
    std::error_code ec;
    if (create_private_directories(path, ec))
        return std::nullopt;
    if (::access(path.c_str(), W_OK | X_OK) != 0)
        return std::nullopt;
    return path;
}

fs::path _dir_with_fallback(const fs::path &preferred,
                            std::initializer_list<std::string_view> fallback_parts) {
    if (auto usable = _usable_dir(preferred))
        return *usable;
    fs::path fallback = temp_fallback_root();
    for (std::string_view part : fallback_parts)
        fallback /= part;
    create_private_directories(fallback); // throws: even the fallback failed
    return fallback;
}

std::optional<fs::path> _sudo_user_data_dir() {
    const char *raw = std::getenv("SUDO_USER");
    const std::string name = json::trim(std::string_view(raw ? raw : ""));
    if (name.empty() || QString::fromStdString(name).compare("root", Qt::CaseInsensitive) == 0)
        return std::nullopt;
    struct passwd pwd {};
    struct passwd *result = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwnam_r(name.c_str(), &pwd, buffer.data(), buffer.size(), &result) != 0 ||
        result == nullptr || pwd.pw_dir == nullptr)
        return std::nullopt;
    return fs::path(pwd.pw_dir) / "Library" / "Application Support" / APP_NAME;
}

fs::path _strip_organization_segment(const fs::path &path) {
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

} // namespace internal

using namespace internal;

fs::path get_user_data_dir() {
    if (::geteuid() == 0) {
        if (auto sudo_dir = _sudo_user_data_dir()) {
            if (auto usable = _usable_dir(*sudo_dir))
                return *usable;
        }
    }
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return _dir_with_fallback(_strip_organization_segment(fs::path(location.toStdString())), {});
}

fs::path get_runtime_state_dir() {
    return _dir_with_fallback(get_user_data_dir() / "runtime", {"runtime"});
}

fs::path get_instance_lock_dir() {
    return _dir_with_fallback(get_runtime_state_dir() / "locks", {"runtime", "locks"});
}

fs::path get_user_fixtures_dir() {
    return _dir_with_fallback(get_user_data_dir() / "fixtures", {"fixtures"});
}

fs::path get_release_config_path() {
    return get_user_data_dir() / "release_config.json";
}

fs::path get_update_state_path() {
    return get_runtime_state_dir() / "update_state.json";
}

json::Json load_optional_json(const fs::path &path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return json::Json::object();
    const QByteArray raw = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return json::Json::object();
    auto value =
        json::parse(std::string_view(raw.constData(), static_cast<std::size_t>(raw.size())));
    if (!value || !value->is_object())
        return json::Json::object();
    return std::move(*value);
}

} // namespace sv
