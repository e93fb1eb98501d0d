// The canvas page's video, offscreen, over the canvas bridge logged in to the fake server and
// the fake sender: that relayed video is painted, how the waiting state and video that has
// stopped look, and that a picture painted small is decoded small.

#include "canvas_page_suite.h"

#include "core/display_text.h"
#include "core/json_read.h"
#include "core/utf8.h"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include <cmath>

using sv::test::accessible;
using sv::test::CanvasFixture;
using sv::test::collect_texts;
using sv::test::find_picture;
using sv::test::jpeg_of;
using sv::test::kWaitMs;
using sv::test::SeenPicture;
using sv::test::spot_picture;

class TstCanvasPageVideo : public sv::test::CanvasPageSuite {
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { open(); }
    void cleanup() { close(); }
    void video_is_painted();
    void waiting_notice_reads_over_a_bright_picture();
    void stopped_video_reads_as_stale_until_the_next_frame();
    void small_painting_decodes_small();
};

void TstCanvasPageVideo::initTestCase() {
    // As a screen reader or a UI-automation client would have it.
    QAccessible::setActive(true);
}

void TstCanvasPageVideo::video_is_painted() {
    auto *receiver = _fx->bridge->findChild<sv::UdpVideoReceiver *>();
    QVERIFY(receiver != nullptr);
    sv::test::VideoSender sender(static_cast<quint16>(receiver->local_port()));
    QVERIFY(sender.send_frame_until(
        sv::test::VideoSender::make_jpeg(QSize(640, 360), QColor(220, 20, 20), 90),
        [&] { return _fx->bridge->hasFrame(); }, kWaitMs));

    const QPointF sample = scene_point(0.75, 0.25);
    QImage shot;
    QVERIFY(QTest::qWaitFor(
        [&] {
            shot = _window->grabWindow();
            const QColor c = shot.pixelColor((sample * shot.devicePixelRatio()).toPoint());
            return c.red() > 180 && c.green() < 70 && c.blue() < 70;
        },
        kWaitMs));
}

// A picture kept from an earlier relay while the new one has not sent a frame: the picture is
// dimmed and "Waiting for video..." reads clearly over it, however bright it is.
void TstCanvasPageVideo::waiting_notice_reads_over_a_bright_picture() {
    QImage white(640, 360, QImage::Format_RGB32);
    white.fill(Qt::white);
    {
        sv::test::VideoSender sender(
            static_cast<quint16>(_fx->bridge->findChild<sv::UdpVideoReceiver *>()->local_port()));
        sender.send_frame(jpeg_of(white));
        QTRY_VERIFY_WITH_TIMEOUT(_fx->bridge->hasFrame(), kWaitMs);
    }
    QVERIFY(item(QStringLiteral("videoNotice")) != nullptr);
    QVERIFY(!item(QStringLiteral("videoNotice"))->isVisible());
    // The server drops the login and the client logs in again: a new relay, no frame yet.
    _fx->session.disconnect();
    QVERIFY(_fx->login(false));
    QTRY_COMPARE_WITH_TIMEOUT(_fx->sent("video_subscribe").size(), 2, kWaitMs);
    QVERIFY(!_fx->bridge->hasFrame());
    // As the page does when it is shown again: the last picture comes back.
    _fx->bridge->registerVideoSurface(
        QVariant::fromValue<QObject *>(item(QStringLiteral("canvasVideo"))));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("videoNotice"))->isVisible(), kWaitMs);
    QCOMPARE(sv::test::shown_text(_window, QStringLiteral("videoNoticeTitle")),
             QStringLiteral("Waiting for video..."));
    QCOMPARE(sv::test::shown_text(_window, QStringLiteral("videoNoticeDetail")),
             QStringLiteral("The picture shown is from before."));

    const double ratio = dimmed_notice_title_contrast();
    QVERIFY2(ratio >= 7.0, qPrintable(QString::number(ratio)));
}

