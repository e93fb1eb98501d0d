// The client window's composition root: page model, main window, page rule, update-check
// schedule, activation and the stop order. Loads the real ClientWindow.qml offscreen.

#include "client_app/session.h"
#include "core/updates/update_manager.h"
#include "support/desk_fixture.h"
#include "ui/app_dir.h"
#include "ui/qml_shell/reconnect_rules.h"
#include "ui/qml_shell/typography.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using sv::test::Desk;
using sv::test::FakeServer;
using sv::ui::ClientWorkspace;
using sv::ui::ClientWorkspaceBridge;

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
    void connection_bridge_handles_a_change_first();
};

void TstClientWorkspace::initTestCase() {
    sv::ui::registry::setup();
}

void TstClientWorkspace::init() {
    qunsetenv("SORVANELLE_UPDATE_MANIFEST_URL");
    qunsetenv("SORVANELLE_AUTOMATIC_UPDATE_CHECKS");
}

void TstClientWorkspace::page_names_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("emissions");
    QTest::addRow("canvas with blanks") << " canvas "
                                        << "canvas" << 1;
    QTest::addRow("empty") << ""
                           << "login" << 0;
    QTest::addRow("blank") << "  "
                           << "login" << 0;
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
    QCOMPARE(bridge.currentPage(), QString("login"));
    QCOMPARE(bridge.appName(), QString("Sorvanelle Client"));
    QCOMPARE(bridge.windowTitle(), QString("Sorvanelle Client"));
    QSignalSpy changed(&bridge, &ClientWorkspaceBridge::pageChanged);
    bridge.setCurrentPage(input);
    QCOMPARE(bridge.currentPage(), stored);
    QCOMPARE(changed.count(), emissions);
}

void TstClientWorkspace::main_window_loads_with_context() {
    Desk desk;
    QVERIFY(!desk.workspace->window());
    desk.workspace->raise_and_activate(); // no window yet: nothing happens
    QVERIFY(desk.load());
    QQuickWindow *window = desk.window;
    QCOMPARE(window->title(), QString("Sorvanelle Client"));
    QVERIFY(window->findChild<QObject *>("hostField"));
    QVERIFY(window->findChild<QObject *>("connectButton"));
}

void TstClientWorkspace::missing_document_fails_start() {
    const QString page =
        QString::fromStdString((sv::ui::pages_dir() / "ClientWindow.qml").string());
    QVERIFY(QFile::rename(page, page + ".away"));
    Desk desk;
    bool failed = false;
    try {
        desk.workspace->build_engine();
    } catch (const std::runtime_error &error) {
        failed = QString(error.what()) == "Failed to load ClientWindow.qml";
    }
    QVERIFY(QFile::rename(page + ".away", page));
    QVERIFY(failed);
}

void TstClientWorkspace::page_follows_connection() {
    FakeServer::Options options;
    options.ack_hello = false; // the test acknowledges the login itself
    Desk desk(options);
    QVERIFY(desk.load());
    auto *page = desk.workspace->bridge();
    auto *connection = desk.connection();
    QCOMPARE(page->currentPage(), QString("login"));

    desk.connect_as("Ana");
    QTRY_VERIFY_WITH_TIMEOUT(desk.server->received_types().contains("list_trackers"), 10000);
    QTest::qWait(100);
    QCOMPARE(page->currentPage(), QString("login")); // until the login is acknowledged
    desk.server->send_message({{"type", "ack"}, {"message", "hello"}});
    QTRY_COMPARE_WITH_TIMEOUT(page->currentPage(), QString("canvas"), 10000);

    // Lost: retries keep the canvas page up.
    QSignalSpy changes(page, &ClientWorkspaceBridge::pageChanged);
    desk.server.reset();
    QTRY_VERIFY_WITH_TIMEOUT(connection->reconnecting(), 10000);
    QCOMPARE(page->currentPage(), QString("canvas"));
    for (int i = 0; i < 9 && connection->reconnecting(); ++i) {
        connection->attempt_reconnect_now();
        // The session connects in the background.
        QTRY_VERIFY_WITH_TIMEOUT(!connection->session()->is_connecting(), 10000);
        if (connection->reconnecting())
            QCOMPARE(page->currentPage(), QString("canvas"));
    }
    QCOMPARE(connection->statusText(), QString("Could not reconnect."));
    // The page leaves the canvas once the bridge has handled the outcome.
    QTRY_COMPARE_WITH_TIMEOUT(page->currentPage(), QString("login"), 10000);
}

