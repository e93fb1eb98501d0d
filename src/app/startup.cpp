#include "startup.h"

#include "core/app_paths.h"
#include "core/asset_paths.h"
#include "core/atomic_io.h"
#include "core/log_config.h"
#include "core/logging.h"
#include "core/platform/sockets.h"
#include "core/product_identity.h"
#include "core/single_instance.h"
#include "scene_backend.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/typography.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QMessageBox>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace sv::app {

namespace {

bool g_hook_installed = false;
int g_signal_fds[2] = {-1, -1};

void on_quit_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signal_fds[0], &byte, 1);
}

// SIGINT and SIGTERM (Ctrl-C, logout, `kill`) end the run through the normal quit path, so the
// stop steps still run and the session marker is removed.
void quit_on_signals(QApplication &app) {
    platform::UniqueFd writing;
    platform::UniqueFd reading;
    if (!platform::open_socket_pair(AF_UNIX, SOCK_STREAM, writing, reading).ok())
        return;
    // Both ends stay open for the whole run: the signal handler may write at any time.
    g_signal_fds[0] = writing.release();
    g_signal_fds[1] = reading.release();
    auto *notifier = new QSocketNotifier(g_signal_fds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(g_signal_fds[1], &byte, 1);
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// While the application object is made, Qt looks into the session's runtime directory (its
// sandbox test) and, without XDG_RUNTIME_DIR, warns and improvises a directory of its own. The
// client's private runtime directory is named to Qt for that moment only: the variable is taken
// back right after, so programs the client starts (a browser for an update link) get the
// session's environment as it was. The single-instance guard finds the directory itself.
class RuntimeDirForQtStart {
public:
    RuntimeDirForQtStart() {
        if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
            return;
        try {
            const std::filesystem::path dir = user_runtime_dir();
            _was_set = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
            qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir.native()));
            _named = true;
        } catch (const std::filesystem::filesystem_error &) {
            // No private directory to be had: Qt improvises, with its warning.
        }
    }
    RuntimeDirForQtStart(const RuntimeDirForQtStart &) = delete;
    RuntimeDirForQtStart &operator=(const RuntimeDirForQtStart &) = delete;
    ~RuntimeDirForQtStart() { take_back(); }

    void take_back() {
        if (!_named)
            return;
        _named = false;
        if (_was_set)
            qputenv("XDG_RUNTIME_DIR", QByteArray());
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }

private:
    bool _named = false;
    bool _was_set = false;
};

// Qt keeps the compiled QML pages under its cache location, which it spells from HOME (or
// XDG_CACHE_HOME) as UTF-8 text: under a name that is not UTF-8 it would write beside the user's
// directory. The cache then goes to the client's private temporary directory, named to Qt through
// QML_DISK_CACHE_PATH, which Qt reads once, at the first page it loads; the variable is taken back
// once the pages are loaded, so no program the client starts inherits it.
class QmlCacheForQt {
public:
    QmlCacheForQt() {
        if (qEnvironmentVariableIsSet("QML_DISK_CACHE_PATH"))
            return;
        const std::filesystem::path wanted =
            native_location(QStandardPaths::writableLocation(QStandardPaths::CacheLocation),
                            {"XDG_CACHE_HOME", "HOME"}) /
            "qmlcache";
        if (qt_can_name(wanted))
            return;
        try {
            const std::filesystem::path dir = internal::fallback_dir(
                wanted, {"qmlcache"}, "its name is not UTF-8, which Qt cannot write to");
            qputenv("QML_DISK_CACHE_PATH", QByteArray::fromStdString(dir.native()));
            _named = true;
        } catch (const std::filesystem::filesystem_error &) {
            // No private directory to be had (the data directory has none either, so the start
            // has failed before this point).
        }
    }
    QmlCacheForQt(const QmlCacheForQt &) = delete;
    QmlCacheForQt &operator=(const QmlCacheForQt &) = delete;
    ~QmlCacheForQt() { take_back(); }

    void take_back() {
        if (_named)
            qunsetenv("QML_DISK_CACHE_PATH");
        _named = false;
    }

private:
    bool _named = false;
};

// Temporaries that a killed write left behind in the directories the client writes (the update
// state, the user's fixture files), once they are older than any save takes: a younger one may
// belong to a save in flight of another program that writes the fixture folder. Only the instance
// that holds the lock clears them.
void remove_stale_temporaries_of_user(const log::Logger &logger) {
    for (auto dir_of : {&get_runtime_state_dir, &get_user_fixtures_dir}) {
        try {
            const std::filesystem::path dir = dir_of();
            if (const int removed = remove_stale_temporaries(dir); removed > 0)
                logger->info("Removed {} stale temporary file(s) in {}", removed,
                             log::escaped(dir.native()));
        } catch (const std::filesystem::filesystem_error &) {
            // No such directory to be had: nothing of ours can be in it.
        }
    }
}

