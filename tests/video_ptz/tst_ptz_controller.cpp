// The PTZ controller and its worker against the fake camera: status texts, connection and preset
// signals, latest-move-only coalescing, ordering of stops and moves, and a bounded close.

#include "support/fake_onvif.h"
#include "video/ptz/ptz_controller.h"

#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

using sv::test::FakeOnvif;
using sv::video::PtzController;

namespace {
const QString kUser = QStringLiteral("operator");
const QString kPassword = QStringLiteral("pa55word");
// Milliseconds. This is only an upper bound: the waiting helpers poll, so a passing test moves on
// as soon as its condition holds.
constexpr int kWait = 30000;

// Builds the map handed to configure. An invalid QVariant as port leaves the key out altogether,
// which is a different input from port 0.
QVariantMap onvif_config(const QVariant &host, const QVariant &port) {
    QVariantMap onvif{{"host", host}, {"username", kUser}, {"password", kPassword}};
    if (port.isValid())
        onvif.insert("port", port);
    // The padding and capitals are deliberate. Tests that connect through this helper succeed only
    // if the backend name is matched after trimming and without regard to case.
    return {{"backend", " ONVIF "}, {"onvif", onvif}};
}

// Flattens a spy to the first argument of each emission, in order, so that whole status sequences
// can be compared at once.
QStringList texts(const QSignalSpy &spy) {
    QStringList out;
    for (const auto &args : spy)
        out << args.at(0).toString();
    return out;
}

// A controller, a camera and spies on the three public signals.
struct Rig {
    FakeOnvif camera{kUser, kPassword};
    // Declared before the spies because their initialisers take its pointer. Members are destroyed
    // in reverse order, so the spies go before the controller, and the camera outlives both.
    std::unique_ptr<PtzController> controller = std::make_unique<PtzController>();
    QSignalSpy status{controller.get(), &PtzController::status_changed};
    QSignalSpy connected{controller.get(), &PtzController::connected_changed};
    QSignalSpy presets{controller.get(), &PtzController::presets_changed};

    // The camera is released first, so a request still stalled there can finish and close need not
    // wait for it. The null check covers a test that has already destroyed the controller.
    ~Rig() {
        camera.release();
        if (controller)
            controller->close();
    }
    // Waits for the preset text because it is the last status of a successful connect. The result
    // is returned rather than checked here, so that the caller's QVERIFY can end the test
    // function.
    bool connect_camera() {
        controller->configure(onvif_config("127.0.0.1", int(camera.port())));
        controller->connect_backend();
        return QTest::qWaitFor([&] { return texts(status).contains("Loaded 1 camera preset(s)."); },
                               kWait);
    }
    // Discards what connecting produced, so later comparisons can be exact lists starting from
    // empty. Call it before drain, which would otherwise be satisfied by an older disconnect text.
    void reset() {
        status.clear();
        connected.clear();
        presets.clear();
        camera.clear_requests();
    }
    // Waits until a marker request has gone round the worker queue.
    void drain() {
        // The disconnect queues behind earlier work, so once its text is seen the results of that
        // work are in the spies too. It also leaves the controller disconnected.
        controller->disconnect_backend();
        QTRY_VERIFY_WITH_TIMEOUT(texts(status).contains("PTZ disconnected."), kWait);
    }
};

} // namespace

using ControllerAction = std::function<void(Rig &)>;
// Lets the callable be stored in a test table column and read back with QFETCH. The macro has to
// stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(ControllerAction)

class TstPtzController : public QObject {
    Q_OBJECT
private slots:
    void connect_reports_in_order();
    void status_texts_data();
    void status_texts();
    void connect_outcomes_data();
    void connect_outcomes();
    void latest_move_only();
    void stop_keeps_its_place_in_the_queue();
    void close_while_a_call_stalls();
};

