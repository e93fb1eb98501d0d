#pragma once
// RemoteClientSession: the client's end of the control protocol, one TCP connection at a time
// to a server, reused for every connection and reconnection. Lives on the GUI thread, which
// calls every operation (connect, send and disconnect block for a bounded time); each
// connection has one reader thread that reads and dispatches the server's lines.
//
// Every signal belongs to one connection and is emitted on the session's own thread: signals
// raised on a reader thread are relayed to it in order, and a signal of a connection
// that has since been disconnected (its connected_changed(false) already delivered) or
// replaced by a newer connection is dropped on arrival.

#include "remote/protocol.h"

#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>

namespace sv {

class RemoteClientSession : public QObject {
    Q_OBJECT
public:
    explicit RemoteClientSession(QObject *parent = nullptr);
    ~RemoteClientSession() override; // disconnects

    bool is_connected() const;
    bool is_authenticated() const;

    // Connects (each resolved address tried with `timeout_s`), starts the reader, emits
    // connected_changed(true), then sends the hello and list_trackers. True when connected
    // (also when a connection already stood; nothing is sent then).
    bool connect_to_server(const QString &host, int port = remote::CONTROL_PORT,
                           double timeout_s = 2.0, const QString &password = QString(),
                           const QString &operator_name = QString());
    // Ends the current connection; safe from any thread and repeatable. Waits at most 0.4 s
    // for the reader thread.
    void disconnect();
    using QObject::disconnect;

    void select_tracker(const QString &tracker_name);
    void send_tracker_move(double nx, double ny);
    void send_tracker_rise(int delta_dmx);
    void set_video_subscribe(int udp_port, bool enabled = true, const QString &zone_id = QString());

    // The last server's hello values; kept across disconnects until the next server's hello.
    qint64 server_protocol_version() const;
    QString server_app_version() const;
    // The numeric address of the connected server (null when not connected): the only source
    // the video receiver should take datagrams from.
    QHostAddress peer_address() const;

    // Bound of one synchronous write (seconds); past it the write fails as a send failure.
    void set_write_timeout(double seconds);

signals:
    void connected_changed(bool connected);
    void authenticated_changed(bool authenticated);
    void trackers_received(const QStringList &trackers);
    void server_state_received(const QVariantMap &state);
    void error(const QString &message, const QString &code);

private:
    struct Connection;
    struct Shared;
    using Emission = std::function<void(RemoteClientSession *)>;

    void _send(const remote::Json &message);
    void _deliver(std::uint64_t connection_id, bool ends_connection, const Emission &emission);

    // These run on the GUI thread and on reader threads alike, so they work on the shared
    // state, which a reader keeps alive after the session is gone.
    static void _emit(const std::shared_ptr<Shared> &shared, std::uint64_t connection_id,
                      bool ends_connection, Emission emission);
    static void _disconnect(const std::shared_ptr<Shared> &shared,
                            const std::shared_ptr<Connection> &only);
    static void _reader_loop(const std::shared_ptr<Shared> &shared,
                             const std::shared_ptr<Connection> &connection);
    static void _handle_message(const std::shared_ptr<Shared> &shared,
                                const std::shared_ptr<Connection> &connection,
                                const remote::Json &msg);

    std::shared_ptr<Shared> _shared;
    std::unique_ptr<QSocketNotifier> _relay_notifier; // delivers what reader threads raised
};

} // namespace sv
