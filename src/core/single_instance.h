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
    // The activation channel serves a few short-lived clients: at most this many at once, and a
    // newcomer always gets a place (the oldest client is closed for it, after what it sent has
    // been heard); each is closed as soon as it has sent more than this many bytes (the message
    // is 9).
    static constexpr int kMaxActivationClients = 4;
    static constexpr qint64 kMaxActivationBytes = 64;

    // How long the two sides wait. A later start writes its line right after connecting, so a
    // client that has said nothing after `client_deadline` is closed (what it did send is read
    // first): less than the `connect_wait` a later start allows, so a stuck client holds a place
    // for less time than a start needs. Tests shorten them.
    struct Timing {
        int client_deadline_ms = 250;
        int connect_wait_ms = 300;
        int write_wait_ms = 300;
    };

    explicit SingleInstanceGuard(const QString &app_id, QObject *parent = nullptr);
    ~SingleInstanceGuard() override;

    void set_timing(const Timing &timing) { _timing = timing; }
    Timing timing() const { return _timing; }

    // True when this instance holds the lock (whether or not it could listen). False when
    // another instance runs, after asking it to come to the front (activation_problem() says why
    // that failed, logged at ERROR), and false when the lock file cannot be used at all (logged at
    // ERROR; lock_problem() then says why).
    bool acquire_or_notify();
    // Why the lock file could not be used; empty when it could (held by us or by another
    // instance).
    QString lock_problem() const { return _lock_problem; }
    // Why the running instance could not be asked to come to the front; empty when the message
    // was delivered (or none was sent).
    QString activation_problem() const { return _activation_problem; }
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
    QString _notify_primary();
    void _drain_connections();
    void _accept_client(QLocalSocket *socket);
    void _handle_socket(QLocalSocket *socket);
    // Hears what the client sent up to now, its last line unended, and closes it.
    void _close_client(QLocalSocket *socket);
    void _hear_lines(const QByteArray &lines);
    QString _unusable_lock_reason() const;

    QString _app_id;
    // Set when the lock's directory could not be had for want of space (see _lock_path).
    QString _lock_dir_problem;
    QString _lock_path;
    QLockFile _lock;
    QString _server_name;
    QPointer<QLocalServer> _server;
    QString _lock_problem;
    QString _activation_problem;
    Timing _timing;
    // Accepted clients, oldest first.
    QList<QLocalSocket *> _clients;
};

// The directory that normally holds the activation sockets of this user: user_runtime_dir().
QString instance_socket_dir();

} // namespace sv