void TstPtzController::connect_reports_in_order() {
    Rig rig;
    QVERIFY(rig.connect_camera());
    QCOMPARE(texts(rig.status),
             QStringList({"ONVIF configured. Click Connect.",
                          QString("Connected to ONVIF camera 127.0.0.1:%1.").arg(rig.camera.port()),
                          "Loaded 1 camera preset(s)."}));
    QCOMPARE(rig.connected.size(), 2);
    QCOMPARE(rig.connected.at(0).at(0).toBool(), false);
    QCOMPARE(rig.connected.at(1).at(0).toBool(), true);
    // An empty list comes first, then the loaded one, so presets from an earlier connection would
    // not linger while a new one is made.
    QCOMPARE(rig.presets.size(), 2);
    QVERIFY(rig.presets.at(0).at(0).toList().isEmpty());
    const QVariantList list = rig.presets.at(1).at(0).toList();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.at(0).toMap(), (QVariantMap{{"token", "1"}, {"name", "Door"}}));

    rig.reset();
    rig.drain();
    QCOMPARE(texts(rig.status), QStringList{"PTZ disconnected."});
    // A disconnect accounts for exactly one connection signal and one preset signal.
    QCOMPARE(rig.connected.size(), 1);
    QCOMPARE(rig.presets.size(), 1);
}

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
    // The token in the text is the one the camera answers with, not the "9" passed in. A
    // successful store is followed by a fresh read of the list, hence the second text.
    QTest::addRow("store new") << "" << ControllerAction([](Rig &r) {
        r.controller->store_preset(" Gate ", "9");
    }) << QStringList{"Stored preset 'Gate' (new_token).", "Loaded 1 camera preset(s)."};
    // With an empty token in the camera's answer, the text shows "ok" in the parentheses instead.
    QTest::addRow("store, camera gives no token") << "" << ControllerAction([](Rig &r) {
        r.camera.set_stored_token("");
        r.controller->store_preset("Gate");
    }) << QStringList{"Stored preset 'Gate' (ok).", "Loaded 1 camera preset(s)."};
    QTest::addRow("store without name")
        << "" << ControllerAction([](Rig &r) { r.controller->store_preset(" ", "1", true); })
        << QStringList{"Preset name is required."};
    QTest::addRow("move and stop succeed silently") << "" << ControllerAction([](Rig &r) {
        r.controller->continuous_move(0.5, 0, 0);
        r.controller->stop();
    }) << QStringList{};
    QTest::addRow("move fails, next move still tried")
        << "ContinuousMove" << ControllerAction([](Rig &r) {
               r.controller->continuous_move(0.5, 0, 0);
               // The first failure must arrive before the second move is requested. Otherwise the
               // second could replace the first while it was still queued, giving one failure text
               // instead of two.
               QTRY_COMPARE_WITH_TIMEOUT(r.status.size(), 1, kWait);
               r.controller->continuous_move(0.25, 0, 0);
           })
        << QStringList{"ONVIF move failed: SOAP fault: Broken",
                       "ONVIF move failed: SOAP fault: Broken"};
    QTest::addRow("stop fails") << "Stop" << ControllerAction([](Rig &r) { r.controller->stop(); })
                                << QStringList{"ONVIF stop failed: SOAP fault: Broken"};
    QTest::addRow("preset list fails")
        << "GetPresets" << ControllerAction([](Rig &r) { r.controller->refresh_presets(); })
        << QStringList{"ONVIF preset list failed: SOAP fault: Broken"};
    QTest::addRow("store fails, no refresh")
        << "SetPreset" << ControllerAction([](Rig &r) { r.controller->store_preset("Gate"); })
        << QStringList{"ONVIF set preset failed: SOAP fault: Broken"};
    // The backend value is a number here, not text, and it counts as disabled.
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
    // The fault is set only after connecting, because connecting itself reads the presets and a
    // "GetPresets" fault would stop the rig from getting ready.
    if (!failing.isEmpty())
        rig.camera.fail(failing, "Broken");
    action(rig);
    rig.drain();
    // Comparing the full list also catches extra texts. A row expecting no statuses passes only if
    // the disconnect text stands alone.
    QCOMPARE(texts(rig.status), statuses + QStringList{"PTZ disconnected."});
    if (failing == QLatin1String("GetPresets"))
        QCOMPARE(rig.presets.size(), 1); // only the disconnect's empty list
}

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
        // The port is known only once the camera exists, so the table cannot hold it. The added
        // spaces check trimming: " 4000 " must be reported as 4000.
        if (onvif.value("port") == QVariant("PORT"))
            onvif["port"] = " " + port + " ";
        config["onvif"] = onvif;
    }
    if (!config.isEmpty()) {
        rig.controller->configure(config);
        // The text from configure has to arrive before the spies are cleared, or it would be taken
        // for the result of connecting.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.status.isEmpty(), kWait);
        rig.status.clear();
        rig.connected.clear();
    }
    rig.controller->connect_backend();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.status.isEmpty(), kWait);
    // Only the first status is compared, since a successful connect goes on to report its presets.
    QCOMPARE(rig.status.first().at(0).toString(), status);
    QCOMPARE(rig.connected.first().at(0).toBool(), false);
    // Bad settings must be rejected before any request reaches the camera, while a wrong password
    // can only be found out by asking it.
    QCOMPARE(!rig.camera.requests().empty(), contacted);
}

