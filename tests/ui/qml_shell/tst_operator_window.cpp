// The whole client window, offscreen, against the fake server, read as the operator reads it:
// what the pages say when a connection is lost and retried, how long a tracker message stays
// on the status line while video arrives, what a refused login leaves on the login page, and
// what the canvas page's Disconnect says to the server before it closes the connection, and
// how both pages show texts from a server of any length.

#include "support/desk_fixture.h"

#include "client_app/video_receiver.h"
#include "core/display_text.h"
#include "core/utf8.h"
#include "support/event_loop_meter.h"
#include "support/fake_server.h"
#include "support/video_sender.h"
#include "ui/qml_shell/choice_list_model.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/typography.h"

#include <QGuiApplication>
#include <QMetaMethod>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

using sv::test::FakeServer;
using sv::test::find_item;
using sv::test::shown_text;
using sv::ui::ClientCanvasBridge;

namespace {

using sv::test::kWaitMs;

// The client as it runs, with a video feed of its own.
class Desk : public sv::test::Desk {
public:
    explicit Desk(const FakeServer::Options &options = {})
        : sv::test::Desk(options) {
        load();
    }
    ~Desk() override { feed.stop(); }

    // Sends a frame to the running relay every 40 ms, alternating two colours, until stopped.
    void start_video(QColor first, QColor second) {
        const QByteArray frames[] = {sv::test::VideoSender::make_jpeg(QSize(320, 180), first),
                                     sv::test::VideoSender::make_jpeg(QSize(320, 180), second)};
        feed.setInterval(40);
        QObject::disconnect(&feed, nullptr, nullptr, nullptr);
        QObject::connect(&feed, &QTimer::timeout, [this, frames] {
            sv::UdpVideoReceiver *receiver = nullptr;
            for (auto *r : canvas()->findChildren<sv::UdpVideoReceiver *>()) {
                if (r->is_running())
                    receiver = r;
            }
            if (receiver == nullptr)
                return;
            if (!sender || sender_port != receiver->local_port()) {
                sender_port = receiver->local_port();
                sender = std::make_unique<sv::test::VideoSender>(static_cast<quint16>(sender_port));
            }
            sender->send_frame(frames[sent++ % 2]);
        });
        feed.start();
    }

    // Which of the two feed colours the last relayed frame shows (0 or 1; -1 before any).
    int last_colour() const {
        const QImage frame = canvas()->last_video_frame();
        if (frame.isNull())
            return -1;
        return frame.pixelColor(frame.width() / 2, frame.height() / 2).red() > 128 ? 0 : 1;
    }

    QTimer feed;
    std::unique_ptr<sv::test::VideoSender> sender;
    int sender_port = 0;
    int sent = 0;
};

// The mean colour of a small square of the grabbed window around a scene point.
QColor sample(QQuickWindow *window, QPointF at) {
    const QImage shot = window->grabWindow();
    const QPoint centre = (at * shot.devicePixelRatio()).toPoint();
    int r = 0, g = 0, b = 0, n = 0;
    for (int dy = -3; dy <= 3; ++dy) {
        for (int dx = -3; dx <= 3; ++dx) {
            const QColor c = shot.pixelColor(centre + QPoint(dx, dy));
            r += c.red();
            g += c.green();
            b += c.blue();
            ++n;
        }
    }
    return QColor(r / n, g / n, b / n);
}

// A text of about `bytes` bytes: words and line breaks.
QString long_text(qsizetype bytes) {
    return QStringLiteral("Lorem ipsum\n").repeated(bytes / 12) + QStringLiteral("end");
}

// Counts the frames the window has drawn.
class FrameCounter {
public:
    explicit FrameCounter(QQuickWindow *window) {
        // The counter may go before the window does: the connection goes with it.
        QObject::connect(window, &QQuickWindow::frameSwapped, &_scope, [this] { ++_frames; });
    }
    int frames() const { return _frames; }

private:
    QObject _scope;
    int _frames = 0;
};

// Records the names of an object's own signals (all without arguments), in emission order.
class SignalRecorder : public QObject {
    Q_OBJECT
public:
    explicit SignalRecorder(QObject *source) {
        const QMetaObject *meta = source->metaObject();
        const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("record()"));
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            if (meta->method(i).methodType() == QMetaMethod::Signal)
                connect(source, meta->method(i), this, slot);
        }
    }
    QStringList names;