// Where the start's time goes: the moment each step ended, told in one DEBUG line once the main
// window has painted its first frame.
class StartupTrace {
public:
    using Clock = std::chrono::steady_clock;

    StartupTrace()
        : _begin(Clock::now()) {}
    void mark(const char *step) { _steps.emplace_back(step, Clock::now()); }

    std::string text() const {
        std::string steps;
        Clock::time_point from = _begin;
        for (const auto &[step, at] : _steps) {
            steps += (steps.empty() ? "" : ", ") + std::string(step) + ' ' +
                     std::to_string(milliseconds(at - from));
            from = at;
        }
        return "Start-up: first frame " + std::to_string(milliseconds(from - _begin)) +
               " ms after the start of the client's own code (" + steps + ", in ms)";
    }

private:
    static long long milliseconds(Clock::duration duration) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    }

    Clock::time_point _begin;
    std::vector<std::pair<const char *, Clock::time_point>> _steps;
};

// A probe asked in the background: its answer is for the next start (this one keeps its
// renderer), so what it found is logged, and a failure as a warning.
void report_background_probe(const BackgroundRendererProbe &probe, const log::Logger &logger) {
    const RendererAnswer &answer = *probe.answer();
    if (answer.kind == RendererAnswer::Kind::Failed) {
        logger->warn("Qt Quick scene graph: the OpenGL probe failed: {}",
                     log::escaped(answer.problem));
        if (!answer.helper_errors.isEmpty())
            logger->debug("The OpenGL probe wrote: {}",
                          log::escaped(answer.helper_errors.toStdString()));
        return;
    }
    const QString found = answer.kind == RendererAnswer::Kind::NoOpenGL
                              ? QStringLiteral("no OpenGL")
                              : QString::fromLatin1(answer.renderer);
    if (probe.kept())
        logger->info("Qt Quick scene graph: the OpenGL probe found {}; the next start uses it",
                     log::escaped(found));
    else
        logger->warn("Qt Quick scene graph: the OpenGL probe found {}, which cannot be kept: {}",
                     log::escaped(found), log::escaped(probe.not_kept_reason()));
}

// Runs one stop step; a failure is logged and the next step still runs.
template <typename Step> void run_stop_step(const char *what, Step &&step) {
    try {
        step();
    } catch (...) {
        log::get("main")->error("{} failed: {}", what, log::describe_failure().message);
    }
}

} // namespace

QString unanswered_instance_message(const QString &problem) {
    return QStringLiteral("%1 is already running but did not answer, so its window could not be "
                          "brought to the front.\n\nSingle-instance activation notify failed: %2")
        .arg(QString::fromUtf8(CLIENT_PUBLIC_NAME.data(), CLIENT_PUBLIC_NAME.size()), problem);
}

bool show_unanswered_message(const QString &text) {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal") ||
        QGuiApplication::primaryScreen() == nullptr)
        return false;
    QMessageBox box(QMessageBox::Warning,
                    QString::fromUtf8(CLIENT_PUBLIC_NAME.data(), CLIENT_PUBLIC_NAME.size()), text,
                    QMessageBox::Ok);
    box.exec();
    return true;
}

bool excepthook_installed() {
    return g_hook_installed;
}