void TstPtzController::latest_move_only() {
    Rig rig;
    QVERIFY(rig.connect_camera());
    rig.reset();
    rig.camera.stall("ContinuousMove");
    rig.controller->continuous_move(0.125, 0, 0);
    // The first move must already be at the camera before the others are requested. From then on
    // it can no longer be replaced, while 0.25 and 0.375 are each overtaken in the queue, leaving
    // 0.125 and 0.5 to be sent.
    QTRY_COMPARE_WITH_TIMEOUT(rig.camera.stalled(), 1, kWait);
    rig.controller->continuous_move(0.25, 0, 0);
    rig.controller->continuous_move(0.375, 0, 0);
    rig.controller->continuous_move(0.5, 0, 0);
    rig.camera.release();
    rig.drain();
    const auto requests = rig.camera.requests();
    QCOMPARE(rig.camera.operations(), QStringList({"ContinuousMove", "ContinuousMove"}));
    // The speeds are exact binary fractions, so their decimal text is predictable.
    QVERIFY(requests[0].body.contains(R"(x="0.125")"));
    QVERIFY(requests[1].body.contains(R"(x="0.5")"));
}

void TstPtzController::stop_keeps_its_place_in_the_queue() {
    Rig rig;
    QVERIFY(rig.connect_camera());
    rig.reset();
    // The worker is busy with a preset read while move a, stop, move b are requested: the
    // second move takes the first one's place, so the camera ends stopped.
    rig.camera.stall("GetPresets");
    rig.controller->refresh_presets();
    QTRY_COMPARE_WITH_TIMEOUT(rig.camera.stalled(), 1, kWait);
    rig.controller->continuous_move(0.125, 0, 0);
    rig.controller->stop();
    rig.controller->continuous_move(0.5, 0, 0);
    rig.controller->stop();
    rig.controller->stop();
    rig.camera.release();
    rig.drain();
    // Moves are merged but stops are not: two moves become one request, while all three stops are
    // sent. The remaining move carries the later speed, 0.5, in the earlier position.
    QCOMPARE(rig.camera.operations(),
             QStringList({"GetPresets", "ContinuousMove", "Stop", "Stop", "Stop"}));
    QVERIFY(rig.camera.requests()[1].body.contains(R"(x="0.5")"));
}

void TstPtzController::close_while_a_call_stalls() {
    Rig rig;
    QVERIFY(rig.connect_camera());
    rig.camera.stall("Stop");
    rig.controller->stop();
    QTRY_COMPARE_WITH_TIMEOUT(rig.camera.stalled(), 1, kWait);
    // The camera is not released first, so close has to cope with a call still in progress. The
    // second call checks that closing twice is harmless.
    rig.controller->close();
    rig.controller->close();
    // The stalled stop ended at the transport's time limit, inside close's wait.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.status.isEmpty() && rig.status.last().at(0).toString().startsWith(
                                                          "ONVIF stop failed: "),
                             kWait);
    rig.status.clear();
    rig.controller->stop();
    rig.controller->connect_backend();
    // Nothing is expected to happen, so there is no condition to wait for. The short pause runs
    // the event loop to let a stray status show up.
    QTest::qWait(50);
    QVERIFY(rig.status.isEmpty());
    rig.controller.reset(); // a still-running thread would abort the process here
}

// Runs the tests under a QCoreApplication, which supplies the event loop the waits rely on without
// needing a display.
QTEST_GUILESS_MAIN(TstPtzController)
#include "tst_ptz_controller.moc"
