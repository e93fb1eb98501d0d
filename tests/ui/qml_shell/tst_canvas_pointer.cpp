// The canvas bridge's pointer interaction against the fake server over loopback: what a drag,
// a hit test, the wheel, a rise reset and free move put on the wire, and when the page is told.

#include "canvas_fixture.h"

#include <QElapsedTimer>
#include <QPointF>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>

using sv::remote::Json;
using sv::test::CanvasFixture;
using sv::test::kWaitMs;
using sv::test::login_and_select_alpha;

class TstCanvasPointer : public QObject {
    Q_OBJECT

private slots:
    void drag_clamps_and_sends_each_move();
    void drag_sends_before_the_page_is_told();
    void hit_test_data();
    void hit_test();
    void wheel_rise_data();
    void wheel_rise();
    void rise_reset();
    void rises_of_any_size_data();
    void rises_of_any_size();
    void free_move();
};

void TstCanvasPointer::drag_clamps_and_sends_each_move() {
    CanvasFixture fx;
    QVERIFY(login_and_select_alpha(fx));
    QSignalSpy trackers(fx.bridge, &sv::ui::ClientCanvasBridge::trackersChanged);

    // Not the selected tracker: no drag, so its updates send nothing.
    fx.bridge->startTrackerDrag(QStringLiteral("Beta"));
    fx.bridge->updateTrackerDrag(QStringLiteral("Beta"), 0.1, 0.1);

    fx.bridge->startTrackerDrag(QStringLiteral("Alpha"));
    QCOMPARE(trackers.size(), 0); // the tracker moves with the first update
    fx.bridge->updateTrackerDrag(QStringLiteral("Alpha"), 1.7, -0.2);
    QCOMPARE(trackers.size(), 1);
    QCOMPARE(fx.record("Alpha")->nx, 1.0);
    QCOMPARE(fx.record("Alpha")->ny, 0.0);
    QCOMPARE(fx.bridge->trackers().first().toMap().value("nx").toDouble(), 1.0);
    fx.bridge->updateTrackerDrag(QStringLiteral("Alpha"), 0.3, 0.6);
    fx.bridge->updateTrackerDrag(QStringLiteral("Other"), 0.9, 0.9);
    fx.bridge->endTrackerDrag();
    fx.bridge->updateTrackerDrag(QStringLiteral("Alpha"), 0.4, 0.4);

    fx.flush();
    const auto moves = fx.sent("tracker_move");
    QCOMPARE(moves.size(), 2);
    QCOMPARE(moves[0].dump(), std::string(R"({"type":"tracker_move","nx":1.0,"ny":0.0})"));
    QCOMPARE(moves[1].value("nx", -1.0), 0.3);
    QCOMPARE(moves[1].value("ny", -1.0), 0.6);
    QCOMPARE(fx.record("Alpha")->nx, 0.3);

    // A started drag keeps sending after the server disables remote control.
    fx.bridge->startTrackerDrag(QStringLiteral("Alpha"));
    fx.push_state(R"({"remote_enabled":false,"trackers":["Alpha","Beta"]})");
    fx.bridge->updateTrackerDrag(QStringLiteral("Alpha"), 0.5, 0.5);
    fx.flush();
    QCOMPARE(fx.sent("tracker_move").size(), 3);
}

// The page redraws after the message has gone out, so the redraw never holds it up.
void TstCanvasPointer::drag_sends_before_the_page_is_told() {
    CanvasFixture fx;
    QVERIFY(login_and_select_alpha(fx));
    fx.flush();
    fx.bridge->startTrackerDrag(QStringLiteral("Alpha"));
    int told = 0;
    bool sent_before = false;
    connect(fx.bridge, &sv::ui::ClientCanvasBridge::trackersChanged, fx.bridge, [&] {
        ++told;
        // The fake server reads on its own thread; this one only waits for it (a move that
        // was not sent yet never comes while this handler runs).
        QElapsedTimer waited;
        waited.start();
        while (fx.sent("tracker_move").isEmpty() && waited.elapsed() < kWaitMs)
            QThread::msleep(1);
        sent_before = !fx.sent("tracker_move").isEmpty();
    });
    fx.bridge->updateTrackerDrag(QStringLiteral("Alpha"), 0.4, 0.6);
    QCOMPARE(told, 1);
    QVERIFY(sent_before);
    QCOMPARE(fx.record("Alpha")->nx, 0.4);
}

