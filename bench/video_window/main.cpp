// Timed driver: what the real client window costs to show relayed video under an X server (Xvfb,
// started here on a free display), for each scene-graph backend: the CPU the client process uses
// (share of one core, and per painted picture) and how many distinct pictures it paints per
// second, at 1280x720 @ 30 and @ 60 fps and 3840x2160 @ 30 fps.
//
// Each figure comes from a client process of its own (a backend is chosen once per process):
// the window as the client builds it (its start-up backend choice, the workspace, the login page
// and the canvas page), logged in to a fake control server inside that process, while this
// process sends it the video over loopback at a steady pace. Baseline, in the same run: the
// backend the client used before it chose one, hardware-style OpenGL forced (QSG_RHI_BACKEND),
// which on Xvfb is Mesa's llvmpipe. Skips with a message when no X server can be started.
//
// Usage: bench_video_window [measured seconds per figure]   (default 6)

#include "app/scene_backend.h"
#include "client_app/video_receiver.h"
#include "common/machine_load.h"
#include "support/fake_server.h"
#include "support/video_sender.h"
#include "support/window_helpers.h"
#include "support/xvfb.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/typography.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTimer>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kWarmUpMs = 2000;
// The client runs on this many cores (where the machine has more), as on the operator's desk.
constexpr int kClientCores = 4;
constexpr int kWaitMs = 20000;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// --- The client process -------------------------------------------------------------------------

// Counts the pictures the window paints: a frame that reached the video item is synchronised into
// the scene graph at the next frame, and shown when that frame is swapped. Frames folded into one
// paint count once.
struct PaintCounter {
    std::atomic<bool> pending{false};
    std::atomic<bool> synced{false};
    std::atomic<int> shown{0};
    std::atomic<int> delivered{0};
};

// Keeps this process (and the threads it starts) on its first kClientCores allowed cores.
void pin_to_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < kClientCores; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    ::sched_setaffinity(0, sizeof chosen, &chosen);
}

int run_window(int measure_ms) {
    pin_to_cores();
    static int argc = 1;
    static char name[] = "bench_video_window";
    static char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const sv::app::SceneBackendChoice choice = sv::app::choose_scene_backend();
    sv::ui::registry::setup();
    sv::test::FakeServer server;
    sv::ui::ClientWorkspace::Settings settings;
    settings.control_port = server.port();
    settings.update_check_delay = std::chrono::hours(24);
    sv::ui::ClientWorkspace workspace(&app, settings);
    workspace.build_engine();
    auto *window = qobject_cast<QQuickWindow *>(workspace.window());
    if (window == nullptr) {
        std::printf("error no window\n");
        return 1;
    }
    // The figures are for the window's own size, whatever room the offscreen screen has.
    window->resize(1280, 800);
    window->show();
    const auto fail = [](const char *what) {
        std::printf("error %s\n", what);
        std::fflush(stdout);
        return 1;
    };
    QElapsedTimer waited;
    waited.start();
    while (!window->isExposed() && waited.elapsed() < kWaitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    sv::test::type_into(window, sv::test::find_item(window, "hostField"), "127.0.0.1");
    sv::test::type_into(window, sv::test::find_item(window, "operatorField"), "Bench");
    sv::test::click(window, sv::test::find_item(window, "connectButton"));
    sv::UdpVideoReceiver *receiver = nullptr;
    while (receiver == nullptr && waited.elapsed() < kWaitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        for (auto *candidate : workspace.canvas_bridge()->findChildren<sv::UdpVideoReceiver *>())
            if (candidate->is_running())
                receiver = candidate;
    }
    if (receiver == nullptr)
        return fail("no video relay");

    PaintCounter counter;
    // After the bridge's own (queued) connection: the item holds the frame when this runs.
    QObject::connect(
        receiver, &sv::UdpVideoReceiver::frame_available, &app,
        [&counter](const QImage &) {
            counter.pending.store(true);
            ++counter.delivered;
        },
        Qt::QueuedConnection);
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window,
        [&counter] {
            if (counter.pending.exchange(false))
                counter.synced.store(true);
        },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&counter] {
            if (counter.synced.exchange(false))
                ++counter.shown;
        },
        Qt::DirectConnection);

    std::printf("port %d\n", receiver->local_port());
    std::fflush(stdout);
    while (counter.delivered.load() == 0 && waited.elapsed() < 2 * kWaitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (counter.delivered.load() == 0)
        return fail("no frame arrived");

    double cpu_start = 0;
    int shown_start = 0;
    int delivered_start = 0;
    QElapsedTimer wall;
    QTimer::singleShot(kWarmUpMs, &app, [&] {
        cpu_start = cpu_seconds();
        shown_start = counter.shown.load();
        delivered_start = counter.delivered.load();
        wall.start();
        QTimer::singleShot(measure_ms, &app, [&] {
            const double cpu = cpu_seconds() - cpu_start;
            const double seconds = wall.nsecsElapsed() / 1e9;
            const QString api =
                window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software
                    ? QStringLiteral("software")
                    : QStringLiteral("opengl");
            std::printf("result %s %.4f %.4f %d %d %s\n", qPrintable(api), cpu, seconds,
                        counter.shown.load() - shown_start,
                        counter.delivered.load() - delivered_start,
                        qPrintable(QString(choice.renderer).replace(' ', '_')));
            std::fflush(stdout);
            QCoreApplication::quit();
        });
    });
    QApplication::exec();
    workspace.shutdown();
    return 0;
}

