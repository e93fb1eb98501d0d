// The PTZ controller and its worker against the fake camera: status texts, connection and preset
// signals, latest-move-only coalescing, requests carried out in order, the stop that follows the
// last move on disconnect and close, and a close that returns within about a second.

#include "core/thread_start.h"
#include "shared/ptz/ptz_controller.h"
#include "support/event_loop_meter.h"
#include "support/fake_onvif.h"
#include "support/log_capture.h"

#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

using sv::test::FakeOnvif;
using sv::video::PtzController;

namespace {
const QString kUser = QStringLiteral("operator");
const QString kPassword = QStringLiteral("pa55word");
// Upper bound in milliseconds for the waits below. Each wait ends as soon as its condition holds,
// so only a failing run takes this long.
constexpr int kWait = 30000;

// The backend name is padded and in upper case on purpose: tests that connect through this helper
// also prove that the controller trims it and ignores case.
QVariantMap onvif_config(const QVariant &host, const QVariant &port) {
    QVariantMap onvif{{"host", host}, {"username", kUser}, {"password", kPassword}};
    // An invalid QVariant leaves the key out altogether, which is a different input from a port of
    // 0.
    if (port.isValid())
        onvif.insert("port", port);
    return {{"backend", " ONVIF "}, {"onvif", onvif}};
}

// Lists the first argument of each recorded emission, oldest first, so a test can compare a whole
// sequence and catch extra or misplaced texts.
QStringList texts(const QSignalSpy &spy) {
    QStringList out;
    for (const auto &args : spy)
        out << args.at(0).toString();
    return out;
}

// What the camera received: operation names, a move with its pan speed ("ContinuousMove 0.5").
QStringList received(const FakeOnvif &camera) {
    QStringList out;
    for (const auto &request : camera.requests()) {
        QString line = request.operation;
        if (request.operation == QLatin1String("ContinuousMove")) {
            // Finds the first x=" in the request and steps over its three characters, then reads
            // up to the next quote: x="0.125" gives 0.125. The pan speed must therefore be the
            // first such attribute in the body. The tests use speeds such as 0.125 and 0.75, which
            // are exact in binary and so have a short, exact text.
            const qsizetype at = request.body.indexOf("x=\"") + 3;
            line +=
                " " + QString::fromLatin1(request.body.mid(at, request.body.indexOf('"', at) - at));
        }
        out << line;
    }
    return out;
}

// A controller, a camera and spies on the three public signals.
struct Rig {
    // Member order matters: the spies need a live controller to attach to, and destruction runs in
    // reverse, so the camera outlives the controller that talks to it.
    FakeOnvif camera{kUser, kPassword};
    std::unique_ptr<PtzController> controller = std::make_unique<PtzController>();
    QSignalSpy status{controller.get(), &PtzController::status_changed};
    QSignalSpy connected{controller.get(), &PtzController::connected_changed};
    QSignalSpy presets{controller.get(), &PtzController::presets_changed};

    // Also runs when a failed check leaves a test early, perhaps with a call still stalled.
    // Releasing the camera first lets that call finish, so close() need not wait for it. The
    // controller is null when the test has already destroyed it.
    ~Rig() {
        camera.release();
        if (controller)
            controller->close();
    }
    // Waits for the preset text because it is the last of the three that a successful connect
    // reports. The search covers everything recorded so far, so an older "Loaded" text would end
    // the wait too early; call this with a fresh or reset rig.
    bool connect_camera() {
        controller->configure(onvif_config("127.0.0.1", int(camera.port())));
        controller->connect_backend();
        return QTest::qWaitFor([&] { return texts(status).contains("Loaded 1 camera preset(s)."); },
                               kWait);
    }
    // Clears only what has been recorded. Faults and stalls set on the camera stay in force, which
    // close_while_a_call_stalls() relies on.
    void reset() {
        status.clear();
        connected.clear();
        presets.clear();
        camera.clear_requests();
    }
    // Waits until a marker request has gone round the worker queue.
    void drain() {
        // The disconnect queues behind the earlier requests, so once its text arrives they have
        // all been dealt with. It leaves its own traces: the text, and a Stop if the camera was
        // moving. A timeout here marks the test as failed but returns only from drain(), not from
        // the caller.
        controller->disconnect_backend();
        QTRY_VERIFY_WITH_TIMEOUT(texts(status).contains("PTZ disconnected."), kWait);
    }
};

} // namespace

