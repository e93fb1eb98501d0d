// The preview widget's geometry and painting: the picture scaled to the widget, the content
// rectangle, the attached overlay and addon, the display-crop clip and what a paint puts on
// screen.

#include "fake_receiver.h"
#include "painted_feed.h"

#include "shared/video_feed/feed_widget.h"

#include <QPixmap>
#include <QTest>

#include <cmath>

using sv::test::FakeReceiver;
using sv::test::grab_image;
using sv::test::region_of;
using sv::test::solid_image;
using sv::video::VideoFeedPreviewWidget;

namespace {

const QRgb kBackground = sv::test::kFeedBackground;

class Overlay : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    Q_INVOKABLE void set_content_rect(const QRect &rect) { rects << rect; }
    QList<QRect> rects;
};

class Addon : public QWidget {
public:
    explicit Addon(QSize hint)
        : _hint(hint) {}
    QSize sizeHint() const override { return _hint; }

private:
    QSize _hint;
};

// Resize events reach a widget at once only while it is shown.
void show_sized(QWidget &w, QSize size) {
    w.resize(size);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
}

// Gives the widget a display frame without a receiver: pushed in remote mode, then back to local.
void give_local_frame(VideoFeedPreviewWidget &w, const QImage &frame) {
    w.set_remote_mode(true);
    w.push_remote_frame(frame);
    w.set_remote_mode(false);
}

} // namespace

class TstFeedGeometry : public QObject {
    Q_OBJECT

private slots:
    void picture_follows_the_widget_and_the_frame();
    void content_rect_data();
    void content_rect();
    void rotation_data();
    void rotation();
    void overlay_follows_the_widget();
    void addon_placement_data();
    void addon_placement();
    void remote_paint_data();
    void remote_paint();
    void local_paint_from_receiver();
    void display_crop_clip_data();
    void display_crop_clip();
    void status_lines_painted();
    void suspended_paint_does_nothing();
    void remote_rect_survives_dropped_frame();
};

// The picture is scaled into the content area with its aspect kept, again whenever the widget
// or the frame changes.
void TstFeedGeometry::picture_follows_the_widget_and_the_frame() {
    VideoFeedPreviewWidget w;
    show_sized(w, QSize(250, 250));
    QCOMPARE(region_of(grab_image(w), QColor(Qt::red).rgb()), QRect());

    give_local_frame(w, solid_image(200, 100, Qt::red));
    const QRgb red = QColor(Qt::red).rgb();
    QCOMPARE(region_of(grab_image(w), red), QRect(2, 63, 246, 123));
    w.resize(104, 230);
    QCOMPARE(region_of(grab_image(w), red), QRect(2, 90, 100, 50));
    w.resize(54, 304); // narrower: scaled down further
    QCOMPARE(region_of(grab_image(w), red), QRect(2, 139, 50, 25));
    w.resize(404, 404); // scaled up past the frame's own size
    QCOMPARE(region_of(grab_image(w), red), QRect(2, 102, 400, 200));
    // Another frame of the same size at the same widget size replaces the painted picture.
    give_local_frame(w, solid_image(200, 100, Qt::green));
    const QImage shot = grab_image(w);
    QCOMPARE(region_of(shot, QColor(Qt::green).rgb()), QRect(2, 102, 400, 200));
    QCOMPARE(region_of(shot, red), QRect());
}

void TstFeedGeometry::content_rect_data() {
    QTest::addColumn<QSize>("widget");
    QTest::addColumn<QSize>("frame"); // empty: no frame
    QTest::addColumn<QRect>("expected");
    QTest::addRow("even sizes sit one pixel up-left")
        << QSize(200, 220) << QSize(196, 110) << QRect(1, 54, 196, 110);
    QTest::addRow("odd sizes agree with the paint")
        << QSize(201, 221) << QSize(197, 110) << QRect(2, 55, 197, 110);
    QTest::addRow("no frame: inner rectangle")
        << QSize(100, 230) << QSize() << QRect(2, 2, 96, 226);
    QTest::addRow("four pixels wide: whole widget")
        << QSize(4, 220) << QSize(50, 50) << QRect(0, 0, 4, 220);
}