void TstCanvasPointer::hit_test_data() {
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<QByteArray>("position");
    QTest::addColumn<QPointF>("point");
    QTest::addColumn<bool>("hit");

    const QByteArray centre = "[0.5,0.5]";
    QTest::addRow("16 px away") << 800.0 << 450.0 << centre << QPointF(0.52, 0.5) << true;
    QTest::addRow("22.5 px away") << 800.0 << 450.0 << centre << QPointF(0.5, 0.55) << false;
    QTest::addRow("exactly 20 px") << 160.0 << 160.0 << centre << QPointF(0.625, 0.5) << true;
    QTest::addRow("30 px") << 160.0 << 160.0 << centre << QPointF(0.6875, 0.5) << false;
    QTest::addRow("outside the video, clamped first")
        << 160.0 << 160.0 << QByteArray("[0.0,0.5]") << QPointF(-0.5, 0.5) << true;
    QTest::addRow("degenerate view counts as 1 px")
        << 0.0 << std::nan("") << centre << QPointF(1.0, 0.0) << true;
}

void TstCanvasPointer::hit_test() {
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(QByteArray, position);
    QFETCH(QPointF, point);
    QFETCH(bool, hit);
    CanvasFixture fx;
    QVERIFY(fx.login());
    fx.push_state(QByteArray(R"({"trackers":["A","B"],"tracker_positions":{"A":)" + position + "}}")
                      .constData());
    fx.bridge->setViewportSize(width, height);
    // Nothing selected: nothing can be hit.
    QCOMPARE(fx.bridge->hitTrackerAt(point.x(), point.y()), QString());
    fx.bridge->selectTrackerIndex(0);
    QCOMPARE(fx.bridge->hitTrackerAt(point.x(), point.y()), hit ? QStringLiteral("A") : QString());
}

void TstCanvasPointer::wheel_rise_data() {
    QTest::addColumn<QList<QPointF>>("events"); // (angle, pixel)
    QTest::addColumn<QList<qint64>>("steps");

    using Steps = QList<qint64>;
    QTest::addRow("one notch") << QList<QPointF>{{120, 0}} << Steps{200};
    QTest::addRow("two halves") << QList<QPointF>{{60, 0}, {60, 0}} << Steps{200};
    QTest::addRow("three notches at once") << QList<QPointF>{{360, 0}} << Steps{600};
    QTest::addRow("negative remainder kept")
        << QList<QPointF>{{-180, 0}, {-60, 0}} << Steps{-200, -200};
    QTest::addRow("halves cancel") << QList<QPointF>{{-60, 0}, {60, 0}} << Steps{};
    QTest::addRow("pixels") << QList<QPointF>{{0, 12}, {0, 12}, {0, 12}} << Steps{200};
    QTest::addRow("pixel input wins") << QList<QPointF>{{120, 12}} << Steps{};
    QTest::addRow("remainders independent")
        << QList<QPointF>{{60, 0}, {0, 20}, {60, 0}, {0, 10}} << Steps{200, 200};
    QTest::addRow("fraction of a unit cut") << QList<QPointF>{{119.9, 0}, {0.9, 0}} << Steps{};
    QTest::addRow("no limit on the rise")
        << QList<QPointF>{{120, 0}, {120, 0}, {120, 0}, {120, 0}, {120, 0}}
        << Steps{200, 200, 200, 200, 200};
    const double inf = std::numeric_limits<double>::infinity();
    QTest::addRow("non-finite ignored")
        << QList<QPointF>{{inf, 0}, {std::nan(""), 0}, {0, -inf}, {120, 0}} << Steps{200};
    // Far beyond any wheel: as many notches as a 64-bit step holds, and no remainder kept.
    const qint64 most = std::numeric_limits<qint64>::max() / 200 * 200;
    QTest::addRow("steps beyond 32 bits, and beyond what a step holds")
        << QList<QPointF>{{1e300, 0}, {0, -1e12}, {120, 0}, {0, -1e300}, {0, -30}}
        << Steps{most, -6666666666600, 200, -most, -200};
}