// --- The driving process ------------------------------------------------------------------------

struct Figure {
    bool ok = false;
    QString api;
    QString renderer;
    double cpu = 0;
    double seconds = 0;
    int shown = 0;
    int delivered = 0;
    QString error;
};

// Sends the frames round and round at `fps`, each spread over the first 60 % of its interval so
// that a 4K frame's datagrams do not overrun the receiver's socket buffer.
void send_paced(quint16 port, const std::vector<QList<QByteArray>> &frames, int fps,
                const std::atomic<bool> &stop) {
    sv::test::VideoSender sender(port);
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    const auto start = Clock::now();
    constexpr int kBurst = 16;
    for (std::size_t n = 0; !stop.load(); ++n) {
        const QList<QByteArray> &datagrams = frames[n % frames.size()];
        const auto begin = start + interval * n;
        const qsizetype bursts = (datagrams.size() + kBurst - 1) / kBurst;
        for (qsizetype b = 0; b < bursts && !stop.load(); ++b) {
            std::this_thread::sleep_until(begin + interval * 6 / 10 * b / bursts);
            for (qsizetype i = b * kBurst; i < std::min(datagrams.size(), (b + 1) * kBurst); ++i)
                sender.send_datagram(datagrams[i]);
        }
        std::this_thread::sleep_until(begin + interval);
    }
}

Figure measure(const QString &display, bool force_opengl, const std::vector<QByteArray> &jpegs,
               int fps, int measure_ms) {
    Figure figure;
    QProcess child;
    QProcessEnvironment env = sv::test::x_display_environment(display);
    if (force_opengl)
        env.insert("QSG_RHI_BACKEND", "opengl");
    // The client's per-user files go to a scratch home.
    QTemporaryDir home;
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_CACHE_HOME", home.path() + "/cache");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {"--window", QString::number(measure_ms)});

    std::vector<QList<QByteArray>> sliced;
    quint32 id = 1;
    for (int round = 0; round < 4; ++round)
        for (const QByteArray &jpeg : jpegs)
            sliced.push_back(sv::test::VideoSender::slice_frame(id++, jpeg));

    std::atomic<bool> stop{false};
    std::thread sender;
    QElapsedTimer timer;
    timer.start();
    QByteArray pending;
    const int limit = 4 * kWaitMs + measure_ms + kWarmUpMs;
    while (timer.elapsed() < limit) {
        if (!child.waitForReadyRead(100) && child.state() == QProcess::NotRunning)
            break;
        pending += child.readAllStandardOutput();
        qsizetype end = -1;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            const QList<QByteArray> words = line.split(' ');
            if (words.value(0) == "port" && !sender.joinable()) {
                const auto port = static_cast<quint16>(words.value(1).toInt());
                sender = std::thread([&, port] { send_paced(port, sliced, fps, stop); });
            } else if (words.value(0) == "result" && words.size() >= 6) {
                figure.ok = true;
                figure.api = QString::fromLatin1(words[1]);
                figure.cpu = words[2].toDouble();
                figure.seconds = words[3].toDouble();
                figure.shown = words[4].toInt();
                figure.delivered = words[5].toInt();
                figure.renderer = QString::fromLatin1(words.value(6)).replace('_', ' ');
            } else if (words.value(0) == "error") {
                figure.error = QString::fromLatin1(line.mid(6));
            }
        }
        if (figure.ok || !figure.error.isEmpty())
            break;
    }
    stop.store(true);
    if (sender.joinable())
        sender.join();
    if (!child.waitForFinished(10000)) {
        child.kill();
        child.waitForFinished(2000);
    }
    if (!figure.ok && figure.error.isEmpty())
        figure.error = QStringLiteral("the client window gave no figure");
    return figure;
}

