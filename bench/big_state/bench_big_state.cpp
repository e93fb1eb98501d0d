// Timed driver: how long one big server_state takes from the wire to the painted canvas page,
// beside the bare parse of the same line in the same run. The real client window (offscreen,
// software scene graph) shows the canvas page, logged in to the fake server over loopback, with
// the first tracker selected. For each tracker count it measures, as medians:
//  - parse (baseline): decode_line of the line alone;
//  - new list: a state naming trackers the list did not hold (every row is new);
//  - moved: a state in which only positions change (what a show sends many times a second);
//  - relabelled: a state in which every tracker's lock owner changes (every label changes).
// "To the page" runs from the line's send at the server to the first frame the window swaps
// after the client has handled the state (the bench asks for that frame, so a state that
// changes nothing visible still ends in one).
// A state that has not reached the page after the time limit ends the run with a message.
//
// Usage: bench_big_state [trackers ...] [--reps N] [--limit seconds]
//        (default 1000 10000 60000 --reps 5 --limit 120)

#include "client_app/session.h"
#include "common/machine_load.h"
#include "common/offscreen_quick.h"
#include "remote/protocol.h"
#include "support/canvas_window.h"
#include "support/event_loop_meter.h"
#include "support/fake_server.h"
#include "support/window_models.h"
#include "ui/qml_shell/client_canvas_bridge.h"

#include <QGuiApplication>
#include <QQuickWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using sv::remote::Json;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "bench_big_state: %s\n", what);
    std::exit(1);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Short names keep the 60 000-tracker line under the control line's 4 MiB bound.
std::string tracker_name(int set, int t) {
    return (set % 2 == 0 ? "T" : "S") + std::to_string(t + 1);
}

// A state of `trackers` trackers of name set `set`: positions follow `step`; every 16th
// tracker is held by another operator, whose name follows `owner`.
std::string state_line(int set, int trackers, int step, int owner) {
    Json names = Json::array();
    Json positions = Json::object();
    Json colours = Json::object();
    Json rises = Json::object();
    Json locks = Json::object();
    for (int t = 0; t < trackers; ++t) {
        const std::string name = tracker_name(set, t);
        names.push_back(name);
        positions[name] = Json::array(
            {((t * 7 + step * 13) % 1000) / 1000.0, ((t * 3 + step * 29) % 1000) / 1000.0});
        colours[name] = Json::array({(t * 40) % 256, 200, 90});
        rises[name] = t % 50;
        if (t % 16 == 15)
            locks[name] = owner % 2 == 0 ? "Bo" : "Cy";
    }
    return sv::remote::encode_line(
        sv::remote::make_server_state_message(names, positions, colours, rises, locks));
}

// Ends the process when a state has not reached the page in time: the GUI thread may be the one
// that is stuck, so the verdict comes from a thread of its own.
class Watchdog {
public:
    explicit Watchdog(double limit_s)
        : _limit(
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_s)))
        , _limit_s(limit_s) {
        _thread = std::thread([this] { run(); });
    }
    ~Watchdog() {
        {
            std::lock_guard guard(_lock);
            _quit = true;
        }
        _wake.notify_all();
        _thread.join();
    }
    void arm(std::string what) {
        std::lock_guard guard(_lock);
        _what = std::move(what);
        _deadline = Clock::now() + _limit;
        _armed = true;
    }
    void disarm() {
        std::lock_guard guard(_lock);
        _armed = false;
    }

private:
    void run() {
        std::unique_lock guard(_lock);
        while (!_quit) {
            if (_armed && Clock::now() >= _deadline) {
                std::printf("  %s: not on the page after %.0f s; the run ends here\n",
                            _what.c_str(), _limit_s);
                std::fflush(stdout);
                std::_Exit(2);
            }
            _wake.wait_for(guard, std::chrono::milliseconds(50));
        }
    }

    Clock::duration _limit;
    double _limit_s;
    std::mutex _lock;
    std::condition_variable _wake;
    std::thread _thread;
    bool _quit = false;
    bool _armed = false;
    std::string _what;
    Clock::time_point _deadline;
};

} // namespace