void TstCanvasPointer::wheel_rise() {
    QFETCH(QList<QPointF>, events);
    QFETCH(QList<qint64>, steps);
    CanvasFixture fx;
    QVERIFY(login_and_select_alpha(fx));
    // Wheel input for another tracker is refused.
    fx.bridge->adjustTrackerRise(QStringLiteral("Beta"), 120, 0);
    for (const QPointF &event : events)
        fx.bridge->adjustTrackerRise(QStringLiteral("Alpha"), event.x(), event.y());

    fx.flush();
    QList<qint64> sent;
    qint64 total = 0;
    for (const auto &m : fx.sent("tracker_rise")) {
        sent << m.value("delta", qint64(0));
        total += m.value("delta", qint64(0));
    }
    QCOMPARE(sent, steps);
    QCOMPARE(fx.record("Alpha")->rise, total);
    QCOMPARE(fx.record("Beta")->rise, qint64(0));
}

void TstCanvasPointer::rise_reset() {
    CanvasFixture fx;
    QVERIFY(fx.login());
    fx.push_state(R"({"trackers":["Alpha","Beta"],"tracker_rises":{"Alpha":600,"Beta":400}})");
    // Nothing anywhere: no target.
    fx.bridge->resetActiveTrackerRise();
    fx.bridge->selectTrackerIndex(0);
    fx.bridge->resetTrackerRise(QStringLiteral("Beta")); // not selected
    fx.bridge->resetTrackerRise(QStringLiteral("Alpha"));
    QCOMPARE(fx.bridge->trackers().first().toMap().value("rise").toInt(), 0);
    fx.bridge->resetTrackerRise(QStringLiteral("Alpha")); // already 0: nothing
    // The hovered tracker comes before the selected one, whatever it is.
    fx.bridge->setTrackerHover(QStringLiteral("Beta"));
    fx.bridge->resetActiveTrackerRise();

    fx.flush();
    QList<int> sent;
    for (const auto &m : fx.sent("tracker_rise"))
        sent << m.value("delta", 0);
    QCOMPARE(sent, QList<int>({-600, -400}));
}

void TstCanvasPointer::rises_of_any_size_data() {
    QTest::addColumn<QByteArray>("rise");    // the selected tracker's rise in the server's state
    QTest::addColumn<QString>("action");     // what the operator does: "", "up", "down", "reset"
    QTest::addColumn<qint64>("shown");       // its rise then
    QTest::addColumn<QList<qint64>>("sent"); // the tracker_rise deltas
    QTest::addColumn<QByteArray>("echo");    // the rise the server's next state holds
    QTest::addColumn<qint64>("echoed");      // read as

    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    using Steps = QList<qint64>;
    QTest::addRow("beyond 32 bits") << QByteArray("2147483648") << "" << qint64(2147483648)
                                    << Steps{} << QByteArray("2147483649") << qint64(2147483649);
    QTest::addRow("beyond 53 bits")
        << QByteArray("9007199254740993") << "" << qint64(9007199254740993) << Steps{}
        << QByteArray("9007199254740995") << qint64(9007199254740995);
    QTest::addRow("beyond 64 bits")
        << QByteArray("9223372036854775808") << "" << max << Steps{} << QByteArray("1e30") << max;
    QTest::addRow("a notch up at the top of 32 bits")
        << QByteArray("2147483647") << "up" << qint64(2147483847) << Steps{200}
        << QByteArray("2147483847") << qint64(2147483847);
    QTest::addRow("a notch up near the top of 64 bits")
        << QByteArray("9223372036854775707") << "up" << max << Steps{200}
        << QByteArray("9223372036854775907") << max;
    QTest::addRow("a notch down near the bottom of 64 bits")
        << QByteArray("-9223372036854775708") << "down" << min << Steps{-200}
        << QByteArray("-9223372036854775908") << min;
    QTest::addRow("reset beyond 32 bits") << QByteArray("5000000000") << "reset" << qint64(0)
                                          << Steps{-5000000000} << QByteArray("0") << qint64(0);
    QTest::addRow("reset at the bottom of 64 bits")
        << QByteArray("-9223372036854775808") << "reset" << qint64(0) << Steps{max}
        << QByteArray("0") << qint64(0);
}

