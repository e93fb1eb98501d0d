#pragma once
// A fake Sorvanelle server for tests: a JSON-lines control server on 127.0.0.1 or ::1
// (system-chosen port) that runs on its own thread. It answers the client's hello (hello of its
// own, "ack", then a server_state), answers list_trackers, records every line it receives, and on
// request sends any message or error, closes or resets the connection, or stalls (stops reading).
// One client at a time: a new connection replaces the previous one. All methods are
// thread-safe; actions run on the server thread in the order they were requested.

#include "remote/protocol.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

namespace sv::test {

class FakeServer {
public:
    struct Options {
        bool send_hello = true;        // answer a hello with the server's own hello
        QString app_version = "1.1.0"; // app_version of that hello
        bool ack_hello = true;         // then {"type":"ack","message":"hello"}
        bool state_on_hello = true;    // then a server_state of `trackers`
        // Required password; empty accepts any. A hello with another password is answered with
        // an "auth_failed" error and every later request of that connection with
        // "auth_required", as the real server does; the connection stays open.
        QString password;
        QStringList trackers = {"Alpha", "Beta"};
        quint16 port = 0;  // 0: the system chooses
        bool ipv6 = false; // listen on ::1 instead of 127.0.0.1
    };

    FakeServer();
    explicit FakeServer(Options options);
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    quint16 port() const;
    bool listening() const;

    // Every line received so far on any connection, line feed included, in arrival order.
    QList<QByteArray> received_lines() const;
    // The received lines that decode to objects.
    std::vector<remote::Json> received_messages() const;
    // The "type" of each decoded message, in order.
    QStringList received_types() const;
    void clear_received();
    int connection_count() const; // connections accepted so far
    bool client_connected() const;

    // Actions on the current client (ignored without one).
    void send_line(const QByteArray &bytes); // raw bytes, nothing appended
    void send_message(const remote::Json &message);
    void send_error(const QString &code, const QString &message);
    void send_tracker_list(const QStringList &trackers);
    // server_state built with the protocol's builder from tracker names, positions {name:
    // [nx, ny]} and colours {name: [r, g, b]}.
    void send_server_state(const remote::Json &trackers, const remote::Json &positions,
                           const remote::Json &colors);
    void close_client();            // orderly close (end of stream at the client)
    void reset_client();            // abortive close (connection reset at the client)
    void set_stalled(bool stalled); // stop (or resume) reading from the client
    void set_options(const Options &options);

    static remote::Json default_state(const QStringList &trackers);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace sv::test
