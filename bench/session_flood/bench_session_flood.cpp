// Timed driver: a server that floods the client with server_state lines. The real client window
// (offscreen, software scene graph) shows the canvas page through the canvas bridge and the
// session, logged in to a control server of the bench's own on loopback. The server guards its
// writes as a real one does: a send that cannot go out within 2 s drops the client. Phases of the
// same run:
//  1. idle (baseline): logged in, the server sends nothing;
//  2. flood: the server sends server_state lines at the given rate (10 000/s by default), and an
//     error line half-way through;
//  3. stall (when asked for): the same flood, with the GUI thread stalled for the given number of
//     seconds from 0.5 s into it, and the error line sent half-way through the stall.
// For each phase it prints the process's peak resident memory (sampled every 2 ms) and the
// longest stall of the GUI event loop (the longest gap between two turns of a 1 ms timer); for
// the floods also the server's longest send, how long the error took to reach the GUI thread,
// and how old the states were that the canvas got (each line carries the time it was sent).
//
// A fourth argument adds that many milliseconds of work on the GUI thread per state the canvas
// receives, standing in for a slower machine or display than this offscreen one, on which the
// window cannot keep up with the flood.
//
// Usage: bench_session_flood [lines per second] [seconds] [trackers] [GUI ms per state]
//                            [GUI stall seconds]
//        (default 10000 5 8 0 0; no stall phase without the fifth)

#include "client_app/session.h"
#include "common/machine_load.h"
#include "common/offscreen_quick.h"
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
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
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

// Microseconds on the steady clock: the server stamps each line with it, the GUI thread reads
// it back (one process, one clock).
long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// Server states as a busy rig sends them: trackers moving a little from line to line. Each is
// kept without its opening brace, so that the server can put the time of sending in front.
std::vector<std::string> make_state_bodies(int count, int trackers) {
    Json names = Json::array();
    for (int t = 0; t < trackers; ++t)
        names.push_back("Spot " + std::to_string(t + 1));
    std::vector<std::string> bodies;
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
        const std::string line = sv::remote::encode_line(
            sv::remote::make_server_state_message(names, positions, colours, rises));
        bodies.push_back(line.substr(1));
    }
    return bodies;
}

// A state line stamped with the time it leaves (the canvas ignores the extra key).
std::string stamped(const std::string &body) {
    return "{\"sent_us\":" + std::to_string(now_us()) + "," + body;
}

constexpr double kServerWriteTimeout = 2.0;

// The bench's control server: answers the login on its own thread, reads (and drops) what
// the client sends, and floods on request, paced to a rate. Like a real server it gives a
// client kServerWriteTimeout seconds to take each write, then drops it.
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

    struct Flood {
        std::vector<std::string> bodies; // cycled
        double rate = 0;
        double seconds = 0;
        double error_at = 0; // seconds into the flood
    };
    // Starts a flood; an error line goes out `error_at` seconds into it, and when it ends a
    // tracker_list naming "__end__" follows.
    void flood(Flood flood) {
        std::lock_guard guard(_lock);
        _flood = std::move(flood);
        _flood_requested = true;
        _flood_done.store(false);
        _longest_send_us.store(0);
        _sent.store(0);
    }
    bool flood_done() const { return _flood_done.load(); }
    bool dropped() const { return _dropped.load(); }
    long long sent() const { return _sent.load(); }
    double flood_seconds() const { return _flood_elapsed.load(); }
    double longest_send_ms() const { return double(_longest_send_us.load()) / 1000.0; }
    long long error_sent_us() const { return _error_sent_us.load(); }

    quint16 port = 0;