int run_client(const StartupOptions &options) {
    // Qt sees none of the process's arguments: its own command-line options have no effect.
    static int qt_argc = 1;
    static char program_name[] = "sorvanelle-client";
    static char *qt_argv[] = {program_name, nullptr};
    StartupTrace trace;
    RuntimeDirForQtStart runtime_dir;
    QApplication app(qt_argc, qt_argv);
    runtime_dir.take_back();
    trace.mark("application object");
    QApplication::setApplicationName(
        QString::fromUtf8(CLIENT_PUBLIC_NAME.data(), CLIENT_PUBLIC_NAME.size()));
    QApplication::setOrganizationName(QString::fromUtf8(APP_NAME.data(), APP_NAME.size()));
    QLocale::setDefault(QLocale(QLocale::English));
    quit_on_signals(app);

    setup_logging(options.verbose);
    install_excepthook();
    g_hook_installed = true;
    const log::Logger logger = log::get("main");
    logger->info("Sorvanelle client starting");
    trace.mark("logging");

    const std::filesystem::path icon = program_assets_dir() / "sorvanelle_icon.png";
    QApplication::setWindowIcon(QIcon(qt_path(icon)));

    auto *guard = new SingleInstanceGuard(QStringLiteral("client"), &app);
    if (!guard->acquire_or_notify()) {
        // Another instance runs and was asked to come to the front: a normal end. A lock file
        // that cannot be used at all, or a running instance that could not be asked, is a
        // failure; the guard has logged what is wrong (on stderr too). Someone who started the
        // client from a menu sees neither: a running client that did not answer is also told
        // on the screen, since its window will not come to the front.
        if (!guard->activation_problem().isEmpty()) {
            const QString text = unanswered_instance_message(guard->activation_problem());
            if (options.tell_unanswered)
                options.tell_unanswered(text);
            else
                show_unanswered_message(text);
        }
        return guard->lock_problem().isEmpty() && guard->activation_problem().isEmpty() ? 0 : 1;
    }
    // Only the instance that holds the lock prunes old logs and clears temporaries: a start that
    // is turned away must not delete the running instance's log or its write in progress.
    trace.mark("single-instance lock");
    prune_session_logs();
    remove_stale_temporaries_of_user(logger);

    write_session_marker();
    trace.mark("session marker");
    ui::registry::setup();
    trace.mark("fonts");

    // Before any Quick window: the update center's host makes its window with the workspace.
    // The start never waits for the renderer probe: an answer kept for this display and driver,
    // or else the software renderer while the probe is asked in the background.
    QString cache_problem;
    const RendererAnswerCache renderer_cache(RendererAnswerCache::default_file(&cache_problem),
                                             RendererProbe::default_helper());
    if (!cache_problem.isEmpty()) {
        logger->warn("Cannot keep the renderer answer in {}; {}", log::escaped(cache_problem),
                     renderer_cache.file().empty()
                         ? std::string("it is not kept")
                         : "it is kept in " + log::escaped(renderer_cache.file().native()) +
                               " until the session ends");
    }
    const SceneBackendChoice scene_backend = user_chose_scene_backend()
                                                 ? choose_scene_backend(nullptr)
                                                 : choose_scene_backend(renderer_cache);
    if (scene_backend.probe_failed) {
        logger->warn("Qt Quick scene graph: {}", log::escaped(scene_backend.reason));
        if (!scene_backend.helper_errors.isEmpty())
            logger->debug("The OpenGL probe wrote: {}",
                          log::escaped(scene_backend.helper_errors.toStdString()));
    } else {
        logger->info("Qt Quick scene graph: {}", log::escaped(scene_backend.reason));
    }
    trace.mark("scene graph choice");

    QmlCacheForQt qml_cache;
    ui::ClientWorkspace workspace(&app, options.workspace);
    trace.mark("workspace");
    workspace.build_engine();
    qml_cache.take_back();
    trace.mark("main window");

    // Once the first frame is painted: the trace, and the probe whose answer this start lacked,
    // which then competes with nothing the user waits for.
    std::optional<BackgroundRendererProbe> background_probe;
    if (scene_backend.answer_unknown) {
        background_probe.emplace(RendererProbe::Settings{}, renderer_cache);
        QObject::connect(
            &*background_probe, &BackgroundRendererProbe::finished, &app,
            [&background_probe, logger] { report_background_probe(*background_probe, logger); });
    }
    if (auto *main_window = qobject_cast<QQuickWindow *>(workspace.window())) {
        auto first_frame = std::make_shared<QMetaObject::Connection>();
        *first_frame = QObject::connect(
            main_window, &QQuickWindow::frameSwapped, &app,
            [first_frame, &trace, &background_probe, logger] {
                if (!*first_frame)
                    return;
                QObject::disconnect(*first_frame);
                *first_frame = {};
                trace.mark("first frame");
                logger->debug("{}", trace.text());
                if (background_probe)
                    background_probe->start();
            },
            Qt::QueuedConnection);
    }

    QObject::connect(guard, &SingleInstanceGuard::activationRequested, &workspace,
                     &ui::ClientWorkspace::raise_and_activate);
    // The three stop steps, in this order; each one runs even when an earlier one failed, so the
    // lock is always released last.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &workspace, [&workspace] {
        run_stop_step("Workspace shutdown", [&workspace] { workspace.shutdown(); });
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [] {
        run_stop_step("Removing the session marker", [] { remove_session_marker(); });
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, guard, [guard] {
        run_stop_step("Releasing the single-instance lock", [guard] { guard->release(); });
    });
    if (options.on_running)
        options.on_running(workspace);
    QApplication::exec();
    return 0;
}

} // namespace sv::app
