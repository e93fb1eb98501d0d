// Timed driver: a server that floods the client with server_state lines. The real client window
// (offscreen, software scene graph) shows the canvas page through the canvas bridge and the
// session, logged in to a control server of the bench's own on loopback. Two phases of the same
// length in the same run:
//  1. idle (baseline): logged in, the server sends nothing;
//  2. flood: the server sends server_state lines at the given rate (10 000/s by default).
// For each phase it prints the process's peak resident memory (sampled every 2 ms) and the
// longest stall of the GUI event loop (the longest gap between two turns of a 1 ms timer).
//
// A fourth argument adds that many milliseconds of work on the GUI thread per state the canvas
// receives, standing in for a slower machine or display than this offscreen one, on which the
// window cannot keep up with the flood.
//
// Usage: bench_session_flood [lines per second] [seconds] [trackers] [GUI ms per state]
//        (default 10000 5 8 0)

#include "client_app/session.h"
#include "core/json_util.h"
#include "remote/protocol.h"
#include "support/canvas_window.h"
#include "support/event_loop_meter.h"
#include "ui/qml_shell/client_canvas_bridge.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using sv::remote::Json;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "bench_session_flood: %s\n", what);
    std::exit(1);
}

// Server states as a busy rig sends them: trackers moving a little from line to line.
std::vector<std::string> make_state_lines(int count, int trackers) {
    Json names = Json::array();
    for (int t = 0; t < trackers; ++t)
        names.push_back("Spot " + std::to_string(t + 1));
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        Json positions = Json::object();
        Json colours = Json::object();
        Json rises = Json::object();
        for (int t = 0; t < trackers; ++t) {
            const std::string name = names[std::size_t(t)];
            positions[name] = Json::array(
                {0.05 + 0.9 * ((i + 7 * t) % 97) / 97.0, 0.05 + 0.9 * ((3 * i + t) % 89) / 89.0});
            colours[name] = Json::array({(40 * t) % 256, (i + 60) % 256, 200});
            rises[name] = (i + t) % 20;
        }
        lines.push_back(sv::remote::encode_line(
            sv::remote::make_server_state_message(names, positions, colours, rises)));
    }
    return lines;
}

