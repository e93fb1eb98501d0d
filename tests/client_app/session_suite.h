#pragma once
// What the session's suites share: a session whose every signal is logged as text in delivery
// order, the fake server it talks to on loopback, and the waits the tests build on.

#include "client_app/session.h"
#include "support/fake_server.h"

#include <QElapsedTimer>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

// Waits for the server's earlier lines to be dispatched; ends the test when that fails.
#define SYNC()                                                                                     \
    do {                                                                                           \
        sync();                                                                                    \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

namespace sv::test {

// The base of a suite's test class (which calls start_session from init and end_session from
// cleanup).
class SessionSuite : public QObject {
protected:
    static constexpr int kWaitMs = 10000;

    // A loopback port with no listener behind it.
    static int closed_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<const sockaddr *>(&address), length);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    // A server state of the tracker `tracker`: states of one tracker fold, states of two do not.
    static QByteArray state_line(int seq, int tracker) {
        return R"({"type":"server_state","seq":)" + QByteArray::number(seq) + R"(,"trackers":["t)" +
               QByteArray::number(tracker) + "\"]}\n";
    }

    static QByteArray version_hello(const char *version) {
        return R"({"type":"hello","protocol_version":2,"app_version":")" + QByteArray(version) +
               "\"}\n";
    }

    static FakeServer::Options quiet_server() {
        FakeServer::Options options;
        options.send_hello = false;
        options.state_on_hello = false;
        return options;
    }

    // A fresh session, its signals logged, and a fresh server.
    void start_session() {
        _log.clear();
        _session = std::make_unique<RemoteClientSession>();
        RemoteClientSession *s = _session.get();
        connect(s, &RemoteClientSession::connected_changed, this,
                [this](bool on) { _log << QString("connected:%1").arg(on); });
        connect(s, &RemoteClientSession::authenticated_changed, this,
                [this](bool on) { _log << QString("authenticated:%1").arg(on); });
        connect(s, &RemoteClientSession::trackers_received, this,
                [this](const QStringList &names) { _log << "trackers:" + names.join(','); });
        connect(s, &RemoteClientSession::server_state_received, this,
                [this](const QVariantMap &state) {
                    _log << "state:" + QStringList(state.keys()).join(',');
                });
        connect(s, &RemoteClientSession::error, this,
                [this](const QString &message, const QString &code) {
                    _log << "error:" + message + "|" + code;
                });
        connect(s, &RemoteClientSession::connect_finished, this,
                [this](bool on) { _log << QString("finished:%1").arg(on); });
        make_server();
    }
    void end_session() {
        _session.reset();
        _server.reset();
    }

    void make_server(const FakeServer::Options &options = FakeServer::Options()) {
        _server = std::make_unique<FakeServer>(options);
        QVERIFY(_server->listening());
    }

    bool connect_session(const QString &password = QString(), const QString &op = QString()) {
        const qsizetype before = finished_count();
        if (!_session->connect_to_server("127.0.0.1", _server->port(), 2.0, password, op))
            return false;
        // The session connects in the background and says when it is done (a server may end the
        // connection at once, so the outcome counts, not the state afterwards).
        return QTest::qWaitFor([&] { return finished_count() > before; }, kWaitMs) &&
               _log.filter("finished:").last() == "finished:1";
    }

    // Sends a tracker list that only this helper uses and waits until it arrives: every line
    // the server sent before it has been dispatched by then.
    void sync() {
        // The server answers the login on its own thread; the marker must come after that answer.
        QTRY_VERIFY_WITH_TIMEOUT(_server->received_types().contains("list_trackers"), kWaitMs);
        _server->send_tracker_list({"__sync__"});
        QTRY_VERIFY_WITH_TIMEOUT(_log.contains("trackers:__sync__"), kWaitMs);
        _log.removeAll("trackers:__sync__");
    }

    QStringList log_after(qsizetype start) const { return _log.mid(start); }
    // Keeps this thread from handling events until the reader has handled a hello that
    // announces `version`, sent behind the lines under test: true when it did in time.
    bool reader_reaches(const QString &version) const {
        QElapsedTimer waited;
        waited.start();
        while (_session->server_app_version() != version && waited.elapsed() < kWaitMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return _session->server_app_version() == version;
    }
    qsizetype finished_count() const {
        return std::count_if(_log.begin(), _log.end(),
                             [](const QString &entry) { return entry.startsWith("finished:"); });
    }

    std::unique_ptr<FakeServer> _server;
    std::unique_ptr<RemoteClientSession> _session;
    QStringList _log; // every signal of the session, as text, in delivery order
};

} // namespace sv::test
