#include "single_instance.h"

#include "app_paths.h"
#include "core/platform/sockets.h"
#include "core/platform/unique_fd.h"
#include "logging.h"
#include "utf8.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace sv {

namespace fs = std::filesystem;

namespace {

const log::Logger &logger() {
    static const log::Logger instance = log::get("core.single_instance");
    return instance;
}

QString normalise_role(const QString &app_id) {
    const QString role = utf8::trim(app_id);
    return role.isEmpty() ? QStringLiteral("sorvanelle") : role;
}

// The longest socket path, in bytes, that Qt's local sockets accept on Unix: sun_path holds 108
// bytes, and Qt 6.4 refuses a name that leaves no room for a terminator and one more byte
// ("Invalid name" / "Name error" at 107).
constexpr qsizetype kMaxSocketPath = 106;

// The role's lock file. QLockFile takes a Qt path, and Qt cannot name every byte string: a lock
// directory whose name is not UTF-8 gives way to its temporary fallback, as an unusable one does.
// A directory that a full disk kept from being made gives way to nothing: the lock then lies
// where a start with room would look for it, and `problem` says why it cannot be taken.
QString lock_file_of(const QString &role, QString &problem) {
    std::error_code no_room;
    fs::path wanted;
    fs::path dir = internal::instance_lock_dir(no_room, wanted);
    if (no_room) {
        problem = QString::fromStdString(log::plain_reason(no_room));
        dir = wanted;
    } else if (!qt_can_name(dir)) {
        dir = internal::fallback_dir(dir, {"runtime", "locks"},
                                     "its name is not UTF-8, which a Qt lock file cannot use");
    }
    return qt_path(dir / native_path(role + QStringLiteral(".lock")));
}

// The system's reason for an errno value, in words that fit inside a sentence.
QString system_reason(int error) {
    return QString::fromStdString(log::plain_reason({error, std::generic_category()}));
}

// Why the lock file cannot be created and written, in the system's words: the same steps as the
// lock's own (create exclusively, write its few lines), tried on the lock's path and undone.
QString lock_creation_failure(const QString &lock_path) {
    const fs::path path = native_path(lock_path);
    platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return system_reason(errno);
    const std::string lines(256, '\n');
    const ssize_t written = ::write(fd.get(), lines.data(), lines.size());
    const int write_error = errno;
    fd.reset();
    ::unlink(path.c_str());
    if (written < 0)
        return system_reason(write_error);
    return QStringLiteral("the lock file cannot be created or written");
}

constexpr const char *kReceivedProperty = "sv_activation_bytes";
// The start of a line whose end has not come yet.
constexpr const char *kPendingProperty = "sv_activation_pending";
// Set once a client has been heard out and closed: nothing more of it counts.
constexpr const char *kClosedProperty = "sv_activation_closed";

// What a client sent, as text: invalid bytes are dropped, not replaced, so a stray byte cannot
// hide the word.
QString decoded(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    text.remove(QChar::ReplacementCharacter);
    return text;
}

// The path of the socket file that Qt listens on for `name`.
QString socket_file_of(const QString &name) {
    return QDir::isAbsolutePath(name) ? name : QDir::tempPath() + QLatin1Char('/') + name;
}

// The message is the line "activate"; white space around it, and the same line repeated within
// one read, still ask once. Any other text, "activated" included, asks nothing.
bool is_activation(const QString &text) {
    bool asked = false;
    for (const QString &line : text.split(u'\n')) {
        const QString word = utf8::trim(line);
        if (word.isEmpty())
            continue;
        if (word != u"activate")
            return false;
        asked = true;
    }
    return asked;
}

// The listening side of the channel. Each connection the system accepts goes to the guard as
// a bare descriptor: Qt would otherwise wrap it in a socket that reads without bound before
// anyone has taken it.
class ActivationServer : public QLocalServer {
public:
    using QLocalServer::QLocalServer;
    std::function<void(qintptr)> on_connection;

protected:
    void incomingConnection(quintptr descriptor) override {
        platform::UniqueFd connection(static_cast<int>(descriptor));
        if (on_connection)
            on_connection(connection.release());
    }
};

// "0.3 seconds", "10 seconds".
QString seconds_text(std::chrono::milliseconds wait) {
    return QString::number(std::chrono::duration<double>(wait).count()) +
           QStringLiteral(" seconds");
}

// SO_SNDTIMEO bounds a blocking connect(2) on a local socket (whose listener's queue is full)
// as well as a blocking send(2).
void set_send_timeout(int fd, std::chrono::milliseconds wait) {
    // Zero would mean no bound at all.
    const auto bound = std::max(wait, std::chrono::milliseconds(1));
    const auto seconds = std::chrono::floor<std::chrono::seconds>(bound);
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(seconds.count());
    timeout.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(bound - seconds).count());
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

constexpr const char *kIdleTimerName = "sv_activation_idle";

} // namespace

