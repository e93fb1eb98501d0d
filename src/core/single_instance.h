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
    explicit SingleInstanceGuard(const QString &app_id, QObject *parent = nullptr);
    ~SingleInstanceGuard() override;

    // True when this instance holds the lock (whether or not it could listen); false when
    // another instance runs, after asking it to come to the front.
    bool acquire_or_notify();
    void release();

    QString app_id() const { return _app_id; }
    // The activation channel's full socket name: a private per-user directory, then
    // "sorvanelle.instance." + role.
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
    void _handle_socket(QLocalSocket *socket);

    QString _app_id;
    QString _lock_path;
    QLockFile _lock;
    QString _server_name;
    QPointer<QLocalServer> _server;
};

// The directory that holds the activation sockets of this user (private to the user).
QString instance_socket_dir();

} // namespace sv