// The relay runs but its frames stop (the server's camera is gone): once the last frame has waited
// the video item's stale time, the picture is dimmed, a notice over it counts the whole seconds
// without video, the dot turns amber and the canvas is described as not live; the control
// connection is still up, so the bridge's own state stays as it was. The next frame makes all of
// it live again.
void TstCanvasPageVideo::stopped_video_reads_as_stale_until_the_next_frame() {
    QImage white(640, 360, QImage::Format_RGB32);
    white.fill(Qt::white);
    QVERIFY(show_picture(white));
    const sv::SteadyTime framed = _now;
    const auto title = [&] {
        return sv::test::shown_text(_window, QStringLiteral("videoNoticeTitle"));
    };
    const auto dot = [&] {
        return item(QStringLiteral("connectionDot"))->property("color").value<QColor>();
    };
    const QColor ok(QStringLiteral("#4cc38a"));
    const QColor warn(QStringLiteral("#f0a431"));

    // Live: nothing over the picture.
    QVERIFY(!item(QStringLiteral("videoNotice"))->isVisible());
    QVERIFY(!item(QStringLiteral("staleShade"))->isVisible());
    QCOMPARE(dot(), ok);
    QCOMPARE(canvas_description(), QStringLiteral("640 × 360 picture, live"));

    // No more frames. Never early: stale at the item's stale time, then each count at its whole
    // second since the frame.
    using ms = std::chrono::milliseconds;
    const ms stale_after = sv::video::VideoPreviewItem::kStaleAfter;
    QCOMPARE(video_item()->stale_after(), stale_after);
    const QList<QPair<ms, QString>> titles = {
        {stale_after - ms(1), QString()}, {stale_after, "No video for 1 s"},
        {ms(1999), "No video for 1 s"},   {ms(2000), "No video for 2 s"},
        {ms(2999), "No video for 2 s"},   {ms(3000), "No video for 3 s"}};
    for (const auto &[since_frame, expected] : titles) {
        let_time_pass(std::chrono::duration_cast<ms>(framed + since_frame - _now));
        QCOMPARE(title(), expected);
        QCOMPARE(dot(), expected.isEmpty() ? ok : warn);
    }

    // What the operator reads, and where: the notice over the middle of the video, in amber,
    // over the dimmed picture; the description says the same.
    QCOMPARE(canvas_description(), QStringLiteral("640 × 360 picture, no video for 3 s; not live"));
    QAccessibleInterface *notice = accessible(_window, QAccessible::StaticText, title());
    QVERIFY(notice != nullptr);
    QCOMPARE(notice->text(QAccessible::Description),
             QStringLiteral("The picture shown is the last one received."));
    QCOMPARE(sv::test::shown_text(_window, QStringLiteral("videoNoticeDetail")),
             QStringLiteral("The picture shown is the last one received."));
    const QPointF notice_centre =
        sv::test::scene_rect(item(QStringLiteral("videoNotice"))).center();
    const QPointF area_centre =
        sv::test::scene_rect(item(QStringLiteral("canvasVideoArea"))).center();
    QVERIFY(std::hypot(notice_centre.x() - area_centre.x(), notice_centre.y() - area_centre.y()) <
            1.0);
    QCOMPARE(dot(), warn);
    QVERIFY(item(QStringLiteral("staleShade"))->isVisible());
    QCOMPARE(sv::test::shown_text(_window, QStringLiteral("canvasStatusText")),
             QStringLiteral("Connected."));
    QVERIFY(_fx->bridge->hasFrame());
    const QPointF corner = item(QStringLiteral("canvasViewport"))->mapToScene(QPointF(10, 10));
    const double ratio = dimmed_notice_title_contrast();
    QVERIFY2(ratio >= 7.0, qPrintable(QString::number(ratio)));

    // The next frame: live again at once.
    QVERIFY(show_picture(white));
    QVERIFY(!item(QStringLiteral("videoNotice"))->isVisible());
    QVERIFY(!item(QStringLiteral("staleShade"))->isVisible());
    QCOMPARE(dot(), ok);
    QCOMPARE(canvas_description(), QStringLiteral("640 × 360 picture, live"));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return sv::test::luminance(_window->grabWindow().pixelColor(corner.toPoint())) > 0.9;
        },
        kWaitMs));
}

// A picture painted at half its size or less is decoded at that scale, while the page still
// reports its own size and maps positions across the picture as painted.
void TstCanvasPageVideo::small_painting_decodes_small() {
    _window->resize(QSize(960, 620)); // the smallest window: a 1600x900 picture at 0.44
    QTRY_COMPARE_WITH_TIMEOUT(_window->size(), QSize(960, 620), kWaitMs);
    auto *receiver = _fx->bridge->findChild<sv::UdpVideoReceiver *>();
    QVERIFY(receiver != nullptr);
    sv::test::VideoSender sender(static_cast<quint16>(receiver->local_port()));
    const QSize size(1600, 900);
    const QByteArray jpeg = sv::test::VideoSender::make_scene_jpeg(size, 1, 70);
    // The first frame is decoded whole; once it is painted, the next ones at the painted scale.
    QVERIFY(QTest::qWaitFor(
        [&] {
            sender.send_frame(jpeg);
            QTest::qWait(40);
            const QImage last = _fx->bridge->last_video_frame();
            return !last.isNull() && last.width() < size.width();
        },
        kWaitMs));
    QQuickItem *video = item(QStringLiteral("canvasVideo"));
    QQuickItem *viewport = item(QStringLiteral("canvasViewport"));
    const QRectF painted = video->property("paintedRect").toRectF();
    QVERIFY2(painted.width() * _window->effectiveDevicePixelRatio() <= size.width() / 2.0,
             qPrintable(QString::number(painted.width())));
    QCOMPARE(_fx->bridge->last_video_frame().size(), QSize(800, 450));
    QCOMPARE(video->property("frameSize").toSize(), size);
    QCOMPARE(QSizeF(viewport->width(), viewport->height()), painted.size());
    QCOMPARE(painted.width() / painted.height(), 1600.0 / 900.0);
}

QTEST_MAIN(TstCanvasPageVideo)
#include "tst_canvas_page_video.moc"
