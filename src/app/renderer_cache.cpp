#include "renderer_cache.h"

#include "core/app_paths.h"
#include "core/atomic_io.h"
#include "core/json_read.h"
#include "core/logging.h"
#include "core/platform/unique_fd.h"
#include "core/result.h"

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sv::app {

namespace {

constexpr int kFormat = 1;

// What decides which display the helper talks to and which driver answers it.
const char *const kKeyVariables[] = {
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "QT_QPA_PLATFORM",
    "QT_XCB_GL_INTEGRATION",
    "QT_OPENGL",
    "LIBGL_ALWAYS_SOFTWARE",
    "GALLIUM_DRIVER",
    "MESA_LOADER_DRIVER_OVERRIDE",
    "__GLX_VENDOR_LIBRARY_NAME",
    "__EGL_VENDOR_LIBRARY_FILENAMES",
    "LD_LIBRARY_PATH",
};

// A regular file's size and modification time: an update, a rebuild or a reinstall of another
// version changes one of them, a reboot neither. Its device and inode number are left out: a
// file system may number them anew at every mount (FAT, overlays, FUSE, btrfs subvolumes, a
// device-mapper order that changes), which would make every boot look like a new driver. Empty
// for anything but a regular file.
std::string identity_of(const struct stat &st) {
    return std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec);
}

std::string file_identity(const fs::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return identity_of(st);
}

// Everything but the driver's files. The display is known by its name alone: its server's
// socket is made anew at every start of the server (every boot, every login), so its identity
// would change with nothing that matters to the answer.
json::Json current_key(const fs::path &helper) {
    json::Json environment = json::Json::object();
    for (const char *variable : kKeyVariables) {
        if (qEnvironmentVariableIsSet(variable))
            environment[variable] = qgetenv(variable).toStdString();
    }
    return json::Json{{"environment", std::move(environment)}, {"helper", file_identity(helper)}};
}

// The file's content when it is a regular file of this user of a plausible size, not reached
// through a link.
std::optional<std::string> read_own_small_file(const fs::path &path, QString *why) {
    const platform::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        *why = errno == ENOENT ? QStringLiteral("none kept yet")
                               : QStringLiteral("its file cannot be read: %1")
                                     .arg(QString::fromStdString(system_error_text(errno)));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        st.st_size > static_cast<off_t>(RendererAnswerCache::kMaxFileBytes)) {
        *why = QStringLiteral("its file is not one the client wrote");
        return std::nullopt;
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = QStringLiteral("its file cannot be read");
            return std::nullopt;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > RendererAnswerCache::kMaxFileBytes) {
            *why = QStringLiteral("its file is not one the client wrote");
            return std::nullopt;
        }
    }
    return content;
}

std::optional<RendererAnswer> answer_of(const json::Json &kept) {
    const auto it = kept.find("answer");
    if (it == kept.end() || !it->is_string())
        return std::nullopt;
    const QByteArray line = QByteArray::fromStdString(it->get<std::string>());
    RendererAnswer answer;
    if (line == "none") {
        answer.kind = RendererAnswer::Kind::NoOpenGL;
    } else if (line.startsWith("renderer ") && line.size() > 9 &&
               line.size() <= 9 + RendererProbe::kMaxRendererChars && !line.contains('\n')) {
        answer.kind = RendererAnswer::Kind::Renderer;
        answer.renderer = line.mid(9);
    } else {
        return std::nullopt;
    }
    return answer;
}

} // namespace

RendererAnswerCache::RendererAnswerCache(fs::path file, fs::path helper)
    : _file(std::move(file))
    , _helper(std::move(helper)) {}

fs::path RendererAnswerCache::default_file(QString *fallback_reason) {
    std::error_code why;
    if (const std::optional<fs::path> cache = user_cache_dir(&why))
        return *cache / kFileName;
    if (fallback_reason != nullptr) {
        *fallback_reason =
            QString::fromStdString(user_cache_location().native() + ": " + log::plain_reason(why));
    }
    try {
        return user_runtime_dir() / kFileName;
    } catch (const fs::filesystem_error &) {
        return {};
    }
}

std::optional<RendererAnswer> RendererAnswerCache::load(QString *why) const {
    QString reason;
    if (why == nullptr)
        why = &reason;
    if (_file.empty()) {
        *why = QStringLiteral("there is no directory to keep it in");
        return std::nullopt;
    }
    const std::optional<std::string> text = read_own_small_file(_file, why);
    if (!text)
        return std::nullopt;
    const std::optional<json::Json> kept = json::parse(*text);
    const QString corrupt = QStringLiteral("its file is not one the client wrote");
    if (!kept || !kept->is_object() || kept->value("format", json::Json()) != kFormat) {
        *why = corrupt;
        return std::nullopt;
    }
    std::optional<RendererAnswer> answer = answer_of(*kept);
    const auto drivers = kept->find("drivers");
    if (!answer || drivers == kept->end() || !drivers->is_array() ||
        drivers->size() > RendererProbe::kMaxDriverFiles) {
        *why = corrupt;
        return std::nullopt;
    }
    const json::Json key = current_key(_helper);
    for (const char *part : {"environment", "helper"}) {
        const auto it = kept->find(part);
        if (it == kept->end() || *it != key[part]) {
            *why = QStringLiteral("the %1 changed")
                       .arg(QLatin1String(std::strcmp(part, "environment") == 0 ? "session"
                                                                                : "helper"));
            return std::nullopt;
        }
    }
    for (const json::Json &driver : *drivers) {
        if (!driver.is_object() || !driver.contains("path") || !driver["path"].is_string() ||
            !driver.contains("identity") || !driver["identity"].is_string()) {
            *why = corrupt;
            return std::nullopt;
        }
        const fs::path path = driver["path"].get<std::string>();
        if (!path.is_absolute() || file_identity(path) != driver["identity"].get<std::string>()) {
            *why = QStringLiteral("the OpenGL driver changed");
            return std::nullopt;
        }
        answer->driver_files.push_back(path);
    }
    return answer;
}

bool RendererAnswerCache::store(const RendererAnswer &answer, QString *why) const {
    QString reason;
    if (why == nullptr)
        why = &reason;
    if (_file.empty()) {
        *why = QStringLiteral("there is no directory to keep it in");
        return false;
    }
    if (answer.kind == RendererAnswer::Kind::Failed) {
        *why = QStringLiteral("a failed probe is not kept");
        return false;
    }
    json::Json kept = current_key(_helper);
    json::Json drivers = json::Json::array();
    for (const fs::path &path : answer.driver_files) {
        struct stat st {};
        // A file gone since the helper mapped it: the driver is being replaced right now.
        if (::stat(path.c_str(), &st) != 0) {
            *why = QStringLiteral("the OpenGL driver changed while it was asked");
            return false;
        }
        // A device node (the GPU's, /dev/dri/renderD128 or /dev/nvidia0) is made anew at every
        // boot; the driver's code is what tells a change.
        if (!S_ISREG(st.st_mode))
            continue;
        drivers.push_back(json::Json{{"path", path.native()}, {"identity", identity_of(st)}});
    }
    kept["drivers"] = std::move(drivers);
    kept["answer"] = answer.kind == RendererAnswer::Kind::NoOpenGL
                         ? std::string("none")
                         : "renderer " + answer.renderer.toStdString();
    kept["format"] = kFormat;
    try {
        atomic_write_json(_file, kept);
    } catch (const std::exception &error) {
        *why = QString::fromLocal8Bit(error.what());
        return false;
    }
    return true;
}

} // namespace sv::app
