// The client window's composition root: page model, main window, page rule, update-check
// schedule, activation and the stop order. Loads the real ClientWindow.qml offscreen.

#include "bridge_fixture.h"
#include "client_app/session.h"
#include "core/updates/update_manager.h"
#include "support/fake_server.h"
#include "ui/app_dir.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/typography.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using sv::test::FakeServer;
using sv::ui::ClientWorkspace;
using sv::ui::ClientWorkspaceBridge;

// Each test owns its workspace through a local pointer, so there is no cleanup slot. What outlives
// a test is the process environment, which init() resets, and the page document on disk, which the
// test that moves it puts back.
class TstClientWorkspace : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void page_names_data();
    void page_names();
    void main_window_loads_with_context();
    void missing_document_fails_start();
    void page_follows_connection();
    void update_check_schedule_data();
    void update_check_schedule();
    void raise_keeps_maximised_window();
    void shutdown_unsubscribes_before_closing();

private:
    // Builds the workspace without its engine, so a test can attach spies or check the windowless
    // state before calling build_engine(). Tests that never connect pass port 1 as a filler.
    std::unique_ptr<ClientWorkspace> make_workspace(int control_port) {
        ClientWorkspace::Settings settings;
        settings.control_port = control_port;
        // Ten minutes, far beyond any wait here, so reconnect attempts happen only when a test
        // fires them.
        settings.reconnect_interval_ms = 600000;
        return std::make_unique<ClientWorkspace>(qApp, settings);
    }
};

void TstClientWorkspace::initTestCase() {
    sv::ui::registry::setup();
}

// Runs before each data row as well. Environment variables last for the whole process, so without
// this the row "on without manifest" would inherit the address set by the rows before it.
void TstClientWorkspace::init() {
    qunsetenv("SORVANELLE_UPDATE_MANIFEST_URL");
    qunsetenv("SORVANELLE_AUTOMATIC_UPDATE_CHECKS");
}

void TstClientWorkspace::page_names_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("emissions");
    // Blanks are trimmed before storing; the result differs from the initial "login", hence one
    // signal.
    QTest::addRow("canvas with blanks") << " canvas "
                                        << "canvas" << 1;
    // An empty name falls back to "login", which is already the current page, so nothing is
    // emitted.
    QTest::addRow("empty") << ""
                           << "login" << 0;
    QTest::addRow("blank") << "  "
                           << "login" << 0;
    // The name is neither lower-cased nor checked against a list of known pages.
    QTest::addRow("case kept") << "Canvas"
                               << "Canvas" << 1;
    QTest::addRow("same page") << "login"
                               << "login" << 0;
}

void TstClientWorkspace::page_names() {
    QFETCH(QString, input);
    QFETCH(QString, stored);
    QFETCH(int, emissions);
    ClientWorkspaceBridge bridge;
    // The emission counts in the rows depend on this starting page.
    QCOMPARE(bridge.currentPage(), QString("login"));
    QCOMPARE(bridge.appName(), QString("Sorvanelle Client"));
    QCOMPARE(bridge.windowTitle(), QString("Sorvanelle Client"));
    QSignalSpy changed(&bridge, &ClientWorkspaceBridge::pageChanged);
    bridge.setCurrentPage(input);
    QCOMPARE(bridge.currentPage(), stored);
    QCOMPARE(changed.count(), emissions);
}

void TstClientWorkspace::main_window_loads_with_context() {
    auto workspace = make_workspace(1);
    QVERIFY(!workspace->window());
    workspace->raise_and_activate(); // no window yet: nothing happens
    QVERIFY(workspace->build_engine());
    auto *window = qobject_cast<QQuickWindow *>(workspace->window());
    QVERIFY(window);
    QCOMPARE(window->title(), QString("Sorvanelle Client"));
    QVERIFY(window->findChild<QObject *>("hostField"));
    QVERIFY(window->findChild<QObject *>("connectButton"));
}

void TstClientWorkspace::missing_document_fails_start() {
    const QString page =
        QString::fromStdString((sv::ui::pages_dir() / "ClientWindow.qml").string());
    // The real document is moved aside, so it must be back in place before any check can leave the
    // function.
    QVERIFY(QFile::rename(page, page + ".away"));
    auto workspace = make_workspace(1);
    // The outcome is only noted here and checked after the file is restored: a failing QVERIFY
    // returns at once and would leave the later tests without their page.
    bool failed = false;
    try {
        workspace->build_engine();
    } catch (const std::runtime_error &error) {
        failed = QString(error.what()) == "Failed to load ClientWindow.qml";
    }
    QVERIFY(QFile::rename(page + ".away", page));
    QVERIFY(failed);
}