using ControllerAction = std::function<void(Rig &)>;
// Lets a callable be stored in a QTest data table and fetched again. The macro must stand at
// global scope, hence its place after the unnamed namespace.
Q_DECLARE_METATYPE(ControllerAction)

class TstPtzController : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs each private slot as a test, and a slot whose name ends in _data fills the
    // table for the test of the same name.
    void connect_reports_in_order();
    void status_texts_data();
    void status_texts();
    void connect_outcomes_data();
    void connect_outcomes();
    void latest_move_only();
    void requests_run_in_order_data();
    void requests_run_in_order();
    void moving_camera_is_stopped_when_dropped_data();
    void moving_camera_is_stopped_when_dropped();
    void close_while_a_call_stalls();
    void refused_thread_reported_and_later_request_starts_it();
};

void TstPtzController::connect_reports_in_order() {
    Rig rig;
    QVERIFY(rig.connect_camera());
    QCOMPARE(texts(rig.status),
             QStringList({"ONVIF configured. Click Connect.",
                          QString("Connected to ONVIF camera 127.0.0.1:%1.").arg(rig.camera.port()),
                          "Loaded 1 camera preset(s)."}));
    // One connect gives exactly two connection signals, false and then true, and likewise an empty
    // preset list before the real one, so a listener never keeps presets from an earlier
    // connection.
    QCOMPARE(rig.connected.size(), 2);
    QCOMPARE(rig.connected.at(0).at(0).toBool(), false);
    QCOMPARE(rig.connected.at(1).at(0).toBool(), true);
    QCOMPARE(rig.presets.size(), 2);
    QVERIFY(rig.presets.at(0).at(0).toList().isEmpty());
    const QVariantList list = rig.presets.at(1).at(0).toList();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.at(0).toMap(), (QVariantMap{{"token", "1"}, {"name", "Door"}}));

    // Disconnecting an idle camera must give one signal of each kind and no more.
    rig.reset();
    rig.drain();
    QCOMPARE(texts(rig.status), QStringList{"PTZ disconnected."});
    QCOMPARE(rig.connected.size(), 1);
    QCOMPARE(rig.presets.size(), 1);
}

