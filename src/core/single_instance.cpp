#include "single_instance.h"

#include "app_paths.h"
#include "json_util.h"
#include "logging.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QStringDecoder>

namespace sv {

namespace {

const log::Logger &logger() {
    static const log::Logger instance = log::get("core.single_instance");
    return instance;
}

QString normalise_role(const QString &app_id) {
    const QString role = json::trim(app_id);
    return role.isEmpty() ? QStringLiteral("sorvanelle") : role;
}

// Unix socket paths are limited to about 107 bytes.
constexpr qsizetype kMaxSocketPath = 107;

} // namespace

QString instance_socket_dir() {
    // The runtime directory is private to the user (Qt checks owner and mode 0700); the lock
    // directory under the user's data directory serves where there is none.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QString::fromStdString(get_instance_lock_dir().string());
    return dir;
}

SingleInstanceGuard::SingleInstanceGuard(const QString &app_id, QObject *parent)
    : QObject(parent)
    , _app_id(normalise_role(app_id))
    , _lock_path(QString::fromStdString(
          (get_instance_lock_dir() / (_app_id + ".lock").toStdString()).string()))
    , _lock(_lock_path) {
    _lock.setStaleLockTime(0);
    const QString base = QStringLiteral("sorvanelle.instance.") + _app_id;
    QString full = instance_socket_dir() + QLatin1Char('/') + base;
    if (full.toUtf8().size() > kMaxSocketPath)
        full = QString::fromStdString(get_instance_lock_dir().string()) + QLatin1Char('/') + base;
    if (full.toUtf8().size() > kMaxSocketPath)
        full = base; // Qt places it in the temporary directory; the socket stays user-only
    _server_name = full;
}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (_server)
        _server->disconnect(this);
}

QString SingleInstanceGuard::socket_path() const {
    return _server ? _server->fullServerName() : QString();
}

bool SingleInstanceGuard::acquire_or_notify() {
    if (_lock.tryLock(0)) {
        _start_server();
        return true;
    }
    logger()->info("Another instance is already running for {}", _app_id);
    _notify_primary();
    return false;
}

void SingleInstanceGuard::release() {
    if (_server) {
        _server->close();
        _server->deleteLater();
        _server = nullptr;
    }
    _lock.unlock();
}

void SingleInstanceGuard::_start_server() {
    QLocalServer::removeServer(_server_name);
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this, &SingleInstanceGuard::_drain_connections);
    if (!server->listen(_server_name)) {
        logger()->warn("Could not listen for single-instance activation: {}",
                       server->errorString());
        server->deleteLater();
        return;
    }
    _server = server;
}

void SingleInstanceGuard::_notify_primary() {
    auto *socket = new QLocalSocket(this);
    socket->connectToServer(_server_name, QIODevice::WriteOnly);
    if (!socket->waitForConnected(300)) {
        logger()->debug("Single-instance activation notify failed: {}", socket->errorString());
        return;
    }
    socket->write("activate\n");
    socket->flush();
    socket->waitForBytesWritten(300);
    socket->disconnectFromServer();
}

void SingleInstanceGuard::_drain_connections() {
    if (!_server)
        return;
    while (_server->hasPendingConnections()) {
        QLocalSocket *socket = _server->nextPendingConnection();
        if (!socket)
            return;
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _handle_socket(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void SingleInstanceGuard::_handle_socket(QLocalSocket *socket) {
    // Invalid bytes are dropped, not replaced, so a stray byte cannot hide the word.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(socket->readAll());
    text.remove(QChar::ReplacementCharacter);
    if (json::trim(text).startsWith(QStringLiteral("activate")))
        emit activationRequested();
}

} // namespace sv