QString instance_socket_dir() {
    return qt_path(user_runtime_dir());
}

SingleInstanceGuard::SingleInstanceGuard(const QString &app_id, QObject *parent)
    : QObject(parent)
    , _app_id(normalise_role(app_id))
    , _lock_path(lock_file_of(_app_id, _lock_dir_problem))
    , _lock(_lock_path) {
    _lock.setStaleLockTime(0);
    // The first private directory whose socket path Qt accepts: the runtime directory, the lock
    // directory, the private temporary root, a private directory right under /tmp; a bare name
    // (placed by Qt in the temporary directory, still user-only) when none can be had. The last two
    // are shared by every data directory of the user, so there the name also carries a digest of
    // the lock path: the channel reaches the instance that holds this lock and no other.
    const QString base = QStringLiteral("sorvanelle.instance.") + _app_id;
    const QString per_lock =
        base + QLatin1Char('.') +
        QString::fromLatin1(
            QCryptographicHash::hash(QFile::encodeName(_lock_path), QCryptographicHash::Sha256)
                .toHex()
                .left(12));
    _server_name = per_lock;
    const std::initializer_list<std::pair<fs::path (*)(), const QString *>> candidates{
        {&user_runtime_dir, &base},
        {&get_instance_lock_dir, &base},
        {&temp_fallback_root, &per_lock},
        {&short_socket_dir, &per_lock}};
    for (const auto &[dir, name] : candidates) {
        QString full;
        try {
            const fs::path candidate = dir();
            if (!qt_can_name(candidate))
                continue; // Qt's socket would land beside it
            full = qt_path(candidate) + QLatin1Char('/') + *name;
        } catch (const fs::filesystem_error &) {
            continue; // no such directory to be had: the next candidate
        }
        if (QFile::encodeName(full).size() <= kMaxSocketPath) {
            _server_name = full;
            break;
        }
    }
}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (_server)
        static_cast<ActivationServer *>(_server.data())->on_connection = nullptr;
    // The clients go with the guard (their Qt parent is the server); they tell it nothing more.
    for (QLocalSocket *socket : std::as_const(_clients))
        socket->disconnect(this);
}

QString SingleInstanceGuard::socket_path() const {
    return _server ? _server->fullServerName() : QString();
}

bool SingleInstanceGuard::acquire_or_notify() {
    if (_lock_dir_problem.isEmpty() && _lock.tryLock(0)) {
        _start_server();
        return true;
    }
    _lock_problem = _lock_dir_problem.isEmpty() ? _unusable_lock_reason() : _lock_dir_problem;
    if (!_lock_problem.isEmpty()) {
        logger()->error("Cannot use the single-instance lock file {}: {}", _lock_path,
                        _lock_problem);
        return false;
    }
    logger()->info("Another instance is already running for {}", _app_id);
    _activation_problem = _notify_primary();
    if (!_activation_problem.isEmpty())
        logger()->error("Single-instance activation notify failed: {}", _activation_problem);
    return false;
}