// A rise has no range. However large the server's or the wheel's, the selected tracker keeps
// following the server's states, the marker shows the rise whole, and what the client sends
// never wraps.
void TstCanvasPointer::rises_of_any_size() {
    QFETCH(QByteArray, rise);
    QFETCH(QString, action);
    QFETCH(QByteArray, echo);
    CanvasFixture fx;
    QVERIFY(login_and_select_alpha(fx));
    fx.push_state(
        (R"({"trackers":["Alpha","Beta"],"tracker_rises":{"Alpha":)" + rise + "}}").constData());
    if (action == QLatin1String("up"))
        fx.bridge->adjustTrackerRise(QStringLiteral("Alpha"), 120, 0);
    else if (action == QLatin1String("down"))
        fx.bridge->adjustTrackerRise(QStringLiteral("Alpha"), 0, -30);
    else if (action == QLatin1String("reset"))
        fx.bridge->resetActiveTrackerRise();
    QTEST(qint64(fx.record("Alpha")->rise), "shown");
    QTEST(fx.bridge->trackers().value(0).toMap().value("rise").toLongLong(), "shown");
    const auto *shown = fx.bridge->shownTrackers();
    QCOMPARE(shown->data(shown->index(0, 0), shown->roleNames().key("riseText")).toString(),
             QString::number(fx.record("Alpha")->rise));
    fx.flush();
    QList<qint64> sent;
    for (const auto &m : fx.sent("tracker_rise"))
        sent << m.value("delta", qint64(0));
    QTEST(sent, "sent");

    // The next state moves the tracker and locks the other: both show.
    fx.push_state((R"({"trackers":["Alpha","Beta"],"tracker_positions":{"Alpha":[0.1,0.2]},)"
                   R"("tracker_locks":{"Beta":"bob"},"tracker_rises":{"Alpha":)" +
                   echo + "}}")
                      .constData());
    QCOMPARE(fx.bridge->selectedTrackerName(), QStringLiteral("Alpha"));
    QCOMPARE(fx.bridge->trackers().value(0).toMap().value("nx").toDouble(), 0.1);
    QCOMPARE(fx.bridge->trackerOptions(), QStringList({"Alpha", "Beta - locked by bob"}));
    QTEST(qint64(fx.record("Alpha")->rise), "echoed");
}

void TstCanvasPointer::free_move() {
    CanvasFixture fx;
    QVERIFY(login_and_select_alpha(fx));
    QSignalSpy active(fx.bridge, &sv::ui::ClientCanvasBridge::freeMoveActiveChanged);

    fx.bridge->tickFreeMove(); // off: nothing
    fx.bridge->updateFreeMovePosition(0.9, 0.9);
    fx.bridge->toggleFreeMove(QStringLiteral("Beta")); // not the selected tracker
    QVERIFY(!fx.bridge->freeMoveActive());

    fx.bridge->toggleFreeMove(QStringLiteral("Alpha"));
    QVERIFY(fx.bridge->freeMoveActive());
    QVERIFY(fx.bridge->trackers().first().toMap().value("free_move").toBool());
    fx.bridge->tickFreeMove(); // the record's position: (0.25, 0.5)
    fx.bridge->updateFreeMovePosition(0.3, 1.4);
    QCOMPARE(fx.record("Alpha")->ny, 1.0);
    fx.bridge->tickFreeMove();
    fx.bridge->tickFreeMove();
    // A server state keeps the flag on the tracker in free move.
    fx.push_state(R"({"trackers":["Alpha","Beta"]})");
    QVERIFY(fx.record("Alpha")->free_move);
    fx.bridge->toggleFreeMove(QStringLiteral("Alpha"));
    QVERIFY(!fx.bridge->freeMoveActive());
    fx.bridge->tickFreeMove();
    fx.bridge->exitFreeMove(); // already off: nothing
    QCOMPARE(active.size(), 2);

    fx.flush();
    QList<QPointF> sent;
    for (const auto &m : fx.sent("tracker_move"))
        sent << QPointF(m.value("nx", -1.0), m.value("ny", -1.0));
    QCOMPARE(sent, QList<QPointF>({{0.25, 0.5}, {0.3, 1.0}, {0.3, 1.0}}));
}

QTEST_MAIN(TstCanvasPointer)
#include "tst_canvas_pointer.moc"