void TstFeedGeometry::content_rect() {
    QFETCH(QSize, widget);
    QFETCH(QSize, frame);
    QFETCH(QRect, expected);
    VideoFeedPreviewWidget w;
    w.resize(widget);
    QCOMPARE(w.size(), widget);
    if (!frame.isEmpty()) {
        give_local_frame(w, solid_image(frame.width(), frame.height(), Qt::red));
        grab_image(w); // the paint scales the frame to the widget
    }
    QCOMPARE(w.content_rect(), expected);
}

void TstFeedGeometry::rotation_data() {
    QTest::addColumn<double>("degrees");
    QTest::addColumn<double>("stored");
    QTest::addRow("negative") << -90.0 << 270.0;
    QTest::addRow("above a turn") << 450.0 << 90.0;
    QTest::addRow("whole turn") << 360.0 << 0.0;
    QTest::addRow("minus a whole turn") << -360.0 << 0.0;
    QTest::addRow("fraction") << 45.5 << 45.5;
    QTest::addRow("not finite") << qQNaN() << qQNaN();
}

// The rotation is stored reduced to one turn; the widget paints and lays out as without it.
void TstFeedGeometry::rotation() {
    QFETCH(double, degrees);
    QFETCH(double, stored);
    VideoFeedPreviewWidget w;
    w.resize(100, 230);
    QCOMPARE(w.content_rect(), QRect(2, 2, 96, 226));
    give_local_frame(w, solid_image(80, 40, Qt::red));
    const QImage before = grab_image(w);
    const QRect content = w.content_rect();
    w.set_rotation(degrees);
    QCOMPARE(w.rotation(), stored);
    QVERIFY(!std::signbit(w.rotation()));
    QCOMPARE(grab_image(w), before);
    QCOMPARE(w.content_rect(), content);
}

void TstFeedGeometry::overlay_follows_the_widget() {
    VideoFeedPreviewWidget w;
    show_sized(w, QSize(320, 240));
    auto *overlay = new Overlay;
    w.set_overlay(overlay);
    QCOMPARE(overlay->parentWidget(), &w);
    QCOMPARE(overlay->geometry(), QRect(0, 0, 320, 240));
    QVERIFY(overlay->rects.isEmpty()); // told only at the next paint or resize

    w.resize(400, 260);
    QCOMPARE(overlay->geometry(), QRect(0, 0, 400, 260));
    QCOMPARE(overlay->rects.size(), 1);
    QCOMPARE(overlay->rects.last(), QRect(2, 2, 396, 256));
    grab_image(w);
    QCOMPARE(overlay->rects.size(), 2);

    // An overlay without the operation is laid out but never told; a deleted one is forgotten.
    auto *plain = new QWidget;
    w.set_overlay(plain);
    w.resize(300, 250);
    QCOMPARE(plain->geometry(), QRect(0, 0, 300, 250));
    QCOMPARE(overlay->rects.size(), 2);
    delete plain;
    w.resize(310, 250);
    grab_image(w);
}

void TstFeedGeometry::addon_placement_data() {
    QTest::addColumn<QSize>("preview");
    QTest::addColumn<QSize>("hint");
    QTest::addColumn<QRect>("expected");
    QTest::addRow("invalid hint, small current size")
        << QSize(640, 480) << QSize() << QRect(508, 378, 120, 90);
    QTest::addRow("hint used") << QSize(640, 480) << QSize(200, 150) << QRect(428, 318, 200, 150);
    QTest::addRow("narrow preview keeps the margin")
        << QSize(100, 480) << QSize() << QRect(12, 378, 120, 90);
}

