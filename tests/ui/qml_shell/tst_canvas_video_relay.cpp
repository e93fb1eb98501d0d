// The canvas's video relay against the fake server and the fake sender over loopback: the
// subscription, frames handed to the page's video surface, surfaces registered late or null,
// the unsubscription before the relay stops, frames of a stopped receiver, a failed bind.

#include "canvas_fixture.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

using sv::remote::Json;
using sv::test::CanvasFixture;
using sv::test::CountingSurface;
using sv::test::jpeg;
using sv::test::kWaitMs;
using sv::test::receiver_of;

class TstCanvasVideoRelay : public QObject {
    Q_OBJECT

private slots:
    void relay_subscribes_and_delivers_frames();
    void late_and_null_surfaces();
    void shutdown_unsubscribes_before_stopping();
    void frames_of_a_stopped_receiver_are_dropped();
    void bind_failure();
};

void TstCanvasVideoRelay::relay_subscribes_and_delivers_frames() {
    CanvasFixture fx;
    CountingSurface surface;
    // A surface may register before anything runs; nothing is pushed without a frame.
    fx.bridge->registerVideoSurface(QVariant::fromValue<QObject *>(&surface));
    QCOMPARE(surface.pushes, 0);
    QVERIFY(fx.login());
    QCOMPARE(fx.bridge->statusText(),
             QStringLiteral("Connected. Waiting for remote canvas stream..."));

    const auto subscribe = fx.sent("video_subscribe");
    QCOMPARE(subscribe.size(), 1);
    auto *receiver = receiver_of(fx.bridge);
    QVERIFY(receiver != nullptr);
    QCOMPARE(subscribe.first().value("udp_port", 0), receiver->local_port());
    QCOMPARE(subscribe.first().value("enabled", false), true);
    QVERIFY(!subscribe.first().contains("zone_id"));

    QSignalSpy has_frame(fx.bridge, &sv::ui::ClientCanvasBridge::hasFrameChanged);
    sv::test::VideoSender sender(static_cast<quint16>(receiver->local_port()));
    sender.send_frame(jpeg(Qt::red));
    QTRY_COMPARE_WITH_TIMEOUT(surface.pushes, 1, kWaitMs);
    QVERIFY(fx.bridge->hasFrame());
    QCOMPARE(has_frame.size(), 1);
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Connected."));
    QCOMPARE(surface.frame.size(), QSize(64, 36));

    // A tracker text outlives the next frame; after the operator's next action the following
    // frame shows the live state again.
    fx.push_state(R"({"trackers":["Alpha"],"tracker_locks":{"Alpha":"bob"}})");
    fx.bridge->selectTrackerIndex(0);
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Tracker locked by bob."));
    sender.send_frame(jpeg(Qt::blue));
    QTRY_COMPARE_WITH_TIMEOUT(surface.pushes, 2, kWaitMs);
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Tracker locked by bob."));
    QCOMPARE(has_frame.size(), 1);
    fx.bridge->resetActiveTrackerRise(); // an action, even one with nothing to reset
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Tracker locked by bob."));
    sender.send_frame(jpeg(Qt::blue));
    QTRY_COMPARE_WITH_TIMEOUT(surface.pushes, 3, kWaitMs);
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Connected."));

    // Unregistering leaves the picture; later frames reach no surface.
    fx.bridge->unregisterVideoSurface();
    sender.send_frame(jpeg(Qt::green));
    QTRY_VERIFY_WITH_TIMEOUT(fx.bridge->last_video_frame().pixelColor(32, 18).green() > 200,
                             kWaitMs);
    QCOMPARE(surface.pushes, 3);
    QCOMPARE(surface.clears, 0);
}

void TstCanvasVideoRelay::late_and_null_surfaces() {
    CanvasFixture fx;
    QVERIFY(fx.login());
    sv::test::VideoSender sender(static_cast<quint16>(receiver_of(fx.bridge)->local_port()));

    fx.bridge->registerVideoSurface(QVariant());
    sender.send_frame(jpeg(Qt::red));
    QTRY_VERIFY_WITH_TIMEOUT(fx.bridge->hasFrame(), kWaitMs);

    // A surface registered late shows the last frame at once.
    CountingSurface late;
    fx.bridge->registerVideoSurface(QVariant::fromValue<QObject *>(&late));
    QCOMPARE(late.pushes, 1);
    QVERIFY(late.frame.pixelColor(32, 18).red() > 200);

    // A surface that its page destroyed is forgotten without a word.
    auto *doomed = new CountingSurface;
    fx.bridge->registerVideoSurface(QVariant::fromValue<QObject *>(doomed));
    delete doomed;
    sender.send_frame(jpeg(Qt::blue));
    QTRY_VERIFY_WITH_TIMEOUT(fx.bridge->last_video_frame().pixelColor(32, 18).blue() > 200,
                             kWaitMs);
    QCOMPARE(late.pushes, 1);

    // After the relay stopped the last picture is still handed to a new surface.
    fx.server.close_client();
    QTRY_COMPARE_WITH_TIMEOUT(fx.bridge->statusText(), QStringLiteral("Disconnected."), kWaitMs);
    CountingSurface after;
    fx.bridge->registerVideoSurface(QVariant::fromValue<QObject *>(&after));
    QCOMPARE(after.pushes, 1);
    QVERIFY(!fx.bridge->hasFrame());
}

