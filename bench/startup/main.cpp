// Timed driver: what the client executable costs to come up under an X server (Xvfb, started here
// on a free display), against the floor that Qt Quick itself sets, in the same run:
//   - time from the start of the process to its first painted frame (the first frame Qt Quick's
//     render loop reports; the same report for every process measured), and
//   - memory at rest, 3 s after that frame: resident set (RSS) and proportional set (PSS) from
//     /proc/<pid>/smaps_rollup.
// Three processes, each started `runs` times in two kinds of start, all in turns:
//   - a minimal Qt Quick window (1280x800, one text) on the software renderer: the baseline;
//   - the client as shipped (it decides its renderer itself);
//   - the client with the software renderer set by hand (QT_QUICK_BACKEND=software), which skips
//     that decision: what the client's own choice should cost when it lands on software.
// A first start gets a new, empty home and runtime directory each time (no QML cache, no renderer
// answer kept); a later start reuses one home per process (warmed by a discarded first run), as
// every start after the first does. No process ever contacts an update service. Prints medians,
// the ratio of each figure to the baseline's start of the same kind, and the client's own trace
// of its start (its "Start-up:" DEBUG line) from the run nearest its median. Memory is measured
// at rest after later starts. Skips with a message when no X server can be started.
// Pin the whole driver to one or two cores (taskset -c 0 / -c 0,1) to compare machines.
//
// Usage: bench_startup [runs per process [client executable]]   (default 7, the client of this
// build; another build's client, with its assets beside it, gives that build's figures)

#include "common/machine_load.h"
#include "support/xvfb.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int kIdleMs = 3000;
constexpr int kWaitMs = 30000;
// What Qt Quick's render loops write for each frame once qt.scenegraph.time.renderloop is on.
constexpr const char *kFramePainted = "Frame rendered with";

int run_minimal() {
    static int argc = 1;
    static char name[] = "bench_startup";
    static char *argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        Window {
            width: 1280; height: 800; visible: true; color: "#1d2127"
            Text { anchors.centerIn: parent; text: "Sorvanelle"; color: "white"; font.pixelSize: 32 }
        })");
    if (engine.rootObjects().isEmpty())
        return 1;
    return QGuiApplication::exec();
}

struct Run {
    bool ok = false;
    double first_frame_ms = 0;
    double rss_mb = 0;
    double pss_mb = 0;
    QString error;
    QByteArray trace; // the client's "Start-up:" line, when it wrote one
};

// The client's own account of where its start went (a DEBUG line, printed with -v).
QByteArray trace_of(const QByteArray &output) {
    const qsizetype at = output.indexOf("Start-up: first frame");
    if (at < 0)
        return {};
    const qsizetype end = output.indexOf('\n', at);
    return output.mid(at, end < 0 ? -1 : end - at);
}

// Rss and Pss of a running process, in MiB.
bool read_memory(qint64 pid, double &rss_mb, double &pss_mb) {
    QFile file(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool rss = false;
    bool pss = false;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 2)
            continue;
        if (words[0] == "Rss:") {
            rss_mb = words[1].toDouble() / 1024.0;
            rss = true;
        } else if (words[0] == "Pss:") {
            pss_mb = words[1].toDouble() / 1024.0;
            pss = true;
        }
    }
    return rss && pss;
}

struct Process {
    const char *label;
    QString program;
    QStringList arguments;
    bool software_by_hand = false;
    std::unique_ptr<QTemporaryDir> home;
    std::vector<Run> runs;       // later starts
    std::vector<Run> first_runs; // first starts
};

enum class Start { First, Later };