void TstFeedGeometry::addon_placement() {
    QFETCH(QSize, preview);
    QFETCH(QSize, hint);
    QFETCH(QRect, expected);
    VideoFeedPreviewWidget w;
    w.resize(preview);
    auto *overlay = new Overlay;
    w.set_overlay(overlay);
    auto *addon = new Addon(hint);
    addon->resize(100, 30);
    w.set_addon_widget(addon);
    QCOMPARE(addon->parentWidget(), &w);
    QCOMPARE(addon->geometry(), expected);
    QVERIFY(addon->isVisibleTo(&w));
    // Stacked above the overlay.
    QVERIFY(w.children().indexOf(addon) > w.children().indexOf(overlay));
    w.set_overlay(overlay);
    QVERIFY(w.children().indexOf(addon) > w.children().indexOf(overlay));
}

void TstFeedGeometry::remote_paint_data() {
    QTest::addColumn<QSize>("widget");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QRect>("target");
    QTest::addRow("letterboxed") << QSize(644, 484) << QSize(1920, 1080) << QRect(2, 62, 640, 360);
    QTest::addRow("pillarboxed") << QSize(1004, 304) << QSize(1920, 1080)
                                 << QRect(235, 2, 533, 300);
    QTest::addRow("scaled up") << QSize(644, 484) << QSize(320, 240) << QRect(2, 2, 640, 480);
}

void TstFeedGeometry::remote_paint() {
    QFETCH(QSize, widget);
    QFETCH(QSize, frame);
    QFETCH(QRect, target);
    VideoFeedPreviewWidget w;
    show_sized(w, widget);
    auto *overlay = new Overlay;
    w.set_overlay(overlay);
    w.set_remote_mode(true);
    w.push_remote_frame(solid_image(frame.width(), frame.height(), Qt::red));
    overlay->rects.clear();

    const QImage shot = grab_image(w);
    QCOMPARE(overlay->rects, QList<QRect>{target});
    QCOMPARE(w.content_rect(), target);
    const QRgb red = QColor(Qt::red).rgb();
    QCOMPARE(shot.pixel(target.topLeft()), red);
    QCOMPARE(shot.pixel(target.bottomRight()), red);
    if (target.top() > 2)
        QCOMPARE(shot.pixel(target.left(), target.top() - 1), kBackground);
    if (target.left() > 2)
        QCOMPARE(shot.pixel(target.left() - 1, target.top()), kBackground);
    if (target.right() < widget.width() - 3)
        QCOMPARE(shot.pixel(target.right() + 1, target.top()), kBackground);
}

void TstFeedGeometry::local_paint_from_receiver() {
    FakeReceiver receiver;
    VideoFeedPreviewWidget w;
    w.resize(644, 484);
    w.attach_receiver(&receiver);
    // 16:9 and small enough that Qt scales it on this thread (its scaling pool is not
    // instrumented for the race detector).
    receiver.publish(solid_image(480, 270, Qt::green));
    QTRY_VERIFY(w.display_frame_copy().has_value());
    const QImage shot = grab_image(w);
    const QRgb green = QColor(Qt::green).rgb();
    QCOMPARE(region_of(shot, green), QRect(2, 62, 640, 360));
    QCOMPARE(shot.pixel(2, 61), kBackground);
    QCOMPARE(shot.pixel(641, 422), kBackground);
    // The border is drawn on the frame rectangle, over the background.
    QVERIFY(shot.pixel(1, 200) != kBackground);
}

void TstFeedGeometry::display_crop_clip_data() {
    QTest::addColumn<QList<double>>("crop");
    QTest::addColumn<QRect>("clip");
    using L = QList<double>;
    QTest::addRow("sides") << L{0.1, 0, 0.1, 0} << QRect(66, 2, 512, 480);
    QTest::addRow("all four") << L{0.25, 0.1, 0.25, 0.3} << QRect(162, 50, 320, 288);
    QTest::addRow("width floored at one") << L{0.6, 0, 0.6, 0} << QRect(386, 2, 1, 480);
    QTest::addRow("none") << L{0, 0, 0, 0} << QRect(2, 2, 640, 480);
    QTest::addRow("negative only") << L{-0.1, -0.2, 0, 0} << QRect(2, 2, 640, 480);
}

