#pragma once
// One running instance per user and role. The first instance takes the role's lock file and
// listens on a local socket; a later one sends "activate" there and is told to end. Lives on
// the GUI thread; starts no thread.

#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace sv {

class SingleInstanceGuard : public QObject {
    Q_OBJECT
public:
    // The activation channel serves a few short-lived clients: at most this many at once (later
    // ones are closed at once), each closed this long after it was accepted, and closed as soon
    // as it has sent more than this many bytes (the message is 9).
    static constexpr int kMaxActivationClients = 4;
    static constexpr int kActivationClientTimeoutMs = 2000;
    static constexpr qint64 kMaxActivationBytes = 64;

    explicit SingleInstanceGuard(const QString &app_id, QObject *parent = nullptr);
    ~SingleInstanceGuard() override;

    // True when this instance holds the lock (whether or not it could listen); false when
    // another instance runs, after asking it to come to the front, and false when the lock file
    // cannot be used at all (logged at ERROR; lock_problem() then says why).
    bool acquire_or_notify();
    // Why the lock file could not be used; empty when it could (held by us or by another
    // instance).
    QString lock_problem() const { return _lock_problem; }
    void release();

    QString app_id() const { return _app_id; }
    // The activation channel's full socket name: a private per-user directory whose socket path
    // Qt accepts (at most 106 bytes), then "sorvanelle.instance." + role.
    QString server_name() const { return _server_name; }
    QString lock_path() const { return _lock_path; }
    // Where the listening socket lives; empty unless this instance is listening.
    QString socket_path() const;

signals:
    void activationRequested();

private:
    void _start_server();
    void _notify_primary();
    void _drain_connections();
    void _accept_client(QLocalSocket *socket);
    void _handle_socket(QLocalSocket *socket);
    QString _unusable_lock_reason() const;

    QString _app_id;
    QString _lock_path;
    QLockFile _lock;
    QString _server_name;
    QPointer<QLocalServer> _server;
    QString _lock_problem;
    int _clients = 0;
};

// The directory that normally holds the activation sockets of this user: user_runtime_dir().
QString instance_socket_dir();

} // namespace sv
