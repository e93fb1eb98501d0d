#pragma once
// RemoteClientSession: the client's end of the control protocol, one TCP connection at a time
// to a server, reused for every connection and reconnection. Lives on the GUI thread, which
// calls every operation; none of them waits on the network: each connection has one thread
// that looks the host up, connects, then reads and dispatches the server's lines and writes
// what the socket could not take at once. Only disconnect waits, at most 0.4 s, for that
// thread to end.
//
// Every signal belongs to one connection and is emitted on the session's own thread: signals
// raised on a connection's thread are handed over to it in order (client_app's
// ServerMessageQueue, which also bounds what waits and folds server states that pile up), and a
// signal of a connection that has since been disconnected (its connected_changed(false) already
// delivered) or replaced by a newer connection is dropped on arrival. Every message is
// delivered, in order, and one turn of the event loop delivers only a few milliseconds' worth of
// them. The connection's thread reads on while this thread is behind: past a generous backlog,
// server states that wait together are folded into one where taking the result alone is the
// same to a receiver as taking each in turn (remote::fold_server_states), and a hello, ack,
// error or tracker_list that arrives then first folds the states waiting before it, so it is
// never held up behind a queue of stale states. Only what cannot be folded makes the
// connection's thread stop reading, past a hard bound, until this thread catches up.

#include "remote/protocol.h"

#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sv {

namespace client_app {
class ControlConnection;
class ServerMessageQueue;
} // namespace client_app

class RemoteClientSession : public QObject {
    Q_OBJECT
public:
    explicit RemoteClientSession(QObject *parent = nullptr);
    ~RemoteClientSession() override; // disconnects

    bool is_connected() const;
    bool is_authenticated() const;

    // Starts connecting and returns at once: the connection's thread looks the host up and
    // tries each address with `timeout_s`. Later, on this thread, a connection that stands
    // emits connected_changed(true), sends the hello and list_trackers, then emits
    // connect_finished(true); a failed attempt emits error("Connect failed: ...") then
    // connect_finished(false). True when an attempt was started, or a connection stands or is
    // being made already (nothing is started or sent then); false when nothing was started:
    // a blank host (error "Server host is required.", no connect_finished).
    bool connect_to_server(const QString &host, int port = remote::CONTROL_PORT,
                           double timeout_s = 2.0, const QString &password = QString(),
                           const QString &operator_name = QString());
    // An attempt started by connect_to_server has not finished yet.
    bool is_connecting() const;
    // Ends the current connection, or abandons an attempt under way (which then emits
    // nothing); safe from any thread and repeatable. Waits at most 0.4 s for the reader.
    void disconnect();
    using QObject::disconnect;

    void select_tracker(const QString &tracker_name);
    void send_tracker_move(double nx, double ny);
    // The step whole: a rise has no range, so neither has its step.
    void send_tracker_rise(qint64 delta_dmx);
    void set_video_subscribe(int udp_port, bool enabled = true, const QString &zone_id = QString());

    // The last server's hello values; kept across disconnects until the next server's hello.
    qint64 server_protocol_version() const;
    QString server_app_version() const;
    // The numeric address of the connected server (null when not connected): the only source
    // the video receiver should take datagrams from.
    QHostAddress peer_address() const;

    // How long a message may wait for the server to take it: a send never blocks;
    // what the socket cannot take at once waits, in order, and a message still not written
    // after this long fails as "Send failed: write timed out", then the session disconnects.
    void set_write_timeout(std::chrono::milliseconds timeout);

    // Inside a handler of server_state_received: the next state is delivered right after this
    // one, in the same turn of the event loop. A receiver may leave the change notifications of
    // what it rebuilds from the states to the last of such a run.
    bool server_state_follows() const;

signals:
    void connected_changed(bool connected);
    void authenticated_changed(bool authenticated);
    void trackers_received(const QStringList &trackers);
    void server_state_received(const QVariantMap &state);
    void error(const QString &message, const QString &code);
    // The end of an attempt started by connect_to_server, after its other signals.
    void connect_finished(bool connected);

private:
    using Connection = client_app::ControlConnection;
    struct Shared;
    struct Incoming;
    using Emission = std::function<void(RemoteClientSession *)>;

    void _send(const remote::Json &message);
    void _send_line(std::string line);
    void _deliver(std::uint64_t connection_id, bool ends_connection, const Emission &emission);
    void _finish_connect(const std::shared_ptr<Connection> &connection, const QString &failure);

    // These run on the GUI thread and on reader threads alike, so they work on the shared
    // state, which a reader keeps alive after the session is gone.
    static void _emit(const std::shared_ptr<Shared> &shared, std::uint64_t connection_id,
                      bool ends_connection, Emission emission);
    // An error of the connection ("Read failed: ...", "Send failed: ..."), then its end.
    static void _fail(const std::shared_ptr<Shared> &shared,
                      const std::shared_ptr<Connection> &connection, const QString &text);
    // One turn of delivering relayed signals; true when some are left for the next turn.
    bool _deliver_turn();
    static void _disconnect(const std::shared_ptr<Shared> &shared,
                            const std::shared_ptr<Connection> &only);
    static void _connection_thread(const std::shared_ptr<Shared> &shared,
                                   const std::shared_ptr<Connection> &connection,
                                   const std::string &host, int port,
                                   std::chrono::steady_clock::duration timeout);
    static void _reader_loop(const std::shared_ptr<Shared> &shared,
                             const std::shared_ptr<Connection> &connection);

    std::shared_ptr<Shared> _shared;
    std::unique_ptr<QSocketNotifier> _relay_notifier;     // delivers what other threads raised
    std::chrono::steady_clock::time_point _turn_deadline; // of the delivery turn under way
    bool _delivering_state = false;       // a relayed server_state is being delivered
    mutable bool _state_promised = false; // its receiver was told that another follows
};

} // namespace sv