void TstFeedGeometry::display_crop_clip() {
    QFETCH(QList<double>, crop);
    QFETCH(QRect, clip);
    for (const bool remote : {false, true}) {
        VideoFeedPreviewWidget w;
        w.resize(644, 484);
        w.set_remote_mode(true);
        w.push_remote_frame(solid_image(640, 480, Qt::blue));
        w.set_remote_mode(remote);
        w.set_display_crop(crop[0], crop[1], crop[2], crop[3]);
        const QImage shot = grab_image(w);
        const QRgb blue = QColor(Qt::blue).rgb();
        QCOMPARE(shot.pixel(clip.topLeft()), blue);
        QCOMPARE(shot.pixel(clip.bottomRight()), blue);
        if (clip.left() > 2)
            QCOMPARE(shot.pixel(clip.left() - 1, clip.center().y()), kBackground);
        if (clip.right() < 641)
            QCOMPARE(shot.pixel(clip.right() + 1, clip.center().y()), kBackground);
        if (clip.top() > 2)
            QCOMPARE(shot.pixel(clip.center().x(), clip.top() - 1), kBackground);
        if (clip.bottom() < 481)
            QCOMPARE(shot.pixel(clip.center().x(), clip.bottom() + 1), kBackground);
    }
}

void TstFeedGeometry::status_lines_painted() {
    VideoFeedPreviewWidget w;
    w.resize(400, 230);
    const QImage shot = grab_image(w);
    // Text on the first baseline (25), starting at x 15; the rest of the inside is background.
    bool text_found = false;
    for (int y = 12; y <= 27 && !text_found; ++y)
        for (int x = 15; x < 300 && !text_found; ++x)
            text_found = shot.pixel(x, y) != kBackground;
    QVERIFY(text_found);
    for (int x = 2; x < 14; ++x)
        QCOMPARE(shot.pixel(x, 20), kBackground);
    QCOMPARE(shot.pixel(200, 150), kBackground);
}

void TstFeedGeometry::suspended_paint_does_nothing() {
    VideoFeedPreviewWidget w;
    show_sized(w, QSize(644, 484));
    auto *overlay = new Overlay;
    w.set_overlay(overlay);
    w.set_remote_mode(true);
    w.push_remote_frame(solid_image(1920, 1080, Qt::red));
    grab_image(w);
    const QRect painted = w.content_rect();
    QCOMPARE(painted, QRect(2, 62, 640, 360));
    const qsizetype told = overlay->rects.size();

    w.set_paint_suspended(true);
    w.push_remote_frame(solid_image(320, 480, Qt::red));
    grab_image(w);
    QCOMPARE(w.content_rect(), painted);
    QCOMPARE(overlay->rects.size(), told);
}

void TstFeedGeometry::remote_rect_survives_dropped_frame() {
    VideoFeedPreviewWidget w;
    w.resize(644, 484);
    w.set_remote_mode(true);
    w.push_remote_frame(solid_image(1920, 1080, Qt::red));
    grab_image(w);
    w.push_remote_frame(std::nullopt);
    const QImage shot = grab_image(w);
    QCOMPARE(w.content_rect(), QRect(2, 62, 640, 360));
    QCOMPARE(shot.pixel(320, 240), kBackground); // status lines now, no picture
    w.set_remote_mode(false);
    QCOMPARE(w.content_rect(), QRect(2, 2, 640, 480));
}

QTEST_MAIN(TstFeedGeometry)
#include "tst_feed_geometry.moc"
