// The whole start-up and stop sequence in this process: the real client window connects to a
// fake server, and quitting sends the relay's unsubscription before the connection closes,
// removes the session marker and releases the single-instance lock.

#include "app/startup.h"
#include "core/app_paths.h"
#include "core/log_config.h"
#include "support/fake_server.h"
#include "ui/qml_shell/client_connection_bridge.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLockFile>
#include <QProcessEnvironment>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

namespace {

int failures = 0;
int passes = 0;

void check(bool ok, const char *what) {
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
    ok ? ++passes : ++failures;
}

} // namespace

int main() {
    auto server = std::make_unique<sv::test::FakeServer>();
    std::optional<std::filesystem::path> marker;
    bool subscribed = false;
    bool icon_set = false;
    // Without a runtime directory of the session the client picks a private one for its own
    // socket; programs it starts (a browser for an update link) must not inherit that choice.
    qunsetenv("XDG_RUNTIME_DIR");
    const QStringList environment_before = QProcessEnvironment::systemEnvironment().toStringList();
    QStringList environment_running;

    sv::app::StartupOptions options;
    options.workspace.control_port = server->port();
    options.on_running = [&](sv::ui::ClientWorkspace &workspace) {
        marker = sv::internal::marker_path();
        environment_running = QProcessEnvironment::systemEnvironment().toStringList();
        icon_set = !QGuiApplication::windowIcon().availableSizes().isEmpty();
        auto *connection = workspace.connection_bridge();
        connection->setHost("127.0.0.1");
        connection->setPassword("pw");
        connection->setOperatorName("Ana");
        connection->connectToSystem();
        auto *poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, qApp, [&subscribed, &server] {
            if (server->received_types().contains("video_subscribe")) {
                subscribed = true;
                QCoreApplication::quit();
            }
        });
        poll->start(20);
        QTimer::singleShot(20000, qApp, [] { QCoreApplication::quit(); });
    };
    check(sv::app::run_client(options) == 0, "the run ends with exit status 0");

    check(environment_running == environment_before,
          "the start-up leaves the process environment as it was (no XDG_RUNTIME_DIR)");
    check(icon_set, "the application icon is set");
    check(subscribed, "the relay subscribed once the login was acknowledged");
    const auto messages = server->received_messages();
    check(!messages.empty() && messages.back().value("type", "") == "video_subscribe" &&
              messages.back().value("enabled", true) == false,
          "the last line at the server is the relay's unsubscription");
    check(marker && !std::filesystem::exists(*marker), "the session marker is gone");
    QLockFile lock(QString::fromStdString((sv::get_instance_lock_dir() / "client.lock").string()));
    check(lock.tryLock(0), "the single-instance lock is released");
    std::printf("%d passed, %d failed\n", passes, failures);
    return failures == 0 ? 0 : 1;
}