void TstClientWorkspace::update_check_schedule_data() {
    QTest::addColumn<QByteArray>("automatic");
    QTest::addColumn<bool>("manifest");
    QTest::addColumn<int>("delay"); // ms after the window has loaded
    QTest::addColumn<bool>("checked");
    QTest::addRow("on with manifest") << QByteArray("1") << true << 300 << true;
    QTest::addRow("on with manifest, no delay") << QByteArray("1") << true << 0 << true;
    // Without a delay a scheduled check would start at the first turn of the event loop.
    QTest::addRow("off with manifest") << QByteArray("0") << true << 0 << false;
    QTest::addRow("on without manifest") << QByteArray("1") << false << 0 << false;
}

// The start-up check waits for its delay after the window has loaded, and only runs when
// automatic checks are on and a manifest is configured.
void TstClientWorkspace::update_check_schedule() {
    QFETCH(QByteArray, automatic);
    QFETCH(bool, manifest);
    QFETCH(int, delay);
    QFETCH(bool, checked);
    // What the client waits.
    QCOMPARE(ClientWorkspace::Settings().update_check_delay, std::chrono::milliseconds(2200));
    qputenv("SORVANELLE_AUTOMATIC_UPDATE_CHECKS", automatic);
    if (manifest) // nothing listens there: the check fails at once, which is all we watch
        qputenv("SORVANELLE_UPDATE_MANIFEST_URL", "https://127.0.0.1:9/manifest.json");
    ClientWorkspace::Settings settings;
    settings.update_check_delay = std::chrono::milliseconds(delay);
    Desk desk({}, settings);
    QSignalSpy state(desk.workspace->update_manager(), &sv::UpdateManager::stateChanged);
    QElapsedTimer loaded;
    loaded.start();
    QVERIFY(desk.load());
    QCOMPARE(state.count(), 0); // never while the window loads
    if (checked) {
        QTRY_VERIFY_WITH_TIMEOUT(state.count() > 0, sv::test::kWaitMs);
        QVERIFY2(loaded.elapsed() >= delay, qPrintable(QString::number(loaded.elapsed())));
    } else {
        QTest::qWait(100);
        QCOMPARE(state.count(), 0);
    }
}

void TstClientWorkspace::raise_keeps_maximised_window() {
    Desk desk;
    QVERIFY(desk.load());
    ClientWorkspace *workspace = desk.workspace.get();
    QWindow *window = desk.window;
    window->hide();
    workspace->raise_and_activate();
    QVERIFY(window->isVisible());
    window->setWindowStates(Qt::WindowMaximized);
    workspace->raise_and_activate();
    QVERIFY(window->windowStates() & Qt::WindowMaximized);
    window->setWindowStates(Qt::WindowMaximized | Qt::WindowMinimized);
    workspace->raise_and_activate();
    QCOMPARE(window->windowStates() & ~Qt::WindowActive, Qt::WindowStates(Qt::WindowMaximized));
}

void TstClientWorkspace::shutdown_unsubscribes_before_closing() {
    Desk desk;
    QVERIFY(desk.load());
    desk.connect_as("Ana");
    QTRY_VERIFY_WITH_TIMEOUT(desk.server->received_types().contains("video_subscribe"), 10000);
    desk.workspace->shutdown();
    QVERIFY(!desk.connection()->connected());
    QTRY_VERIFY_WITH_TIMEOUT(!desk.server->client_connected(), 10000);
    const auto messages = desk.server->received_messages();
    const auto &last = messages.back();
    QCOMPARE(last.value("type", ""), std::string("video_subscribe"));
    QCOMPARE(last.value("enabled", true), false);
}

// The two bridges handle the session's connection signals in the order the workspace made them:
// whenever the canvas bridge reacts to a login or a loss, the connection bridge has already
// taken it.
void TstClientWorkspace::connection_bridge_handles_a_change_first() {
    FakeServer::Options options;
    options.ack_hello = false; // the test acknowledges the login itself
    Desk desk(options);
    auto *connection = desk.connection();
    // The connection bridge's state each time the canvas bridge's status changes.
    QStringList seen;
    QObject::connect(desk.canvas(), &sv::ui::ClientCanvasBridge::statusChanged, [&] {
        seen << desk.canvas()->statusText() + " / " + connection->statusText() +
                    (connection->reconnecting() ? " / retrying" : "");
    });

    desk.connect_as("Ana");
    QTRY_VERIFY_WITH_TIMEOUT(desk.server->received_types().contains("list_trackers"), 10000);
    QVERIFY(seen.isEmpty()); // a connection alone changes nothing on the canvas
    desk.server->send_message({{"type", "ack"}, {"message", "hello"}});
    QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty(), 10000);
    QCOMPARE(seen.first(), QString("Connected. Waiting for remote canvas stream... / Connected."));

    seen.clear();
    desk.server.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty(), 10000);
    QCOMPARE(seen.first(), "Disconnected. / " + sv::ui::reconnect::retry_status(1) + " / retrying");
}

QTEST_MAIN(TstClientWorkspace)
#include "tst_client_workspace.moc"
