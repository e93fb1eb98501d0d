#pragma once
// One running instance per user and role. The first instance takes the role's lock file and
// listens on a local socket; a later one sends "activate" there and is told to end. Lives on
// the GUI thread; starts no thread.

#include "core/platform/unique_fd.h"

#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <deque>

class QLocalServer;
class QLocalSocket;

namespace sv {

class SingleInstanceGuard : public QObject {
    Q_OBJECT
public:
    // The activation channel serves a few short-lived clients: at most this many are heard at
    // once, and later ones wait their turn in the order they came, at most kMaxWaitingClients
    // of them (a newcomer past that is closed at once). No one is closed to make room: a
    // client that reconnects again and again only ever joins the back of the line. Each client
    // is closed as soon as it has sent more than kMaxActivationBytes (the message is 9).
    static constexpr int kMaxActivationClients = 4;
    static constexpr int kMaxWaitingClients = 64;
    static constexpr qint64 kMaxActivationBytes = 64;

    // How long the two sides wait; tests shorten or lengthen them.
    struct Timing {
        // A client that has sent nothing for this long (since its last byte, or since it got
        // its place) is heard out and closed. Three times the longest pause seen between a
        // slow start's connecting and writing (a loaded or swapping machine, about 1 s), and
        // well inside a later start's `delivery_wait`, so that a start waiting behind four
        // silent clients is still heard in time.
        std::chrono::milliseconds client_idle{3000};
        std::chrono::milliseconds connect_wait{300};
        std::chrono::milliseconds write_wait{300};
        // How long a later start waits for the running instance to have read its line (it
        // closes the connection after hearing it out): the queue above, plus a running instance
        // whose event loop is busy for a few seconds, such as one still starting.
        std::chrono::milliseconds delivery_wait{10000};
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
    // was delivered, that is read by the running instance (or none was sent).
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
    // A connection the server accepted: it gets a place, or waits for one.
    void _take_connection(qintptr descriptor);
    void _accept_client(platform::UniqueFd descriptor);
    // Gives free places to the clients that wait, oldest first.
    void _fill_places();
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
    // Clients that hold a place, oldest first.
    QList<QLocalSocket *> _clients;
    // Accepted connections waiting for a place, oldest first; nothing is read from them yet, so
    // what they send stays with the system.
    std::deque<platform::UniqueFd> _waiting;
};

// The directory that normally holds the activation sockets of this user: user_runtime_dir().
QString instance_socket_dir();

} // namespace sv