// Each action starts on a connected camera with empty spies. The statuses column holds only what
// the action itself causes; the test appends the disconnect text from drain().
void TstPtzController::status_texts_data() {
    QTest::addColumn<QString>("failing"); // operation the camera answers with a fault
    QTest::addColumn<ControllerAction>("action");
    QTest::addColumn<QStringList>("statuses");
    QTest::addRow("recall trims") << "" << ControllerAction([](Rig &r) {
        r.controller->goto_preset(" 1 ");
    }) << QStringList{"Recalled preset 1."};
    QTest::addRow("recall without token")
        << "" << ControllerAction([](Rig &r) { r.controller->goto_preset("  "); })
        << QStringList{"Select a preset first."};
    // The third argument is left out here, and the token "9" has no effect on the text: it shows
    // the token the camera returned. A successful store is followed by a fresh read of the preset
    // list.
    QTest::addRow("store new") << "" << ControllerAction([](Rig &r) {
        r.controller->store_preset(" Gate ", "9");
    }) << QStringList{"Stored preset 'Gate' (new_token).", "Loaded 1 camera preset(s)."};
    QTest::addRow("store, camera gives no token") << "" << ControllerAction([](Rig &r) {
        r.camera.set_stored_token("");
        r.controller->store_preset("Gate");
    }) << QStringList{"Stored preset 'Gate' (ok).", "Loaded 1 camera preset(s)."};
    // A usable token does not make up for the name: " " is blank after trimming, and nothing is
    // stored or reloaded.
    QTest::addRow("store without name")
        << "" << ControllerAction([](Rig &r) { r.controller->store_preset(" ", "1", true); })
        << QStringList{"Preset name is required."};
    // No wait separates the two calls, so the stop may overtake a move that is still queued. Both
    // outcomes are silent, so the row holds either way.
    QTest::addRow("move and stop succeed silently") << "" << ControllerAction([](Rig &r) {
        r.controller->continuous_move(0.5, 0, 0);
        r.controller->stop();
    }) << QStringList{};
    QTest::addRow("move fails, next move still tried")
        << "ContinuousMove" << ControllerAction([](Rig &r) {
               r.controller->continuous_move(0.5, 0, 0);
               // Without this wait the second move could replace the first in the queue, and only
               // one failure text would appear.
               QTRY_COMPARE_WITH_TIMEOUT(r.status.size(), 1, kWait);
               r.controller->continuous_move(0.25, 0, 0);
           })
        << QStringList{"ONVIF move failed: SOAP fault: Broken",
                       "ONVIF move failed: SOAP fault: Broken"};
    // The camera never moved, so the disconnect sends no further Stop and the failure is reported
    // once.
    QTest::addRow("stop fails") << "Stop" << ControllerAction([](Rig &r) { r.controller->stop(); })
                                << QStringList{"ONVIF stop failed: SOAP fault: Broken"};
    QTest::addRow("preset list fails")
        << "GetPresets" << ControllerAction([](Rig &r) { r.controller->refresh_presets(); })
        << QStringList{"ONVIF preset list failed: SOAP fault: Broken"};
    QTest::addRow("store fails, no refresh")
        << "SetPreset" << ControllerAction([](Rig &r) { r.controller->store_preset("Gate"); })
        << QStringList{"ONVIF set preset failed: SOAP fault: Broken"};
    // A backend value that is not a string is treated like an unknown name and disables PTZ,
    // rather than being reported as an error.
    QTest::addRow("disabled drops the camera") << "" << ControllerAction([](Rig &r) {
        r.controller->configure({{"backend", 1}});
    }) << QStringList{"PTZ disabled."};
}

void TstPtzController::status_texts() {
    QFETCH(QString, failing);
    QFETCH(ControllerAction, action);
    QFETCH(QStringList, statuses);
    Rig rig;
    QVERIFY(rig.connect_camera());
    rig.reset();
    // Set only after connecting, because connecting reads the presets itself and a GetPresets
    // fault would already break connect_camera().
    if (!failing.isEmpty())
        rig.camera.fail(failing, "Broken");
    action(rig);
    rig.drain();
    // Compares the full list after draining, so an extra text fails the row just as a missing one
    // does.
    QCOMPARE(texts(rig.status), statuses + QStringList{"PTZ disconnected."});
    if (failing == QLatin1String("GetPresets"))
        QCOMPARE(rig.presets.size(), 1); // only the disconnect's empty list
}

// The contacted column tells whether the camera received any request at all: bad settings must be
// caught before any network traffic. An empty config means configure() is not called.
void TstPtzController::connect_outcomes_data() {
    QTest::addColumn<QVariantMap>("config");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("contacted");
    QTest::addRow("never configured") << QVariantMap() << "PTZ disabled." << false;
    QTest::addRow("unknown backend")
        << QVariantMap{{"backend", "visca"}} << "PTZ disabled." << false;
    QTest::addRow("blank host") << onvif_config("  ", QVariant()) << "ONVIF host/IP is required."
                                << false;
    QTest::addRow("port zero") << onvif_config("127.0.0.1", 0) << "ONVIF port must be > 0."
                               << false;
    QTest::addRow("port as text") << onvif_config("127.0.0.1", "PORT")
                                  << "Connected to ONVIF camera 127.0.0.1:PORT." << true;
    QTest::addRow("wrong password")
        << QVariantMap{{"backend", "onvif"},
                       {"onvif", QVariantMap{{"host", "127.0.0.1"},
                                             {"port", "PORT"},
                                             {"username", kUser},
                                             {"password", "nope"}}}}
        << "ONVIF connection failed: SOAP fault: Sender not authorized" << true;
}