QString SingleInstanceGuard::_unusable_lock_reason() const {
    if (_lock.error() != QLockFile::LockFailedError) {
        // QLockFile keeps the system's reason to itself (a full disk and a read-only one look
        // alike to it): ask the system.
        return lock_creation_failure(_lock_path);
    }
    // Held, or something else is in the way: looked at below.
    const QFileInfo info(_lock_path);
    if (!info.isFile() || info.isSymLink())
        return QStringLiteral("the path is not a regular file");
    // A running instance writes its lock file right after creating it: give a lock that was
    // caught in between one moment to be filled in.
    qint64 pid = 0;
    QString host;
    QString app;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (_lock.getLockInfo(&pid, &host, &app))
            return {};
        if (attempt == 0)
            QThread::msleep(100);
    }
    return QStringLiteral("it names no owner (remove it if no instance is running)");
}

void SingleInstanceGuard::release() {
    if (_server) {
        _server->close();
        _server->deleteLater();
        _server = nullptr;
    }
    // Closed unread: their starts learn that they were not heard.
    _waiting.clear();
    _lock.unlock();
}

void SingleInstanceGuard::_start_server() {
    // Only a socket left by an instance that ended is cleared; anything else in its place is not
    // ours to delete, and is said, since no later start could reach this one.
    const QString socket_file = socket_file_of(_server_name);
    struct stat st {};
    if (::lstat(QFile::encodeName(socket_file).constData(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        logger()->warn("Could not listen for single-instance activation: {}: the path is not a "
                       "socket",
                       log::escaped(socket_file));
        return;
    }
    QLocalServer::removeServer(_server_name);
    auto *server = new ActivationServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    server->on_connection = [this](qintptr descriptor) { _take_connection(descriptor); };
    if (!server->listen(_server_name)) {
        logger()->warn("Could not listen for single-instance activation: {}",
                       server->errorString());
        server->deleteLater();
        return;
    }
    _server = server;
}

QString SingleInstanceGuard::_notify_primary() {
    const QByteArray path = QFile::encodeName(socket_file_of(_server_name));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof address.sun_path))
        return QStringLiteral("the activation socket's path is too long");
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    platform::UniqueFd fd;
    if (const Outcome<> opened = platform::open_socket(AF_UNIX, SOCK_STREAM, 0, fd); !opened.ok())
        return QStringLiteral("cannot open a socket: ") + system_reason(opened.kind.value());

    set_send_timeout(fd.get(), _timing.connect_wait);
    int connected = -1;
    do {
        connected =
            ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0 && errno != EISCONN) {
        if (errno == EAGAIN) {
            return QStringLiteral("the running instance took no connection within ") +
                   seconds_text(_timing.connect_wait);
        }
        return QStringLiteral("cannot reach the running instance: ") + system_reason(errno);
    }

    set_send_timeout(fd.get(), _timing.write_wait);
    const QByteArray message("activate\n");
    qsizetype sent = 0;
    while (sent < message.size()) {
        const ssize_t written =
            platform::send_no_sigpipe(fd.get(), message.constData() + sent,
                                      static_cast<std::size_t>(message.size() - sent), 0);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            return QStringLiteral("the message could not be sent: ") +
                   (errno == EAGAIN ? QStringLiteral("the running instance took nothing within ") +
                                          seconds_text(_timing.write_wait)
                                    : system_reason(errno));
        }
        sent += written;
    }
    // The line is complete: the running instance hears it out at the end of the stream and
    // then closes the connection. A close while the line still lies unread in its socket comes
    // back here as a reset; a close after reading it, as the end of the stream.
    if (::shutdown(fd.get(), SHUT_WR) != 0)
        return QStringLiteral("the message could not be sent: ") + system_reason(errno);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + _timing.delivery_wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return QStringLiteral("the running instance did not read the message within ") +
                   seconds_text(_timing.delivery_wait);
        }
        pollfd watched{fd.get(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return QStringLiteral("waiting for the running instance failed: ") +
                   system_reason(errno);
        if (ready <= 0)
            continue;
        char scratch[64];
        const ssize_t got = ::recv(fd.get(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (got == 0)
            return {}; // closed after reading everything: heard
        if (got > 0 || errno == EINTR || errno == EAGAIN)
            continue; // the running instance says nothing back; whatever comes is not an answer
        if (errno == ECONNRESET) {
            return QStringLiteral("the running instance closed the connection without reading "
                                  "the message");
        }
        return QStringLiteral("waiting for the running instance failed: ") + system_reason(errno);
    }
}

void SingleInstanceGuard::_take_connection(qintptr descriptor) {
    platform::UniqueFd connection(static_cast<int>(descriptor));
    if (!_server)
        return; // released: closed unread
    if (_clients.size() < kMaxActivationClients && _waiting.empty()) {
        _accept_client(std::move(connection));
        return;
    }
    if (_waiting.size() >= std::size_t(kMaxWaitingClients)) {
        logger()->debug("Single-instance activation: {} clients already waiting; closing a "
                        "newcomer",
                        _waiting.size());
        return;
    }
    _waiting.push_back(std::move(connection));
}

void SingleInstanceGuard::_fill_places() {
    while (_server && _clients.size() < kMaxActivationClients && !_waiting.empty()) {
        platform::UniqueFd next = std::move(_waiting.front());
        _waiting.pop_front();
        _accept_client(std::move(next));
    }
}

void SingleInstanceGuard::_accept_client(platform::UniqueFd descriptor) {
    auto *socket = new QLocalSocket(_server);
    if (!socket->setSocketDescriptor(descriptor.get())) {
        logger()->debug("Single-instance activation: a connection could not be taken: {}",
                        socket->errorString());
        delete socket;
        return;
    }
    descriptor.release();
    _clients.append(socket);
    connect(socket, &QObject::destroyed, this, [this, socket] { _clients.removeOne(socket); });
    // Qt buffers no more than one byte past the cap, however much the peer sends.
    socket->setReadBufferSize(kMaxActivationBytes + 1);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _handle_socket(socket); });
    // A peer that ends after its line, with or without the line end, has been heard out.
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { _close_client(socket); });
    auto *idle = new QTimer(socket);
    idle->setObjectName(QLatin1String(kIdleTimerName));
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, this, [this, socket] { _close_client(socket); });
    idle->start(_timing.client_idle);
}

