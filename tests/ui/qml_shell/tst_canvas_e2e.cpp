// The whole client window, offscreen: the workspace logs in to the fake server through the
// login page's bridge, the window switches to the canvas page, the relayed video is painted, the
// operator picks a tracker, sees it where the server put it on the picture, drags it (the server
// reads the moves), and goes back with Disconnect.

#include "support/desk_fixture.h"

#include "client_app/video_receiver.h"
#include "support/video_sender.h"
#include "ui/qml_shell/typography.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cmath>
#include <memory>

using sv::test::FakeServer;
using sv::test::kWaitMs;

using sv::test::centre_of;

class TstCanvasE2e : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void operator_drags_a_tracker_over_live_video();
};

void TstCanvasE2e::initTestCase() {
    qunsetenv("SORVANELLE_UPDATE_MANIFEST_URL");
    qunsetenv("SORVANELLE_AUTOMATIC_UPDATE_CHECKS");
    sv::ui::registry::setup();
}

void TstCanvasE2e::operator_drags_a_tracker_over_live_video() {
    sv::test::Desk desk;
    QVERIFY(desk.load());
    FakeServer &server = *desk.server;
    sv::ui::ClientWorkspace &workspace = *desk.workspace;
    QQuickWindow *window = desk.window;
    QVERIFY(QTest::qWaitForWindowExposed(window));
    const auto item = [&](const QString &name) { return desk.item(name); };

    desk.connect_as(QStringLiteral("Ann"));
    QTRY_COMPARE_WITH_TIMEOUT(workspace.bridge()->currentPage(), QStringLiteral("canvas"), kWaitMs);

    // Relayed video reaches the page's video item and is painted. The relay starts when the
    // canvas bridge hears of the login, which may come a turn after the page has turned: the
    // page follows the session's state as it stands once the connection is made, and the
    // server's acknowledgement may have been read by then.
    sv::UdpVideoReceiver *receiver = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (receiver = workspace.canvas_bridge()->findChild<sv::UdpVideoReceiver *>()) != nullptr,
        kWaitMs);
    sv::test::VideoSender sender(static_cast<quint16>(receiver->local_port()));
    QQuickItem *viewport = item(QStringLiteral("canvasViewport"));
    const auto scene = [&](double nx, double ny) {
        return viewport->mapToScene(QPointF(nx * viewport->width(), ny * viewport->height()));
    };
    QVERIFY(sender.send_frame_until(
        sv::test::VideoSender::make_jpeg(QSize(640, 360), QColor(20, 200, 40), 90),
        [&] {
            const QImage shot = window->grabWindow();
            const QColor c = shot.pixelColor(scene(0.8, 0.2).toPoint() * shot.devicePixelRatio());
            return c.green() > 160 && c.red() < 80 && c.blue() < 90;
        },
        kWaitMs));
    QCOMPARE(workspace.canvas_bridge()->statusText(), QStringLiteral("Connected."));

    // Pick the first tracker from the list on the page.
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("trackerOption_0")) != nullptr, kWaitMs);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                      centre_of(item(QStringLiteral("trackerOption_0"))));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("trackerMarker_Alpha")) != nullptr, kWaitMs);

    // The fake server puts Alpha at (0.25, 0.5) of the video.
    const QPointF drawn = item(QStringLiteral("trackerMarker_Alpha"))->mapToScene(QPointF());
    const QPointF expected = scene(0.25, 0.5);
    QVERIFY(std::hypot(drawn.x() - expected.x(), drawn.y() - expected.y()) < 0.5);

    // Drag it: one tracker_move per pointer move, at the pointer's place on the video.
    const QPoint press = expected.toPoint();
    const QList<QPoint> path = {press + QPoint(25, 0), press + QPoint(50, -20),
                                press + QPoint(75, -40)};
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, press);
    for (const QPoint &point : path)
        QTest::mouseMove(window, point);
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, path.last());
    const auto moves = [&] {
        QList<sv::remote::Json> out;
        for (const auto &m : server.received_messages()) {
            if (m.value("type", "") == "tracker_move")
                out.append(m);
        }
        return out;
    };
    QTRY_COMPARE_WITH_TIMEOUT(moves().size(), path.size(), kWaitMs);
    const auto sent = moves();
    for (int i = 0; i < path.size(); ++i) {
        const QPointF local = viewport->mapFromScene(QPointF(path[i]));
        QVERIFY(std::abs(sent[i].value("nx", -1.0) - local.x() / viewport->width()) < 1e-9);
        QVERIFY(std::abs(sent[i].value("ny", -1.0) - local.y() / viewport->height()) < 1e-9);
    }

    // The way back: Disconnect returns to the login page.
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                      centre_of(item(QStringLiteral("disconnectButton"))));
    QTRY_COMPARE_WITH_TIMEOUT(workspace.bridge()->currentPage(), QStringLiteral("login"), kWaitMs);
    workspace.shutdown();
}

QTEST_MAIN(TstCanvasE2e)
#include "tst_canvas_e2e.moc"