void TstClientWorkspace::page_follows_connection() {
    FakeServer::Options options;
    options.ack_hello = false; // the test acknowledges the login itself
    auto server = std::make_unique<FakeServer>(options);
    auto workspace = make_workspace(server->port());
    workspace->build_engine();
    auto *page = workspace->bridge();
    auto *connection = workspace->connection_bridge();
    QCOMPARE(page->currentPage(), QString("login"));

    connection->setHost("127.0.0.1");
    connection->setOperatorName("Ana");
    connection->connectToSystem();
    // Once this request has arrived the client is connected and talking, so the page is being held
    // back by the missing acknowledgement alone.
    QTRY_VERIFY_WITH_TIMEOUT(server->received_types().contains("list_trackers"), 10000);
    // Gives a page change that comes too early time to show itself.
    QTest::qWait(100);
    QCOMPARE(page->currentPage(), QString("login")); // until the login is acknowledged
    server->send_message({{"type", "ack"}, {"message", "hello"}});
    QTRY_COMPARE_WITH_TIMEOUT(page->currentPage(), QString("canvas"), 10000);

    // Lost: retries keep the canvas page up.
    QSignalSpy changes(page, &ClientWorkspaceBridge::pageChanged);
    // Destroying the server drops the connection and leaves nothing listening on its port, so the
    // retries below fail.
    server.reset();
    QTRY_VERIFY_WITH_TIMEOUT(connection->reconnecting(), 10000);
    QCOMPARE(page->currentPage(), QString("canvas"));
    // The bound keeps the loop finite. If the bridge were still retrying after nine attempts, the
    // status check below would fail.
    for (int i = 0; i < 9 && connection->reconnecting(); ++i) {
        connection->attempt_reconnect_now();
        // The session connects in the background.
        QTRY_VERIFY_WITH_TIMEOUT(!connection->session()->is_connecting(), 10000);
        // The attempt that ends the retries may already have changed the page, so the canvas is
        // required only while retrying goes on.
        if (connection->reconnecting())
            QCOMPARE(page->currentPage(), QString("canvas"));
    }
    QCOMPARE(connection->statusText(), QString("Could not reconnect."));
    // The page leaves the canvas once the bridge has handled the outcome.
    QTRY_COMPARE_WITH_TIMEOUT(page->currentPage(), QString("login"), 10000);
}

// A check is expected only when both conditions hold: automatic checks are on and a manifest
// address is set.
void TstClientWorkspace::update_check_schedule_data() {
    QTest::addColumn<QByteArray>("automatic");
    QTest::addColumn<bool>("manifest");
    QTest::addColumn<bool>("checked");
    QTest::addRow("on with manifest") << QByteArray("1") << true << true;
    QTest::addRow("off with manifest") << QByteArray("0") << true << false;
    QTest::addRow("on without manifest") << QByteArray("1") << false << false;
}

void TstClientWorkspace::update_check_schedule() {
    QFETCH(QByteArray, automatic);
    QFETCH(bool, manifest);
    QFETCH(bool, checked);
    // Both variables are set before the workspace is created, so they are in place whenever it
    // reads them.
    qputenv("SORVANELLE_AUTOMATIC_UPDATE_CHECKS", automatic);
    if (manifest) // nothing listens there: the check fails at once, which is all we watch
        qputenv("SORVANELLE_UPDATE_MANIFEST_URL", "https://127.0.0.1:9/manifest.json");
    auto workspace = make_workspace(1);
    // Attached before build_engine(), so a check started during the build would be counted as
    // well.
    QSignalSpy state(workspace->update_manager(), &sv::UpdateManager::stateChanged);
    workspace->build_engine();
    // Stops 700 ms short of the 2200 ms mark, which leaves room for a slow machine.
    QTest::qWait(1500);
    QCOMPARE(state.count(), 0); // not before 2200 ms
    if (checked)
        QTRY_VERIFY_WITH_TIMEOUT(state.count() > 0, 10000);
    else {
        // Together with the first wait this makes 3000 ms, 800 ms past the moment at which a check
        // would have begun.
        QTest::qWait(1500);
        QCOMPARE(state.count(), 0);
    }
}

void TstClientWorkspace::raise_keeps_maximised_window() {
    auto workspace = make_workspace(1);
    workspace->build_engine();
    QWindow *window = workspace->window();
    // Raising has to show a hidden window, not merely bring a visible one to the front.
    window->hide();
    workspace->raise_and_activate();
    QVERIFY(window->isVisible());
    window->setWindowStates(Qt::WindowMaximized);
    workspace->raise_and_activate();
    QVERIFY(window->windowStates() & Qt::WindowMaximized);
    // Both states at once stand for a maximised window that was then minimised: raising must clear
    // the minimised bit and keep the other.
    window->setWindowStates(Qt::WindowMaximized | Qt::WindowMinimized);
    workspace->raise_and_activate();
    // The active bit is masked out because it depends on whether the platform gave the window
    // focus; the rest must match exactly.
    QCOMPARE(window->windowStates() & ~Qt::WindowActive, Qt::WindowStates(Qt::WindowMaximized));
}

void TstClientWorkspace::shutdown_unsubscribes_before_closing() {
    FakeServer server;
    auto workspace = make_workspace(server.port());
    workspace->build_engine();
    auto *connection = workspace->connection_bridge();
    connection->setHost("127.0.0.1");
    connection->setOperatorName("Ana");
    connection->connectToSystem();
    // Waits for the subscription made at login, so that the shutdown has something to withdraw.
    QTRY_VERIFY_WITH_TIMEOUT(server.received_types().contains("video_subscribe"), 10000);
    workspace->shutdown();
    QVERIFY(!connection->connected());
    // After the disconnect no further message can arrive, so the last one recorded is final.
    QTRY_VERIFY_WITH_TIMEOUT(!server.client_connected(), 10000);
    const auto messages = server.received_messages();
    const auto &last = messages.back();
    QCOMPARE(last.value("type", ""), std::string("video_subscribe"));
    // The type alone would also match the earlier subscription; the flag tells them apart, and its
    // default of true makes a missing field fail.
    QCOMPARE(last.value("enabled", true), false);
}

QTEST_MAIN(TstClientWorkspace)
#include "tst_client_workspace.moc"