void SingleInstanceGuard::_handle_socket(QLocalSocket *socket) {
    if (socket->property(kClosedProperty).toBool())
        return;
    const QByteArray bytes = socket->readAll();
    if (bytes.isEmpty())
        return;
    // Idle time counts from the last byte: a start slowed down between its pieces is still
    // heard, and the byte cap bounds how long any client can keep its place.
    if (auto *idle =
            socket->findChild<QTimer *>(QLatin1String(kIdleTimerName), Qt::FindDirectChildrenOnly))
        idle->start(_timing.client_idle);
    const qint64 received = socket->property(kReceivedProperty).toLongLong() + bytes.size();
    socket->setProperty(kReceivedProperty, received);
    if (received > kMaxActivationBytes) {
        socket->setProperty(kClosedProperty, true);
        _clients.removeOne(socket);
        socket->abort();
        socket->deleteLater();
        _fill_places();
        return;
    }
    // A line may come in pieces: what follows the last line end waits for the rest.
    QByteArray pending = socket->property(kPendingProperty).toByteArray() + bytes;
    const qsizetype end = pending.lastIndexOf('\n');
    if (end >= 0) {
        _hear_lines(pending.left(end + 1));
        pending.remove(0, end + 1);
    }
    socket->setProperty(kPendingProperty, pending);
}

void SingleInstanceGuard::_close_client(QLocalSocket *socket) {
    if (socket->property(kClosedProperty).toBool())
        return;
    // What arrived while the loop was busy is still heard.
    if (socket->state() == QLocalSocket::ConnectedState)
        socket->waitForReadyRead(0);
    _handle_socket(socket);
    if (socket->property(kClosedProperty).toBool())
        return; // over the byte limit
    socket->setProperty(kClosedProperty, true);
    _clients.removeOne(socket);
    const QByteArray last = socket->property(kPendingProperty).toByteArray();
    if (!last.isEmpty())
        _hear_lines(last);
    socket->abort();
    socket->deleteLater();
    _fill_places();
}

void SingleInstanceGuard::_hear_lines(const QByteArray &lines) {
    if (is_activation(decoded(lines)))
        emit activationRequested();
}

} // namespace sv