void TstPtzController::connect_outcomes() {
    QFETCH(QVariantMap, config);
    QFETCH(QString, status);
    QFETCH(bool, contacted);
    Rig rig;
    // "PORT" stands for the fake camera's port given as decimal text.
    const QString port = QString::number(rig.camera.port());
    status.replace("PORT", port);
    if (config.contains("onvif")) {
        QVariantMap onvif = config["onvif"].toMap();
        // Padding the port checks that text is trimmed before it is read as a number: a port of
        // 40123 is passed as " 40123 ", while the expected status shows it without spaces.
        if (onvif.value("port") == QVariant("PORT"))
            onvif["port"] = " " + port + " ";
        // toMap() returned a copy, so the changed map has to be written back.
        config["onvif"] = onvif;
    }
    if (!config.isEmpty()) {
        rig.controller->configure(config);
        // configure() reports a status of its own, and for an unknown backend it is the same "PTZ
        // disabled." that connecting gives. It must arrive and be cleared first, or the check
        // below could pass on the wrong one.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.status.isEmpty(), kWait);
        rig.status.clear();
        rig.connected.clear();
    }
    rig.controller->connect_backend();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.status.isEmpty(), kWait);
    QCOMPARE(rig.status.first().at(0).toString(), status);
    // Looks only at the first emission, because the "port as text" row connects and so goes on to
    // report true.
    QCOMPARE(rig.connected.first().at(0).toBool(), false);
    QCOMPARE(!rig.camera.requests().empty(), contacted);
}

void TstPtzController::latest_move_only() {
    Rig rig;
    QVERIFY(rig.connect_camera());
    rig.reset();
    rig.camera.stall("ContinuousMove");
    rig.controller->continuous_move(0.125, 0, 0);
    // The first move must have reached the camera before the others are made; if it were still
    // queued, it would be replaced too and 0.125 would never be sent.
    QTRY_COMPARE_WITH_TIMEOUT(rig.camera.stalled(), 1, kWait);
    rig.controller->continuous_move(0.25, 0, 0);
    rig.controller->continuous_move(0.375, 0, 0);
    rig.controller->continuous_move(0.5, 0, 0);
    rig.camera.release();
    rig.drain();
    // The disconnect of drain() stops the camera the last move left moving.
    QCOMPARE(received(rig.camera),
             QStringList({"ContinuousMove 0.125", "ContinuousMove 0.5", "Stop"}));
}

// The rules behind the expected lists: a queued move gives way to a directly following move or
// stop, while stops and recalls are each sent. A final Stop comes from drain() when the last
// operation was a move.
void TstPtzController::requests_run_in_order_data() {
    QTest::addColumn<QStringList>("requests"); // "move <pan>", "stop", "recall"
    QTest::addColumn<QStringList>("operations");
    QTest::addRow("move, stop, move ends moving")
        << QStringList{"move 0.125", "stop", "move 0.5"}
        << QStringList{"Stop", "ContinuousMove 0.5", "Stop"};
    // Five requests give three operations: each move is dropped for the stop after it. Since no
    // move was sent, drain() adds no fourth Stop.
    QTest::addRow("move, stop, move, stop: both moves superseded")
        << QStringList{"move 0.125", "stop", "move 0.5", "stop", "stop"}
        << QStringList{"Stop", "Stop", "Stop"};
    QTest::addRow("moves back to back coalesce")
        << QStringList{"move 0.125", "move 0.25", "move 0.5"}
        << QStringList{"ContinuousMove 0.5", "Stop"};
    // The recall splits the moves into two groups that coalesce separately: 0.125 gives way to
    // 0.25 before it, and 0.5 to 0.75 after it.
    QTest::addRow("a recall keeps its place between moves")
        << QStringList{"move 0.125", "move 0.25", "recall", "move 0.5", "move 0.75"}
        << QStringList{"ContinuousMove 0.25", "GotoPreset", "ContinuousMove 0.75", "Stop"};
    // The recall takes over from the move, so the camera no longer counts as moving and the
    // disconnect sends no Stop after it.
    QTest::addRow("move, recall ends at the preset")
        << QStringList{"move 0.125", "recall"} << QStringList{"ContinuousMove 0.125", "GotoPreset"};
    QTest::addRow("three stops") << QStringList{"stop", "stop", "stop"}
                                 << QStringList{"Stop", "Stop", "Stop"};
}