private:
    // Writes all of `bytes`, waiting at most kServerWriteTimeout for the client to take them;
    // false (and the client dropped) when it does not.
    bool send_all(const std::string &bytes) {
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(kServerWriteTimeout));
        std::size_t offset = 0;
        bool ok = true;
        while (offset < bytes.size() && !_quit.load()) {
            const ssize_t n = ::send(_conn_fd, bytes.data() + offset, bytes.size() - offset,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                offset += std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                ok = false;
                break;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                ok = false;
                break;
            }
            pollfd watched{_conn_fd, POLLOUT, 0};
            ::poll(&watched, 1, int(std::min<long long>(left.count(), 50)));
        }
        const long long took =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        long long longest = _longest_send_us.load();
        while (took > longest && !_longest_send_us.compare_exchange_weak(longest, took)) {
        }
        if (!ok && !_dropped.exchange(true))
            ::shutdown(_conn_fd, SHUT_RDWR);
        return ok;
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
        ::fcntl(_conn_fd, F_SETFL, ::fcntl(_conn_fd, F_GETFL) | O_NONBLOCK);
        send_all(R"({"type":"hello","protocol_version":2,"app_version":"1.1.0"})"
                 "\n"
                 R"({"type":"ack","message":"hello"})"
                 "\n");
        send_all(stamped(make_state_bodies(1, 1).front()));
        while (!_quit.load() && !_dropped.load()) {
            drain();
            Flood flood;
            {
                std::lock_guard guard(_lock);
                if (_flood_requested) {
                    _flood_requested = false;
                    flood = std::move(_flood);
                }
            }
            if (flood.bodies.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            run_flood(flood);
        }
    }

    void run_flood(const Flood &flood) {
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(flood.seconds));
        const auto error_at = start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(flood.error_at));
        bool error_sent = false;
        long long sent = 0;
        while (!_quit.load() && !_dropped.load()) {
            const auto now = Clock::now();
            if (now >= end)
                break;
            if (!error_sent && now >= error_at) {
                error_sent = true;
                _error_sent_us.store(now_us());
                send_all(R"({"type":"error","message":"bench probe","code":"bench_probe"})"
                         "\n");
            }
            const auto due = static_cast<long long>(
                std::chrono::duration<double>(now - start).count() * flood.rate);
            // A few lines per write; a server that falls behind (the client reads slower)
            // keeps sending, it does not pile up what is due in its own memory.
            std::string batch;
            for (int n = 0; sent < due && n < 32; ++sent, ++n)
                batch += stamped(flood.bodies[std::size_t(sent) % flood.bodies.size()]);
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

    int _listen_fd = -1;
    int _conn_fd = -1;
    std::thread _thread;
    std::atomic<bool> _quit{false};
    std::mutex _lock;
    Flood _flood;
    bool _flood_requested = false;
    std::atomic<bool> _flood_done{false};
    std::atomic<bool> _dropped{false};
    std::atomic<long long> _sent{0};
    std::atomic<double> _flood_elapsed{0};
    std::atomic<long long> _longest_send_us{0};
    std::atomic<long long> _error_sent_us{0};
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

// What the GUI thread sees of a flood.
struct Seen {
    long long states = 0;
    long long fresh_after_us = 0; // states sent before this do not count in the age
    long long oldest_fresh_us = 0;
    long long first_fresh_at_us = 0; // when the first state sent after fresh_after_us came
    long long error_at_us = 0;
    bool ended = false;
};

} // namespace