void print(const char *label, const Figure &figure, int fps, const Figure *baseline) {
    if (!figure.ok) {
        std::printf("  %-30s failed: %s\n", label, qPrintable(figure.error));
        return;
    }
    const double core = 100.0 * figure.cpu / figure.seconds;
    const double pictures = figure.shown / figure.seconds;
    const double per_picture = figure.shown > 0 ? 1000.0 * figure.cpu / figure.shown : 0.0;
    std::printf("  %-30s %-8s %5.1f %% of a core  %6.2f ms CPU/picture  %5.1f of %d "
                "pictures/s painted",
                label, qPrintable(figure.api), core, per_picture, pictures, fps);
    if (baseline != nullptr && baseline->ok && baseline->cpu > 0)
        std::printf("  (CPU %.2fx baseline)",
                    (figure.cpu / figure.seconds) / (baseline->cpu / baseline->seconds));
    std::printf("\n");
}

int run_driver(int measure_ms) {
    const sv::bench::MachineLoadReport machine;
    sv::test::Xvfb xvfb;
    if (xvfb.display.isEmpty()) {
        std::printf("bench_video_window: skipped: no X server could be started: %s\n",
                    qPrintable(xvfb.problem));
        return 0;
    }
    struct Case {
        QSize size;
        int fps;
        const char *goal;
    };
    const Case cases[] = {
        {QSize(1280, 720), 30, "goal: CPU <= 1/3 of baseline"},
        {QSize(1280, 720), 60, "goal: >= 58 pictures/s"},
        {QSize(3840, 2160), 30, "goal: >= 29 pictures/s"},
    };
    std::printf("video_window: the client window under Xvfb (%s), %d s measured per figure after "
                "%d s warm-up, the client on %d of %d cores\n",
                qPrintable(xvfb.display), measure_ms / 1000, kWarmUpMs / 1000,
                std::min(kClientCores, int(std::thread::hardware_concurrency())),
                int(std::thread::hardware_concurrency()));
    int failures = 0;
    for (const Case &c : cases) {
        std::vector<QByteArray> jpegs;
        for (int i = 0; i < 8; ++i)
            jpegs.push_back(sv::test::VideoSender::make_scene_jpeg(c.size, i, 80));
        qint64 bytes = 0;
        for (const QByteArray &jpeg : jpegs)
            bytes += jpeg.size();
        std::printf("%dx%d @ %d fps, %lld KiB per frame (%s):\n", c.size.width(), c.size.height(),
                    c.fps, static_cast<long long>(bytes / qint64(jpegs.size()) / 1024), c.goal);
        const Figure old_choice = measure(xvfb.display, true, jpegs, c.fps, measure_ms);
        print("OpenGL forced (baseline)", old_choice, c.fps, nullptr);
        const Figure new_choice = measure(xvfb.display, false, jpegs, c.fps, measure_ms);
        print("the client's own choice", new_choice, c.fps, &old_choice);
        failures += old_choice.ok ? 0 : 1;
        failures += new_choice.ok ? 0 : 1;
        if (new_choice.ok && !new_choice.renderer.isEmpty())
            std::printf("  (OpenGL renderer: %s)\n", qPrintable(new_choice.renderer));
    }
    return failures == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 2 && QByteArray(argv[1]) == "--window")
        return run_window(std::max(1000, std::atoi(argv[2])));
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
    return run_driver(seconds * 1000);
}
