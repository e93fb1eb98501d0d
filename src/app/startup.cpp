#include "startup.h"

#include "core/app_paths.h"
#include "core/asset_paths.h"
#include "core/log_config.h"
#include "core/logging.h"
#include "core/product_identity.h"
#include "core/single_instance.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/registry.h"

#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <QSocketNotifier>

#include <csignal>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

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
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_fds) != 0)
        return;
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

// Without XDG_RUNTIME_DIR Qt warns and improvises one each time it is asked (the application
// object asks once, the single-instance guard would ask again). The client chooses its private
// per-user runtime directory itself, before Qt exists, and tells Qt through the variable.
void choose_runtime_dir() {
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    try {
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(user_runtime_dir().string()));
    } catch (const std::filesystem::filesystem_error &) {
        // No private directory to be had: Qt improvises, with its warning.
    }
}

// Runs one stop step; a failure is logged and the next step still runs.
template <typename Step> void run_stop_step(const char *what, Step &&step) {
    try {
        step();
    } catch (...) {
        log::get("main")->error("{} failed: {}", what,
                                log::describe_failure(std::current_exception()));
    }
}

} // namespace

bool excepthook_installed() {
    return g_hook_installed;
}

int run_client(const StartupOptions &options) {
    choose_runtime_dir();
    // Qt sees none of the process's arguments: its own command-line options have no effect.
    static int qt_argc = 1;
    static char program_name[] = "sorvanelle-client";
    static char *qt_argv[] = {program_name, nullptr};
    QApplication app(qt_argc, qt_argv);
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

    const std::filesystem::path icon = program_assets_dir() / "sorvanelle_icon.png";
    QApplication::setWindowIcon(QIcon(QString::fromStdString(icon.string())));

    auto *guard = new SingleInstanceGuard(QStringLiteral("client"), &app);
    if (!guard->acquire_or_notify()) {
        // Another instance runs (it was asked to come to the front): a normal end. A lock file
        // that cannot be used at all is a failure; the guard has logged what is wrong.
        return guard->lock_problem().isEmpty() ? 0 : 1;
    }
    // Only the instance that holds the lock prunes old logs: a start that is turned away must
    // not delete the running instance's log.
    prune_session_logs();

    write_session_marker();
    ui::registry::setup();

    ui::ClientWorkspace workspace(&app, options.workspace);
    workspace.build_engine();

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