void TstPtzController::requests_run_in_order() {
    QFETCH(QStringList, requests);
    QFETCH(QStringList, operations);
    Rig rig;
    QVERIFY(rig.connect_camera());
    rig.reset();
    // The worker is busy with a preset read while the requests are made, so they all queue.
    rig.camera.stall("GetPresets");
    rig.controller->refresh_presets();
    // Only once the read is held at the camera is the worker known to be busy; requests made
    // earlier could run one by one and never meet in the queue.
    QTRY_COMPARE_WITH_TIMEOUT(rig.camera.stalled(), 1, kWait);
    for (const QString &request : requests) {
        // Skips the five characters of "move ", so "move 0.125" gives a pan of 0.125.
        if (request.startsWith("move "))
            rig.controller->continuous_move(request.mid(5).toDouble(), 0, 0);
        else if (request == QLatin1String("stop"))
            rig.controller->stop();
        else
            rig.controller->goto_preset("1");
    }
    rig.camera.release();
    // The disconnect of drain() adds a stop when the last request left the camera moving.
    rig.drain();
    // The leading GetPresets is the stalled read that kept the worker busy.
    QCOMPARE(received(rig.camera), QStringList{"GetPresets"} + operations);
}

// Every way of letting go of a connected camera, including configuring it again with the same
// settings, must first send a Stop, or the camera would keep turning with nobody in control.
void TstPtzController::moving_camera_is_stopped_when_dropped_data() {
    QTest::addColumn<ControllerAction>("drop");
    QTest::addRow("disconnect") << ControllerAction(
        [](Rig &r) { r.controller->disconnect_backend(); });
    QTest::addRow("configured again") << ControllerAction(
        [](Rig &r) { r.controller->configure(onvif_config("127.0.0.1", int(r.camera.port()))); });
    QTest::addRow("disabled") << ControllerAction([](Rig &r) {
        r.controller->configure({{"backend", "none"}});
    });
    QTest::addRow("connected again")
        << ControllerAction([](Rig &r) { r.controller->connect_backend(); });
    QTest::addRow("closed") << ControllerAction([](Rig &r) { r.controller->close(); });
}

void TstPtzController::moving_camera_is_stopped_when_dropped() {
    QFETCH(ControllerAction, drop);
    Rig rig;
    QVERIFY(rig.connect_camera());
    rig.reset();
    rig.controller->continuous_move(0.25, 0, 0);
    // The move must have reached the camera before the drop; one still queued could be discarded,
    // leaving nothing to stop.
    QTRY_COMPARE_WITH_TIMEOUT(received(rig.camera), QStringList{"ContinuousMove 0.25"}, kWait);
    drop(rig);
    QTRY_VERIFY_WITH_TIMEOUT(received(rig.camera).size() >= 2, kWait);
    // Only the first two operations are compared, because connecting again sends requests of its
    // own after the Stop.
    QCOMPARE(received(rig.camera).mid(0, 2), QStringList({"ContinuousMove 0.25", "Stop"}));
}