int main(int argc, char **argv) {
    const sv::bench::MachineLoadReport machine;
    sv::bench::use_offscreen_software_quick();
    QGuiApplication app(argc, argv);

    std::vector<int> counts;
    int reps = 5;
    double limit_s = 120.0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--limit" && i + 1 < argc)
            limit_s = std::max(1.0, std::atof(argv[++i]));
        else
            counts.push_back(std::max(1, std::atoi(argv[i])));
    }
    if (counts.empty())
        counts = {1000, 10000, 60000};

    sv::test::FakeServer server;
    sv::test::OperatorHost host(QStringLiteral("Bench"));
    sv::RemoteClientSession session;
    auto *bridge = new sv::ui::ClientCanvasBridge(&session, &host);
    sv::test::CanvasWindow client(&app, &host, bridge);
    if (client.window == nullptr)
        fail("cannot load ClientWindow.qml");
    QQuickWindow *window = client.window;
    window->resize(1280, 800);
    window->show();

    // Connected after the bridge: runs once the bridge (and the page through it) has handled
    // the state; then one frame is asked for and awaited.
    long long handled = 0;
    Clock::time_point handled_at;
    bool painted = false;
    QObject::connect(&session, &sv::RemoteClientSession::server_state_received, &app,
                     [&](const QVariantMap &) {
                         ++handled;
                         handled_at = Clock::now();
                         painted = false;
                         window->update();
                     });
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
        if (handled > 0)
            painted = true;
    });

    if (!session.connect_to_server(QStringLiteral("127.0.0.1"), server.port(), 2.0, QString(),
                                   QStringLiteral("Bench")))
        fail("cannot connect the session");
    if (!sv::test::run_until(
            [&] { return session.is_authenticated() && !bridge->trackerOptions().isEmpty(); },
            10000))
        fail("no server state");
    sv::test::run_until([] { return false; }, 300); // the first frames of the window

    Watchdog watchdog(limit_s);
    // One state to the page: milliseconds from the send to the frame after it was handled.
    const auto to_page = [&](const std::string &line, const std::string &what) {
        const long long before = handled;
        painted = false;
        watchdog.arm(what);
        const auto sent = Clock::now();
        server.send_line(QByteArray::fromStdString(line));
        if (!sv::test::run_until([&] { return handled > before && painted; },
                                 int(limit_s * 1000) + 1000))
            fail("a state did not reach the page");
        watchdog.disarm();
        const double ms = ms_between(sent, Clock::now());
        sv::test::run_until([] { return false; }, 20); // let the window settle
        return ms;
    };
    const auto parse_ms = [](const std::string &line) {
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            const auto parsed = sv::remote::decode_line(line);
            const auto end = Clock::now();
            if (!parsed)
                fail("a state line does not parse");
            times.push_back(ms_between(start, end));
        }
        return median(times);
    };

    std::printf("big_state: one server_state to the painted canvas page (offscreen, software "
                "renderer), medians of %d; a tracker in 16 locked by another operator, the first "
                "selected\n",
                reps);
    std::printf("%8s %10s %10s | %12s %12s %12s | %s\n", "trackers", "line KB", "parse ms",
                "new list ms", "moved ms", "relabel ms",
                "to the page / parse (new, moved, "
                "relabelled)");
    for (std::size_t c = 0; c < counts.size(); ++c) {
        const int n = counts[c];
        const int set = int(c);
        std::vector<std::string> moved_lines;
        for (int r = 0; r <= reps; ++r)
            moved_lines.push_back(state_line(set, n, r + 1, 0));
        const std::string first = state_line(set, n, 0, 0);
        if (first.size() > sv::remote::kMaxControlLineBytes)
            fail("a state line is over the control line bound");
        const double parse = parse_ms(first);
        const std::string label = std::to_string(n) + " trackers";

        const double fresh = to_page(first, label + ", new list");
        bridge->selectTrackerIndex(0);
        sv::test::run_until([] { return false; }, 50);

        std::vector<double> moved;
        for (int r = 0; r < reps; ++r)
            moved.push_back(to_page(moved_lines[std::size_t(r)], label + ", moved"));
        std::vector<double> relabelled;
        for (int r = 0; r < reps; ++r)
            relabelled.push_back(
                to_page(state_line(set, n, r + 100, r + 1), label + ", relabelled"));

        const double m = median(moved);
        const double l = median(relabelled);
        std::printf("%8d %10.0f %10.2f | %12.1f %12.1f %12.1f | %.1fx %.1fx %.1fx\n", n,
                    double(first.size()) / 1024.0, parse, fresh, m, l, fresh / parse, m / parse,
                    l / parse);
        std::fflush(stdout);
    }
    bridge->shutdown();
    session.disconnect();
    return 0;
}