public slots:
    void record() {
        names << QString::fromLatin1(sender()->metaObject()->method(senderSignalIndex()).name());
    }
};

const QColor kAmber(240, 190, 40);
const QColor kTeal(30, 160, 170);

} // namespace

class TstOperatorWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void lost_connection_is_shown_while_retried();
    void disconnect_works_while_retrying();
    void disconnect_unsubscribes_video_before_closing();
    void disconnect_resets_canvas_in_order();
    void tracker_message_stays_readable_while_video_runs();
    void refused_login_shows_the_reason_data();
    void refused_login_shows_the_reason();
    void long_login_error_keeps_the_page_responsive();
    void long_tracker_texts_keep_the_canvas_responsive_data();
    void long_tracker_texts_keep_the_canvas_responsive();
};

void TstOperatorWindow::initTestCase() {
    qunsetenv("SORVANELLE_UPDATE_MANIFEST_URL");
    qunsetenv("SORVANELLE_AUTOMATIC_UPDATE_CHECKS");
    sv::ui::registry::setup();
}

void TstOperatorWindow::lost_connection_is_shown_while_retried() {
    Desk desk;
    QVERIFY(desk.open_canvas());
    desk.start_video(kAmber, kAmber);
    QTRY_COMPARE_WITH_TIMEOUT(desk.text("canvasStatusText"), QStringLiteral("Connected."), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!desk.shown("videoNotice"), kWaitMs);
    // A point of the picture that no notice covers.
    const auto picture_point = [&] {
        QQuickItem *viewport = desk.item("canvasViewport");
        return viewport->mapToScene(QPointF(viewport->width() * 0.1, viewport->height() * 0.15));
    };
    QTRY_VERIFY_WITH_TIMEOUT(sample(desk.window, picture_point()).red() > 200, kWaitMs);
    const QColor live = sample(desk.window, picture_point());

    // The server goes away. The canvas page stays and says what happens, at once.
    desk.feed.stop();
    desk.server->close_client();
    QTRY_VERIFY_WITH_TIMEOUT(desk.connection()->reconnecting(), kWaitMs);
    QCOMPARE(desk.page(), QStringLiteral("canvas"));
    QCOMPARE(desk.text("canvasStatusText"), QStringLiteral("Reconnecting\u2026 (1/10)"));
    QCOMPARE(desk.text("videoNoticeTitle"), QStringLiteral("Connection lost"));
    QCOMPARE(desk.text("videoNoticeDetail"), QStringLiteral("Reconnecting\u2026 (1/10)"));
    QCOMPARE(desk.text("trackerListEmpty"),
             QStringLiteral("The trackers come back with the connection."));
    // The last picture stays, dimmed: still the same hue, much darker.
    QVERIFY(desk.shown("staleShade"));
    QTRY_VERIFY_WITH_TIMEOUT(sample(desk.window, picture_point()).red() < live.red() / 2, kWaitMs);
    const QColor stale = sample(desk.window, picture_point());
    QVERIFY2(stale.red() > stale.blue() + 20, qPrintable(stale.name()));

    // Every failed retry counts on, on the same page; the notice gives the last reason.
    desk.server.reset();
    for (int n = 2; n <= 9; ++n) {
        desk.connection()->attempt_reconnect_now();
        const QString expected = QStringLiteral("Reconnecting\u2026 (%1/10)").arg(n);
        QTRY_COMPARE_WITH_TIMEOUT(desk.text("canvasStatusText"), expected, kWaitMs);
        QCOMPARE(desk.page(), QStringLiteral("canvas"));
        QCOMPARE(desk.text("videoNoticeDetail"), expected);
        QVERIFY2(desk.text("videoNoticeReason").startsWith("Connect failed: "),
                 qPrintable(desk.text("videoNoticeReason")));
    }
    // The last one gives up: the login page says so.
    desk.connection()->attempt_reconnect_now();
    QTRY_COMPARE_WITH_TIMEOUT(desk.page(), QStringLiteral("login"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(desk.text("statusLine"), QStringLiteral("Could not reconnect."),
                              kWaitMs);
    QVERIFY(desk.text("errorLine").startsWith("Connect failed: "));
}

void TstOperatorWindow::disconnect_works_while_retrying() {
    Desk desk;
    QVERIFY(desk.open_canvas());
    desk.server->close_client();
    QTRY_COMPARE_WITH_TIMEOUT(desk.text("canvasStatusText"),
                              QStringLiteral("Reconnecting\u2026 (1/10)"), kWaitMs);
    const int connections = desk.server->connection_count();

    desk.click("disconnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(desk.page(), QStringLiteral("login"), kWaitMs);
    QCOMPARE(desk.text("statusLine"), QStringLiteral("Disconnected."));
    QVERIFY(!desk.connection()->reconnecting());
    QVERIFY(!desk.connection()->reconnect_pending());
    QVERIFY(desk.enabled("connectButton"));
    QCOMPARE(desk.server->connection_count(), connections);
}

void TstOperatorWindow::disconnect_unsubscribes_video_before_closing() {
    Desk desk;
    QVERIFY(desk.open_canvas());
    const auto subscriptions = [&] {
        QList<sv::remote::Json> out;
        for (const auto &m : desk.server->received_messages()) {
            if (m.value("type", "") == "video_subscribe")
                out.append(m);
        }
        return out;
    };
    QTRY_COMPARE_WITH_TIMEOUT(subscriptions().size(), 1, kWaitMs);
    const int port = subscriptions().first().value("udp_port", 0);
    QVERIFY(port > 0);

    desk.click("disconnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(desk.page(), QStringLiteral("login"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!desk.server->client_connected(), kWaitMs);
    const auto sent = subscriptions();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent.last().value("enabled", true), false);
    QCOMPARE(sent.last().value("udp_port", 0), port);
    QCOMPARE(desk.server->received_types().last(), QStringLiteral("video_subscribe"));
}

void TstOperatorWindow::disconnect_resets_canvas_in_order() {
    Desk desk;
    QVERIFY(desk.open_canvas());
    ClientCanvasBridge *canvas = desk.canvas();
    QTRY_VERIFY_WITH_TIMEOUT(!canvas->trackerOptions().isEmpty(), kWaitMs);
    canvas->selectTrackerIndex(0);
    canvas->toggleFreeMove(canvas->selectedTrackerName());
    QVERIFY(canvas->freeMoveActive());
    desk.start_video(kAmber, kTeal);
    QTRY_VERIFY_WITH_TIMEOUT(canvas->hasFrame(), kWaitMs);
    desk.feed.stop();

    SignalRecorder recorder(canvas);
    desk.click("disconnectButton");
    // The selection ends (with free move), then authentication, then the relay, then the
    // connection.
    QCOMPARE(recorder.names,
             QStringList({"trackersChanged", "freeMoveActiveChanged", "selectedTrackerNameChanged",
                          "selectedTrackerIndexChanged", "trackersInteractiveChanged",
                          "trackersChanged", "trackersInteractiveChanged", "hasFrameChanged",
                          "statusChanged", "trackersChanged", "trackerOptionsChanged"}));
    QCOMPARE(canvas->statusText(), QStringLiteral("Disconnected."));
}

void TstOperatorWindow::tracker_message_stays_readable_while_video_runs() {
    Desk desk;
    sv::SteadyTime now{}; // the canvas bridge's clock, moved by the test alone
    desk.canvas()->set_clock([&now] { return now; });
    QVERIFY(desk.open_canvas());
    desk.start_video(kAmber, kTeal);
    QTRY_COMPARE_WITH_TIMEOUT(desk.text("canvasStatusText"), QStringLiteral("Connected."), kWaitMs);
    desk.server->send_message(sv::remote::Json::parse(
        R"({"type":"server_state","trackers":["Alpha","Beta"],"tracker_locks":{"Beta":"Maya"}})"));
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptionsModel()->lock_owners(),
                              QStringList({QString(), QStringLiteral("Maya")}), kWaitMs);

    // Waits until `count` more frames have arrived (told apart by their alternating colour).
    const auto frames_arrive = [&](int count) {
        int seen = 0;
        int colour = desk.last_colour();
        return QTest::qWaitFor(
            [&] {
                const int shown = desk.last_colour();
                seen += shown != colour ? 1 : 0;
                colour = shown;
                return seen >= count;
            },
            kWaitMs);
    };

    // Picking a tracker someone else holds: the reason shows at once and stays readable for
    // the hold while frames keep coming, then the next frame brings the live state back.
    desk.click("trackerOption_1");
    QCOMPARE(desk.text("canvasStatusText"), QStringLiteral("Tracker locked by Maya."));
    QVERIFY(frames_arrive(10));
    QCOMPARE(desk.text("canvasStatusText"), QStringLiteral("Tracker locked by Maya."));
    now += ClientCanvasBridge::kMessageHold - std::chrono::milliseconds(1);
    QVERIFY(frames_arrive(3));
    QCOMPARE(desk.text("canvasStatusText"), QStringLiteral("Tracker locked by Maya."));
    now += std::chrono::milliseconds(1);
    QTRY_COMPARE_WITH_TIMEOUT(desk.text("canvasStatusText"), QStringLiteral("Connected."), kWaitMs);

    // The operator's next action ends it sooner, with no time gone: the next frame shows the
    // live state.
    desk.click("trackerOption_1");
    QCOMPARE(desk.text("canvasStatusText"), QStringLiteral("Tracker locked by Maya."));
    desk.click("trackerOption_0");
    QTRY_COMPARE_WITH_TIMEOUT(desk.text("canvasStatusText"), QStringLiteral("Connected."), kWaitMs);
    QCOMPARE(desk.canvas()->selectedTrackerName(), QStringLiteral("Alpha"));

    // The server renames the selected tracker, then takes it away: each reason outlives the
    // frames that follow it.
    desk.server->send_message(
        sv::remote::Json::parse(R"({"type":"server_state","trackers":["Alpha 2","Beta"]})"));
    QTRY_COMPARE_WITH_TIMEOUT(desk.text("canvasStatusText"),
                              QStringLiteral("Tracker renamed to 'Alpha 2'."), kWaitMs);
    QVERIFY(frames_arrive(3));
    QCOMPARE(desk.text("canvasStatusText"), QStringLiteral("Tracker renamed to 'Alpha 2'."));

    desk.server->send_message(
        sv::remote::Json::parse(R"({"type":"server_state","trackers":["Beta"]})"));
    QTRY_COMPARE_WITH_TIMEOUT(desk.text("canvasStatusText"),
                              QStringLiteral("Tracker 'Alpha 2' is no longer available."), kWaitMs);
    QVERIFY(frames_arrive(3));
    QCOMPARE(desk.text("canvasStatusText"),
             QStringLiteral("Tracker 'Alpha 2' is no longer available."));
}

void TstOperatorWindow::refused_login_shows_the_reason_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("appVersion");
    QTest::addColumn<QString>("reason");
    QTest::addRow("wrong password") << "secret"
                                    << "1.1.0"
                                    << "Wrong password.";
    QTest::addRow("version mismatch") << ""
                                      << "2.0.0"
                                      << "";
}

void TstOperatorWindow::refused_login_shows_the_reason() {
    QFETCH(QString, password);
    QFETCH(QString, appVersion);
    QFETCH(QString, reason);
    FakeServer::Options options;
    options.password = password;
    options.app_version = appVersion;
    Desk desk(options);
    QVERIFY(QTest::qWaitForWindowExposed(desk.window));
    desk.log_in(QStringLiteral("wrong"));

    // The client ends the refused connection itself; the page is usable at once. A wrong password
    // is answered for both requests (the second answer must not replace the reason); after a
    // version mismatch the client may close before the server has read its second request.
    if (!password.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(desk.server->received_types().contains("list_trackers"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!desk.server->client_connected(), kWaitMs);
    // The page follows the session's signals, which may trail its state: a connection that the
    // reader thread has dropped already reads as closed (and the page may offer Connect) before
    // the queued error and loss have been handled. The loss handler's "Disconnected." comes
    // after the error handler, so the reason is in place once it shows.
    QTRY_COMPARE_WITH_TIMEOUT(desk.text("statusLine"), QStringLiteral("Disconnected."), kWaitMs);
    QVERIFY(desk.enabled("connectButton"));
    const QString shown_reason = desk.text("errorLine");
    if (reason.isEmpty()) // the session's own words name both versions
        QVERIFY2(shown_reason.contains("1.1.0") && shown_reason.contains("2.0.0"),
                 qPrintable(shown_reason));
    else
        QCOMPARE(shown_reason, reason);
    QVERIFY(desk.item("loginBusy") != nullptr);
    QVERIFY(!desk.item("loginBusy")->property("running").toBool());
    for (const char *field : {"hostField", "passwordField", "operatorField"}) {
        QVERIFY2(desk.enabled(field), field);
        QCOMPARE(desk.item(field)->opacity(), 1.0);
    }
    QCOMPARE(desk.page(), QStringLiteral("login"));

    // The reason stays: nothing the server said after it replaces it, and no retry follows
    // (two discovery scans later).
    desk.rescan_twice();
    QCOMPARE(desk.text("errorLine"), shown_reason);
    QCOMPARE(desk.text("statusLine"), QStringLiteral("Disconnected."));
    QCOMPARE(desk.server->connection_count(), 1);
    QVERIFY(!desk.connection()->reconnecting());
    QVERIFY(!desk.connection()->reconnect_pending());

    if (password.isEmpty())
        return;
    // The operator corrects the password on the same page and gets in.
    sv::test::type_into(desk.window, desk.item("passwordField"), password);
    desk.click("connectButton");
    QTRY_COMPARE_WITH_TIMEOUT(desk.page(), QStringLiteral("canvas"), kWaitMs);
}

void TstOperatorWindow::long_login_error_keeps_the_page_responsive() {
    // A server that answers the login with nothing but a 1 MB error.
    FakeServer::Options options;
    options.send_hello = false;
    options.ack_hello = false;
    options.state_on_hello = false;
    Desk desk(options);
    QVERIFY(QTest::qWaitForWindowExposed(desk.window));
    desk.log_in();
    QTRY_VERIFY_WITH_TIMEOUT(desk.server->received_types().contains("list_trackers"), kWaitMs);
    const QString reason = long_text(1024 * 1024);
    const QString shown = sv::display_text(reason, sv::kMaxShownLine);

    FrameCounter counter(desk.window);
    sv::test::StallMeter meter;
    int drawn = -1;
    QVERIFY(sv::test::run_until(
        [&] {
            if (drawn < 0 && desk.text("statusLine") == shown)
                drawn = counter.frames();
            return drawn >= 0 && counter.frames() >= drawn + 2;
        },
        kWaitMs, [&] { desk.server->send_error(QString(), reason); }));
    qInfo("longest GUI stall: %.1f ms", meter.longest_ms());
    QVERIFY2(meter.longest_ms() < sv::test::kMaxGuiStallMs,
             qPrintable(QString::number(meter.longest_ms())));
    // One line of a readable length, cut with an ellipsis, shown once: the status line says it
    // and the error line does not repeat it.
    QCOMPARE(shown.size(), sv::kMaxShownLine);
    QVERIFY(shown.startsWith("Lorem ipsum Lorem ipsum "));
    QVERIFY(shown.endsWith(QStringLiteral("\u2026")));
    QCOMPARE(desk.text("statusLine"), shown);
    QCOMPARE(desk.text("errorLine"), QString());
    QCOMPARE(desk.page(), QStringLiteral("login"));
}

void TstOperatorWindow::long_tracker_texts_keep_the_canvas_responsive_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("shownName");
    const QString rlo = QStringLiteral("\u202E");
    QTest::addRow("1 MB name") << long_text(1024 * 1024) << QString()
                               << sv::display_text(long_text(1024 * 1024), sv::kMaxShownName);
    QTest::addRow("10 000 right-to-left overrides in a name")
        << rlo.repeated(10000) + QStringLiteral("Gobo") << QString() << QStringLiteral("Gobo");
    QTest::addRow("bidirectional controls around a name")
        << QStringLiteral("\u2067Spot\u2069 \u200F1") << QString() << QStringLiteral("Spot 1");
    QTest::addRow("1 MB lock owner on the other tracker")
        << QStringLiteral("Wash") << long_text(1024 * 1024) << QStringLiteral("Wash");
}

void TstOperatorWindow::long_tracker_texts_keep_the_canvas_responsive() {
    QFETCH(QString, name);
    QFETCH(QString, owner);
    QFETCH(QString, shownName);
    Desk desk;
    QVERIFY(desk.open_canvas());
    // The marker shows over a picture: one frame, before the meter runs.
    desk.start_video(kAmber, kAmber);
    QTRY_VERIFY_WITH_TIMEOUT(desk.canvas()->hasFrame(), kWaitMs);
    desk.feed.stop();

    // The states the server sends, encoded before the meter runs. Every one moves the tracker's
    // rise, so the marker's label changes with each.
    const int states = 4;
    QList<QByteArray> lines;
    {
        const std::string utf8_name = sv::utf8::encode(name);
        sv::remote::Json state = {{"type", "server_state"},
                                  {"trackers", {utf8_name, "Beta"}},
                                  {"tracker_positions", {{utf8_name, {0.5, 0.5}}}}};
        if (!owner.isEmpty())
            state["tracker_locks"] = {{"Beta", sv::utf8::encode(owner)}};
        for (int i = 1; i <= states; ++i) {
            state["tracker_rises"] = {{utf8_name, 100 * i}};
            lines.append(QByteArray::fromStdString(sv::remote::encode_line(state)));
        }
    }
    int sent = 0;
    const auto send_next = [&] { desk.server->send_line(lines.at(sent++)); };
    int received = 0;
    // The count lives on this stack; the connection must end with it, before the desk goes
    // (taking the desk down emits the signal once more).
    QObject counting;
    QObject::connect(desk.canvas(), &ClientCanvasBridge::trackerOptionsChanged, &counting,
                     [&] { ++received; });

    // The server names the tracker, the operator picks it, and more states follow; every one is
    // drawn.
    FrameCounter counter(desk.window);
    sv::test::StallMeter meter;
    int step = 0;
    int drawn = 0;
    int before = 0;
    double selection_stall = 0;
    QVERIFY(sv::test::run_until(
        [&] {
            const auto &records = desk.canvas()->tracker_records();
            if (step == 0 && !records.empty() && records.front().name == name) {
                desk.canvas()->selectTrackerIndex(0);
                step = 1;
            } else if (step == 1 && desk.canvas()->selectedTrackerName() == name) {
                // Picking the tracker sends its whole name back to the server; what is measured
                // from here on is what every further state costs.
                selection_stall = meter.longest_ms();
                meter.reset();
                before = received;
                send_next();
                step = 2;
            } else if (step == 2 && received > before && sent < lines.size()) {
                // One state at a time: each is handled before the next is sent.
                before = received;
                send_next();
            } else if (step == 2 && received > before) {
                drawn = counter.frames();
                desk.window->update();
                step = 3;
            }
            return step == 3 && counter.frames() > drawn;
        },
        kWaitMs, [&] { send_next(); }));
    qInfo("longest GUI stall: %.1f ms per state, %.1f ms up to the selection", meter.longest_ms(),
          selection_stall);
    QVERIFY2(meter.longest_ms() < sv::test::kMaxGuiStallMs,
             qPrintable(QString::number(meter.longest_ms())));

    // Shown: the bounded name in the list and on the marker.
    QQuickItem *option = desk.item("trackerOption_0");
    QVERIFY(option != nullptr);
    QCOMPARE(option->property("label").toString(), shownName);
    QCOMPARE(desk.text("trackerMarkerName"), shownName);
    QCOMPARE(desk.text("trackerMarkerRise"), "rise " + QString::number(100 * states));
    if (!owner.isEmpty()) {
        const QString shown_owner = sv::display_text(owner, sv::kMaxShownName);
        QCOMPARE(shown_owner.size(), sv::kMaxShownName);
        QCOMPARE(desk.item("trackerOption_1")->property("label").toString(),
                 QStringLiteral("Beta - locked by ") + shown_owner);
        QCOMPARE(desk.item("trackerOption_1")->property("lockOwner").toString(), shown_owner);
    }
    // Kept whole: the name the bridge selects and the one the server is told.
    QCOMPARE(desk.canvas()->selectedTrackerName(), name);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const auto &message : desk.server->received_messages()) {
                if (message.value("type", "") == "select_tracker" &&
                    message.value("tracker", "") == sv::utf8::encode(name))
                    return true;
            }
            return false;
        }(),
        kWaitMs);
}

QTEST_MAIN(TstOperatorWindow)
#include "tst_operator_window.moc"