void TstCanvasVideoRelay::shutdown_unsubscribes_before_stopping() {
    CanvasFixture fx;
    CountingSurface surface;
    fx.bridge->registerVideoSurface(QVariant::fromValue<QObject *>(&surface));
    QVERIFY(fx.login());
    const int port = receiver_of(fx.bridge)->local_port();
    QSignalSpy status(fx.bridge, &sv::ui::ClientCanvasBridge::statusChanged);

    fx.bridge->shutdown();
    QVERIFY(fx.session.is_connected());
    QCOMPARE(surface.clears, 1);
    QCOMPARE(status.size(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(fx.bridge->findChildren<sv::UdpVideoReceiver *>().isEmpty(), kWaitMs);
    fx.flush();
    const auto subscribe = fx.sent("video_subscribe");
    QCOMPARE(subscribe.size(), 2);
    QCOMPARE(subscribe.last().dump(),
             Json({{"type", "video_subscribe"}, {"enabled", false}, {"udp_port", port}}).dump());

    // A second stop finds no relay: nothing sent, the surface not cleared again.
    fx.bridge->shutdown();
    fx.flush();
    QCOMPARE(fx.sent("video_subscribe").size(), 2);
    QCOMPARE(surface.clears, 1);
}

void TstCanvasVideoRelay::frames_of_a_stopped_receiver_are_dropped() {
    CanvasFixture fx;
    CountingSurface surface;
    fx.bridge->registerVideoSurface(QVariant::fromValue<QObject *>(&surface));
    QVERIFY(fx.login());
    const QPointer<sv::UdpVideoReceiver> receiver = receiver_of(fx.bridge);
    QVERIFY(receiver != nullptr);

    // A frame that a receiver hands over after its relay stopped never reaches the surface or
    // the status.
    const QImage frame = QImage::fromData(jpeg(Qt::red));
    fx.session.disconnect();
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Disconnected."));
    QVERIFY(receiver != nullptr); // deleted later
    emit receiver->frame_available(frame);
    QCoreApplication::processEvents();
    QCOMPARE(surface.pushes, 0);
    QVERIFY(!fx.bridge->hasFrame());
    QVERIFY(fx.bridge->last_video_frame().isNull());
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Disconnected."));

    // The next login's receiver is the one that counts. It hands its frames over to this thread
    // itself: one reaches the surface as it is handed over, without another turn of the loop.
    QVERIFY(fx.login(false));
    QTRY_VERIFY_WITH_TIMEOUT(receiver_of(fx.bridge) != nullptr, kWaitMs);
    emit receiver_of(fx.bridge)->frame_available(frame);
    QCOMPARE(surface.pushes, 1);
    QVERIFY(fx.bridge->hasFrame());
}

void TstCanvasVideoRelay::bind_failure() {
    CanvasFixture fx(sv::test::server_options(false, true));
    QVERIFY(fx.login(false));
    QTRY_VERIFY_WITH_TIMEOUT(fx.server.client_connected(), kWaitMs);

    // Use up this process's descriptors so that the relay cannot open its socket.
    rlimit saved{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    rlimit tight = saved;
    tight.rlim_cur = 256;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &tight) == 0);
    std::vector<int> hogs;
    for (int fd; (fd = ::dup(0)) >= 0;)
        hogs.push_back(fd);

    fx.server.send_message({{"type", "ack"}, {"message", "hello"}});
    const bool failed = QTest::qWaitFor(
        [&] { return fx.bridge->statusText() == QLatin1String("Video relay bind failed."); },
        kWaitMs);
    for (int fd : hogs)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    QVERIFY(failed);
    QVERIFY(fx.session.is_authenticated());
    QVERIFY(!fx.bridge->hasFrame());
    fx.flush();
    QVERIFY(fx.sent("video_subscribe").isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(fx.bridge->findChildren<sv::UdpVideoReceiver *>().isEmpty(), kWaitMs);
}

QTEST_MAIN(TstCanvasVideoRelay)
#include "tst_canvas_video_relay.moc"