int main(int argc, char **argv) {
    const sv::bench::MachineLoadReport machine;
    sv::bench::use_offscreen_software_quick();
    QGuiApplication app(argc, argv);
    const double rate = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10000.0;
    const double seconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 5.0;
    const int trackers = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
    const double gui_ms = argc > 4 ? std::max(0.0, std::atof(argv[4])) : 0.0;
    const double stall_s = argc > 5 ? std::max(0.0, std::atof(argv[5])) : 0.0;
    const int phase_ms = int(seconds * 1000);

    const std::vector<std::string> states = make_state_bodies(200, trackers);
    std::printf("session_flood: server_state at %.0f lines/s for %.1f s, %d trackers, %zu bytes "
                "per line, %.2f ms of extra GUI work per state, GUI stall %.1f s; the server "
                "drops a client that takes no write for %.1f s\n",
                rate, seconds, trackers, states.front().size() + 24, gui_ms, stall_s,
                kServerWriteTimeout);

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

    Seen seen;
    QObject::connect(
        &session, &sv::RemoteClientSession::server_state_received, [&](const QVariantMap &state) {
            ++seen.states;
            const long long sent = state.value(QStringLiteral("sent_us")).toLongLong();
            if (sent > seen.fresh_after_us) {
                const long long now = now_us();
                seen.oldest_fresh_us = std::max(seen.oldest_fresh_us, now - sent);
                if (seen.first_fresh_at_us == 0)
                    seen.first_fresh_at_us = now;
            }
            if (gui_ms > 0) {
                const auto until =
                    Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double, std::milli>(gui_ms));
                while (Clock::now() < until) {
                }
            }
        });
    QObject::connect(&session, &sv::RemoteClientSession::trackers_received,
                     [&](const QStringList &names) { seen.ended = names.contains("__end__"); });
    QObject::connect(&session, &sv::RemoteClientSession::error,
                     [&](const QString &, const QString &code) {
                         if (code == QLatin1String("bench_probe") && seen.error_at_us == 0)
                             seen.error_at_us = now_us();
                     });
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
    std::printf("idle (baseline):  peak RSS %7.1f MiB   longest GUI stall %7.1f ms\n", idle_peak,
                idle_stall);

    // --- 2. flood, and 3. flood with the GUI thread stalled ----------------------------------
    const auto flood = [&](const char *label, double stall) {
        seen = Seen{};
        memory.reset();
        stalls.reset();
        const double length = stall > 0 ? std::max(seconds, stall + 2.0) : seconds;
        const double error_at = stall > 0 ? 0.5 + stall / 2 : length / 2;
        long long stall_end_us = 0;
        server.flood({states, rate, length, error_at});
        if (stall > 0) {
            seen.fresh_after_us = std::numeric_limits<long long>::max(); // until the stall ends
            QTimer::singleShot(500, [&] {
                std::this_thread::sleep_for(std::chrono::duration<double>(stall));
                stall_end_us = now_us();
                seen.fresh_after_us = stall_end_us;
            });
        }
        QElapsedTimer timer;
        timer.start();
        const bool completed =
            run_until([&] { return seen.ended || (server.dropped() && !session.is_connected()); },
                      int(length * 1000) + 120000);
        const double wall = timer.nsecsElapsed() / 1e9;
        const double peak = memory.peak_mib();
        const double gui_stall = stalls.longest_ms();
        std::printf("%s peak RSS %7.1f MiB   longest GUI stall %7.1f ms   (%+.1f MiB, %.1fx the "
                    "stall)\n",
                    label, peak, gui_stall, peak - idle_peak,
                    idle_stall > 0 ? gui_stall / idle_stall : 0.0);
        std::printf(
            "  %lld lines sent in %.2f s (%.0f/s), %lld states reached the canvas; the last "
            "line handled %.2f s after the flood began\n",
            server.sent(), server.flood_seconds(),
            server.flood_seconds() > 0 ? server.sent() / server.flood_seconds() : 0.0, seen.states,
            wall);
        std::printf("  server's longest send %.1f ms%s\n", server.longest_send_ms(),
                    server.dropped() ? ": it timed out, and the server dropped the client" : "");
        if (seen.error_at_us != 0) {
            std::printf("  error sent %.1f s in reached the GUI thread %.1f ms later", error_at,
                        (seen.error_at_us - server.error_sent_us()) / 1000.0);
            if (stall_end_us != 0)
                std::printf(", %.1f ms after the stall ended",
                            (seen.error_at_us - stall_end_us) / 1000.0);
            std::printf("\n");
        } else {
            std::printf("  error sent %.1f s in never reached the GUI thread\n", error_at);
        }
        if (stall_end_us != 0) {
            if (seen.first_fresh_at_us != 0)
                std::printf("  first state sent after the stall shown %.1f ms after it ended\n",
                            (seen.first_fresh_at_us - stall_end_us) / 1000.0);
            else
                std::printf("  no state sent after the stall was shown\n");
        }
        std::printf("  oldest state shown%s: %.1f ms after it was sent\n",
                    stall_end_us != 0 ? " of those sent after the stall" : "",
                    seen.oldest_fresh_us / 1000.0);
        if (!completed)
            fail("the flood did not end");
        return !server.dropped();
    };
    if (flood("flood:           ", 0) && stall_s > 0)
        flood("flood, GUI stall:", stall_s);
    bridge->shutdown();
    session.disconnect();
    return 0;
}