// The bench's control server: answers the login on its own thread, reads (and drops) what
// the client sends, and floods on request, paced to a rate.
class FloodServer {
public:
    FloodServer() {
        _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (_listen_fd < 0 || ::bind(_listen_fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            ::listen(_listen_fd, 4) != 0 ||
            ::getsockname(_listen_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            fail("cannot listen on 127.0.0.1");
        port = ntohs(addr.sin_port);
        _thread = std::thread([this] { run(); });
    }
    ~FloodServer() {
        _quit.store(true);
        ::shutdown(_listen_fd, SHUT_RDWR);
        if (_conn_fd >= 0)
            ::shutdown(_conn_fd, SHUT_RDWR);
        _thread.join();
        if (_conn_fd >= 0)
            ::close(_conn_fd);
        ::close(_listen_fd);
    }

    // Starts a flood of `lines` (cycled) at `rate` lines per second for `seconds`; then a
    // tracker_list naming "__end__" follows.
    void flood(std::vector<std::string> lines, double rate, double seconds) {
        std::lock_guard guard(_lock);
        _lines = std::move(lines);
        _rate = rate;
        _seconds = seconds;
        _flood_requested = true;
    }
    bool flood_done() const { return _flood_done.load(); }
    long long sent() const { return _sent.load(); }
    double flood_seconds() const { return _flood_elapsed.load(); }

    quint16 port = 0;

private:
    void send_all(const std::string &bytes) {
        std::size_t offset = 0;
        while (offset < bytes.size() && !_quit.load()) {
            const ssize_t n =
                ::send(_conn_fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            offset += std::size_t(n);
        }
    }
    void drain() {
        char chunk[4096];
        while (::recv(_conn_fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
        }
    }

    void run() {
        _conn_fd = ::accept(_listen_fd, nullptr, nullptr);
        if (_conn_fd < 0)
            return;
        const int one = 1;
        ::setsockopt(_conn_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The hello and the list_trackers request, then the server's answer.
        std::string pending;
        int lines = 0;
        while (lines < 2 && !_quit.load()) {
            char chunk[4096];
            const ssize_t got = ::recv(_conn_fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return;
            pending.append(chunk, std::size_t(got));
            lines = int(std::count(pending.begin(), pending.end(), '\n'));
        }
        send_all(R"({"type":"hello","protocol_version":2,"app_version":"1.1.0"})"
                 "\n"
                 R"({"type":"ack","message":"hello"})"
                 "\n");
        send_all(make_state_lines(1, 1).front());
        while (!_quit.load()) {
            drain();
            std::vector<std::string> flood_lines;
            double rate = 0;
            double seconds = 0;
            {
                std::lock_guard guard(_lock);
                if (_flood_requested) {
                    _flood_requested = false;
                    flood_lines = std::move(_lines);
                    rate = _rate;
                    seconds = _seconds;
                }
            }
            if (flood_lines.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const auto start = Clock::now();
            const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(seconds));
            long long sent = 0;
            while (!_quit.load()) {
                const auto now = Clock::now();
                if (now >= end)
                    break;
                const auto due = static_cast<long long>(
                    std::chrono::duration<double>(now - start).count() * rate);
                // A few lines per write; a server that falls behind (the client reads slower)
                // keeps sending, it does not pile up what is due in its own memory.
                std::string batch;
                for (int n = 0; sent < due && n < 32; ++sent, ++n)
                    batch += flood_lines[std::size_t(sent) % flood_lines.size()];
                if (!batch.empty())
                    send_all(batch);
                _sent.store(sent);
                if (sent < due)
                    continue;
                drain();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            _flood_elapsed.store(std::chrono::duration<double>(Clock::now() - start).count());
            send_all(R"({"type":"tracker_list","trackers":["__end__"]})"
                     "\n");
            _flood_done.store(true);
        }
    }

    int _listen_fd = -1;
    int _conn_fd = -1;
    std::thread _thread;
    std::atomic<bool> _quit{false};
    std::mutex _lock;
    std::vector<std::string> _lines;
    double _rate = 0;
    double _seconds = 0;
    bool _flood_requested = false;
    std::atomic<bool> _flood_done{false};
    std::atomic<long long> _sent{0};
    std::atomic<double> _flood_elapsed{0};
};

// Samples the resident set size every 2 ms and keeps the peak since the last reset.
class MemorySampler {
public:
    MemorySampler()
        : _page(::sysconf(_SC_PAGESIZE)) {
        _thread = std::thread([this] {
            while (!_quit.load()) {
                const long long rss = current();
                long long peak = _peak.load();
                while (rss > peak && !_peak.compare_exchange_weak(peak, rss)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~MemorySampler() {
        _quit.store(true);
        _thread.join();
    }
    void reset() { _peak.store(current()); }
    double peak_mib() const { return double(_peak.load()) / (1024.0 * 1024.0); }

private:
    long long current() const {
        std::ifstream statm("/proc/self/statm");
        long long size = 0;
        long long resident = 0;
        statm >> size >> resident;
        return resident * _page;
    }

    long long _page;
    std::atomic<bool> _quit{false};
    std::atomic<long long> _peak{0};
    std::thread _thread;
};

using sv::test::run_until;
using sv::test::StallMeter;

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    qputenv("QSG_RENDER_LOOP", "basic");
    QGuiApplication app(argc, argv);
    const double rate = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10000.0;
    const double seconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 5.0;
    const int trackers = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
    const double gui_ms = argc > 4 ? std::max(0.0, std::atof(argv[4])) : 0.0;
    const int phase_ms = int(seconds * 1000);

    const std::vector<std::string> states = make_state_lines(200, trackers);
    std::printf("session_flood: server_state at %.0f lines/s for %.1f s, %d trackers, %zu bytes "
                "per line, %.2f ms of extra GUI work per state\n",
                rate, seconds, trackers, states.front().size(), gui_ms);

    FloodServer server;
    sv::test::OperatorHost host(QStringLiteral("Bench"));
    sv::RemoteClientSession session;
    auto *bridge = new sv::ui::ClientCanvasBridge(&session, &host);
    sv::test::CanvasWindow client(&app, &host, bridge);
    if (client.window == nullptr)
        fail("cannot load ClientWindow.qml");
    QQuickWindow *window = client.window;
    window->resize(1280, 800);
    window->show();

    long long delivered = 0;
    bool ended = false;
    QObject::connect(
        &session, &sv::RemoteClientSession::server_state_received, [&](const QVariantMap &) {
            ++delivered;
            if (gui_ms > 0) {
                const auto until =
                    Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double, std::milli>(gui_ms));
                while (Clock::now() < until) {
                }
            }
        });
    QObject::connect(&session, &sv::RemoteClientSession::trackers_received,
                     [&](const QStringList &names) { ended = names.contains("__end__"); });
    if (!session.connect_to_server(QStringLiteral("127.0.0.1"), server.port, 2.0, QString(),
                                   QStringLiteral("Bench")))
        fail("cannot connect the session");
    if (!run_until([&] { return bridge->trackerOptions().size() == 1; }, 10000))
        fail("no server state");

    MemorySampler memory;
    StallMeter stalls;
    run_until([] { return false; }, 500); // settle: the first frames of the window

    // --- 1. idle baseline --------------------------------------------------------------------
    memory.reset();
    stalls.reset();
    run_until([] { return false; }, phase_ms);
    const double idle_peak = memory.peak_mib();
    const double idle_stall = stalls.longest_ms();

    // --- 2. flood ----------------------------------------------------------------------------
    delivered = 0;
    memory.reset();
    stalls.reset();
    server.flood(states, rate, seconds);
    QElapsedTimer timer;
    timer.start();
    if (!run_until([&] { return ended; }, phase_ms + 120000))
        fail("the flood did not end");
    const double flood_wall = timer.nsecsElapsed() / 1e9;
    const double flood_peak = memory.peak_mib();
    const double flood_stall = stalls.longest_ms();

    std::printf("idle (baseline):  peak RSS %7.1f MiB   longest GUI stall %7.1f ms\n", idle_peak,
                idle_stall);
    std::printf("flood:            peak RSS %7.1f MiB   longest GUI stall %7.1f ms   "
                "(%+.1f MiB, %.1fx the stall)\n",
                flood_peak, flood_stall, flood_peak - idle_peak,
                idle_stall > 0 ? flood_stall / idle_stall : 0.0);
    std::printf("  %lld lines sent in %.2f s (%.0f/s), %lld states reached the canvas; the last "
                "line handled %.2f s after the flood began\n",
                server.sent(), server.flood_seconds(), server.sent() / server.flood_seconds(),
                delivered, flood_wall);
    bridge->shutdown();
    session.disconnect();
    return 0;
}