Run measure(const QString &display, Process &process, Start start) {
    Run run;
    // A first start's home goes with its run.
    QTemporaryDir first_home;
    const QString home = start == Start::First ? first_home.path() : process.home->path();
    QDir().mkpath(home + "/run");
    QFile::setPermissions(home + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = sv::test::x_display_environment(display);
    if (process.software_by_hand)
        env.insert("QT_QUICK_BACKEND", "software");
    env.insert("QT_LOGGING_RULES", "qt.scenegraph.time.renderloop=true");
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("TMPDIR", home);
    env.insert("SORVANELLE_AUTOMATIC_UPDATE_CHECKS", "0");
    env.remove("SUDO_USER");

    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.setWorkingDirectory(home);
    QElapsedTimer clock;
    clock.start();
    child.start(process.program, process.arguments);
    QByteArray output;
    while (clock.elapsed() < kWaitMs) {
        if (!child.waitForReadyRead(50) && child.state() == QProcess::NotRunning)
            break;
        output += child.readAll();
        if (output.contains(kFramePainted)) {
            run.first_frame_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
            break;
        }
    }
    if (run.first_frame_ms > 0) {
        // At rest: nothing is asked of the window; its output is drained so it never blocks (a
        // first start waits only for the client's trace, written right after its first frame).
        QElapsedTimer idle;
        idle.start();
        const int rest_ms = start == Start::Later ? kIdleMs : 1000;
        while (idle.elapsed() < rest_ms && child.state() == QProcess::Running) {
            child.waitForReadyRead(100);
            output += child.readAll();
            if (start == Start::First && !trace_of(output).isEmpty())
                break;
        }
        run.trace = trace_of(output);
        if (start == Start::First)
            run.ok = true;
        else if (!read_memory(child.processId(), run.rss_mb, run.pss_mb))
            run.error = QStringLiteral("no /proc/<pid>/smaps_rollup");
        else
            run.ok = true;
    } else {
        run.error = child.state() == QProcess::Running
                        ? QStringLiteral("no painted frame within %1 s").arg(kWaitMs / 1000)
                        : QStringLiteral("the process ended: %1")
                              .arg(QString::fromLocal8Bit(output.right(600)));
    }
    if (child.state() != QProcess::NotRunning) {
        child.terminate(); // the client's normal quit: its stop steps run
        if (!child.waitForFinished(5000)) {
            child.kill();
            child.waitForFinished(2000);
        }
    }
    return run;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Figures {
    double first_frame_ms = 0;
    double fastest_ms = 0;
    double rss_mb = 0;
    double pss_mb = 0;
    int ok = 0;
    QByteArray trace; // of the run nearest the median
};

Figures figures_of(const std::vector<Run> &runs) {
    std::vector<double> frames;
    std::vector<double> rss;
    std::vector<double> pss;
    for (const Run &run : runs) {
        if (!run.ok)
            continue;
        frames.push_back(run.first_frame_ms);
        rss.push_back(run.rss_mb);
        pss.push_back(run.pss_mb);
    }
    Figures figures;
    figures.ok = static_cast<int>(frames.size());
    if (frames.empty())
        return figures;
    figures.first_frame_ms = median(frames);
    figures.fastest_ms = *std::min_element(frames.begin(), frames.end());
    figures.rss_mb = median(rss);
    figures.pss_mb = median(pss);
    double nearest = 0;
    for (const Run &run : runs) {
        const double distance = std::abs(run.first_frame_ms - figures.first_frame_ms);
        if (run.ok && !run.trace.isEmpty() && (figures.trace.isEmpty() || distance < nearest)) {
            figures.trace = run.trace;
            nearest = distance;
        }
    }
    return figures;
}

int print_figures(const char *title, std::vector<Process> &processes,
                  std::vector<Run> Process::*runs, bool memory) {
    int failures = 0;
    const Figures baseline = figures_of(processes.front().*runs);
    std::printf("  %s\n", title);
    std::printf("  %-36s %9s %9s", "", "1st frame", "fastest");
    if (memory)
        std::printf(" %9s %9s", "RSS", "PSS");
    std::printf("\n");
    for (const Process &process : processes) {
        for (const Run &run : process.*runs) {
            if (!run.ok) {
                std::printf("  %-36s a run failed: %s\n", process.label, qPrintable(run.error));
                ++failures;
            }
        }
        const Figures figures = figures_of(process.*runs);
        if (figures.ok == 0)
            continue;
        std::printf("  %-36s %6.0f ms %6.0f ms", process.label, figures.first_frame_ms,
                    figures.fastest_ms);
        if (memory)
            std::printf(" %6.1f MB %6.1f MB", figures.rss_mb, figures.pss_mb);
        if (&process != &processes.front() && baseline.ok > 0) {
            std::printf("   (x%.2f", figures.first_frame_ms / baseline.first_frame_ms);
            if (memory)
                std::printf(", RSS x%.2f, PSS x%.2f", figures.rss_mb / baseline.rss_mb,
                            figures.pss_mb / baseline.pss_mb);
            std::printf(" baseline)");
        }
        std::printf("\n");
        if (!figures.trace.isEmpty())
            std::printf("  %-36s   %s\n", "", figures.trace.constData());
    }
    return failures;
}

int run_driver(int runs, const QString &client) {
    const sv::bench::MachineLoadReport machine;
    sv::test::Xvfb xvfb;
    if (xvfb.display.isEmpty()) {
        std::printf("bench_startup: skipped: no X server could be started: %s\n",
                    qPrintable(xvfb.problem));
        return 0;
    }
    std::vector<Process> processes;
    processes.push_back({"minimal Qt Quick window (baseline)",
                         QCoreApplication::applicationFilePath(),
                         {QStringLiteral("--minimal")},
                         true,
                         {},
                         {},
                         {}});
    processes.push_back(
        {"the client, its own choice", client, {QStringLiteral("-v")}, false, {}, {}, {}});
    processes.push_back(
        {"the client, software set by hand", client, {QStringLiteral("-v")}, true, {}, {}, {}});
    std::printf("startup: %s under Xvfb (%s), %d runs per process and kind of start, later "
                "starts after one discarded run, memory %d s after the first frame\n",
                qPrintable(client), qPrintable(xvfb.display), runs, kIdleMs / 1000);
    std::fflush(stdout);
    int failures = 0;
    for (Process &process : processes) {
        process.home = std::make_unique<QTemporaryDir>();
        const Run warm_up = measure(xvfb.display, process, Start::Later);
        if (!warm_up.ok) {
            std::printf("  %-36s failed: %s\n", process.label, qPrintable(warm_up.error));
            ++failures;
        }
    }
    for (int round = 0; round < runs; ++round) {
        for (Process &process : processes) {
            process.first_runs.push_back(measure(xvfb.display, process, Start::First));
            process.runs.push_back(measure(xvfb.display, process, Start::Later));
        }
    }
    failures += print_figures("first starts (new home: no QML cache, no renderer answer kept)",
                              processes, &Process::first_runs, false);
    failures += print_figures("later starts (the same home as the earlier runs)", processes,
                              &Process::runs, true);
    return failures == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && QByteArray(argv[1]) == "--minimal")
        return run_minimal();
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const QString client =
        argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(SV_CLIENT_EXECUTABLE);
    return run_driver(runs, client);
}