void TstPtzController::close_while_a_call_stalls() {
    Rig rig;
    QVERIFY(rig.connect_camera());
    // Runs before the preset read is taken up, so the camera is already moving when the read
    // stalls and close() has something to stop.
    rig.controller->continuous_move(0.25, 0, 0);
    rig.camera.stall("GetPresets");
    rig.controller->refresh_presets();
    QTRY_COMPARE_WITH_TIMEOUT(rig.camera.stalled(), 1, kWait);
    // Queued behind the stalled call: none of these may run once close has begun.
    rig.controller->goto_preset("1");
    rig.controller->store_preset("Gate");
    rig.controller->continuous_move(0.5, 0, 0);
    rig.controller->connect_backend();
    // Forgets the move and the stalled read, so whatever is recorded from here on was caused by
    // close(). The stall itself remains.
    rig.reset();

    sv::test::StallTimer closing;
    rig.controller->close();
    // Read once, so the value checked is also the value printed. With the 8 s timeout the limit is
    // 4000 ms: ample room above the one-second wait, yet far below what waiting out the stall
    // would take.
    const double elapsed = closing.elapsed_ms();
    // close() waits at most one second for the thread; the stalled call would hold it for 8 s.
    QVERIFY2(elapsed < sv::video::ONVIF_TIMEOUT_SECONDS * 1000 / 2,
             qPrintable(QString::number(elapsed)));

    // The stalled call was cut, the requests queued behind it were skipped, and the disconnect
    // stopped the camera the last move left moving.
    QTRY_VERIFY_WITH_TIMEOUT(texts(rig.status).contains("PTZ disconnected."), kWait);
    QCOMPARE(texts(rig.status),
             QStringList({"ONVIF preset list failed: Request aborted.", "PTZ disconnected."}));
    QCOMPARE(rig.camera.operations(), QStringList{"Stop"});

    // Nothing is left to wait for.
    closing.restart();
    rig.controller->close();
    QVERIFY2(closing.elapsed_ms() < sv::video::kShutdownWait.count() / 2,
             qPrintable(QString::number(closing.elapsed_ms())));
    // After close() further requests must be ignored without a text and without reaching the
    // camera.
    rig.status.clear();
    rig.controller->stop();
    rig.controller->continuous_move(0.5, 0, 0);
    rig.controller->connect_backend();
    // Gives any signal queued to this thread the chance to arrive; without it the emptiness check
    // could pass too early.
    QCoreApplication::processEvents();
    QVERIFY(rig.status.isEmpty());
    QCOMPARE(rig.camera.operations(), QStringList{"Stop"});
    rig.controller.reset(); // a still-running thread would abort the process here
}

void TstPtzController::refused_thread_reported_and_later_request_starts_it() {
    sv::test::LogCapture capture("video.ptz_controller");
    const QString text("PTZ worker could not start: cannot start a thread (Resource temporarily "
                       "unavailable)");
    // Makes exactly the next two thread starts fail: one for the constructor, one for the retry
    // that the move triggers. The third, made by connect_camera(), succeeds.
    sv::threads::fail_next_starts_for_testing(2);
    Rig rig;                                        // the constructor's start is refused
    rig.controller->continuous_move(0.5, 0.0, 0.0); // and so is the retry: the move is dropped
    // The spies attach only after the constructor has returned, so its refusal must be reported
    // later than that to be counted here. Each refusal gives both a status text and a logged
    // warning.
    QTRY_COMPARE_WITH_TIMEOUT(texts(rig.status), QStringList({text, text}), kWait);
    QCOMPARE(capture.count(spdlog::level::warn, text.toStdString()), 2);
    // Clears the two refusal texts and the signals so far; the log capture is separate and already
    // checked.
    rig.reset();
    // The next request starts the worker, and the controller works as ever.
    QVERIFY(rig.connect_camera());
    // A move dropped for want of a thread must not be kept and sent later, when it would set the
    // camera turning unexpectedly.
    QVERIFY(!received(rig.camera).contains("ContinuousMove 0.5"));
}

// Provides a QCoreApplication, and so an event loop for the waits, without needing a display. The
// moc include that follows is required because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TstPtzController)
#include "tst_ptz_controller.moc"
