// Both video surfaces rendered through a real Quick window (offscreen platform, software scene
// graph): the grabbed pixels show the background, the fitted and centred frame, mirroring and
// the tile's source crop.
#include "core/picture_size.h"
#include "shared/video_tile/video_tile.h"
#include "video/preview_item.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>

using sv::video::HomeVideoTile;
using sv::video::PaintedVideoItem;
using sv::video::VideoPreviewItem;
using namespace std::chrono_literals;

namespace {

const QColor kBackground(QStringLiteral("#090d14"));

// A frame of cols x rows solid cells, each of its own colour, so every interior pixel tells
// which part of the frame was drawn there.
QImage grid_frame(int width, int height, int cols = 4, int rows = 4) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const QColor colour = QColor::fromHsv((c * rows + r) * 360 / (cols * rows),
                                                  200 + 50 * (r % 2), 160 + 90 * (c % 2));
            const int x0 = c * width / cols;
            const int y0 = r * height / rows;
            painter.fillRect(x0, y0, (c + 1) * width / cols - x0, (r + 1) * height / rows - y0,
                             colour);
        }
    }
    return image;
}

bool near(QColor a, QColor b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Distance (in the same unit as v) from v to the nearest multiple of step, plus the edges.
double to_boundary(double v, double step, double extent) {
    const double r = std::fmod(v, step);
    return std::min({r, step - r, v, extent - v});
}

// Checks every pixel of the grab that is not within a blending margin of an edge: outside dst it
// is background, inside it shows the pixel of `frame` at the matching place of `src` (or
// background where src reaches outside the frame). Returns the number of frame pixels checked.
int verify_paint(const QImage &grab, const QRectF &dst, const QRectF &src, const QImage &frame,
                 int cols = 4, int rows = 4) {
    const double margin = 1.6;
    const double cell_w = double(frame.width()) / cols;
    const double cell_h = double(frame.height()) / rows;
    const double fx_per_px = dst.width() > 0 ? src.width() / dst.width() : 0;
    const double fy_per_px = dst.height() > 0 ? src.height() / dst.height() : 0;
    const double fmargin_x = std::max(margin, margin * fx_per_px);
    const double fmargin_y = std::max(margin, margin * fy_per_px);
    int checked = 0;
    for (int y = 0; y < grab.height(); ++y) {
        for (int x = 0; x < grab.width(); ++x) {
            const double px = x + 0.5;
            const double py = y + 0.5;
            const QColor got = grab.pixelColor(x, y);
            const bool inside = px > dst.left() + margin && px < dst.right() - margin &&
                                py > dst.top() + margin && py < dst.bottom() - margin;
            const bool outside = px < dst.left() - margin || px > dst.right() + margin ||
                                 py < dst.top() - margin || py > dst.bottom() + margin;
            QColor want;
            if (outside) {
                want = kBackground;
            } else if (inside) {
                const double fx = src.left() + (px - dst.left()) * fx_per_px;
                const double fy = src.top() + (py - dst.top()) * fy_per_px;
                const bool in_frame =
                    fx >= 0 && fy >= 0 && fx < frame.width() && fy < frame.height();
                if (!in_frame) {
                    if (fx > -fmargin_x && fy > -fmargin_y && fx < frame.width() + fmargin_x &&
                        fy < frame.height() + fmargin_y)
                        continue;
                    want = kBackground;
                } else {
                    if (to_boundary(fx, cell_w, frame.width()) < fmargin_x ||
                        to_boundary(fy, cell_h, frame.height()) < fmargin_y) {
                        // Interior cell edges blend; the frame's own edges are handled by dst.
                        const bool cell_edge_x = std::fmod(fx, cell_w) < fmargin_x ||
                                                 cell_w - std::fmod(fx, cell_w) < fmargin_x;
                        const bool cell_edge_y = std::fmod(fy, cell_h) < fmargin_y ||
                                                 cell_h - std::fmod(fy, cell_h) < fmargin_y;
                        if (cell_edge_x || cell_edge_y)
                            continue;
                    }
                    want = frame.pixelColor(int(fx), int(fy));
                    ++checked;
                }
            } else {
                continue;
            }
            if (!near(got, want)) {
                qWarning("pixel (%d, %d): got %s, want %s", x, y, qPrintable(got.name()),
                         qPrintable(want.name()));
                return -1;
            }
        }
    }
    return checked;
}

// Either video item, by the name a test row gives it: "preview" or "tile".
PaintedVideoItem *make_item(const QString &kind, QQuickItem *parent = nullptr) {
    if (kind == QLatin1String("preview"))
        return new VideoPreviewItem(parent);
    return new HomeVideoTile(parent);
}

// A "kind" column with one row for each video item.
void add_kind_rows() {
    QTest::addColumn<QString>("kind");
    QTest::addRow("preview") << "preview";
    QTest::addRow("tile") << "tile";
}

// A shown window holding one item that fills it; `make` builds the item inside the window.
template <typename Item> struct Harness {
    using Make = std::function<Item *(QQuickItem *)>;
    explicit Harness(
        QSize size, const Make &make = [](QQuickItem *in) { return new Item(in); }) {
        window.resize(size);
        item = make(window.contentItem());
        item->setSize(QSizeF(size));
        window.show();
    }
    Harness(QSize size, const QString &kind)
        : Harness(size, [&kind](QQuickItem *in) { return make_item(kind, in); }) {}
    bool exposed() { return QTest::qWaitForWindowExposed(&window, 10000); }
    QImage grab() { return window.grabWindow().convertToFormat(QImage::Format_RGB32); }

    QQuickWindow window;
    Item *item = nullptr;
};

bool only_background(const QImage &image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (!near(image.pixelColor(x, y), kBackground, 1))
                return false;
    return true;
}

// Paints the item straight into an image pre-filled with white.
template <typename Item> QImage paint_direct(Item &item, QSize canvas) {
    QImage image(canvas, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    item.paint(&painter);
    return image;
}

// Counts paints, so a test can tell whether a repaint was asked for.
class CountingPreview : public VideoPreviewItem {
public:
    using VideoPreviewItem::VideoPreviewItem;
    void paint(QPainter *painter) override {
        ++paints;
        VideoPreviewItem::paint(painter);
    }
    int paints = 0;
};

} // namespace

class TstVideoItems : public QObject {
    Q_OBJECT

private slots:
    void preview_fits_and_mirrors_data();
    void preview_fits_and_mirrors();
    void tile_crops_data();
    void tile_crops();
    void empty_states_paint_background_only_data();
    void empty_states_paint_background_only();
    void zero_sized_item_paints_nothing_data();
    void zero_sized_item_paints_nothing();
    void pushed_frame_is_the_items_own_copy();
    void flip_applies_to_held_frame_without_new_push_data();
    void flip_applies_to_held_frame_without_new_push();
    void property_writes_emit_only_on_change_data();
    void property_writes_emit_only_on_change();
    void painted_rect_follows_frame_and_size_data();
    void painted_rect_follows_frame_and_size();
    void preview_follows_its_window_scene_graph();
    void preview_goes_stale_without_frames_data();
    void preview_goes_stale_without_frames();
    void stale_wait_follows_the_stream_data();
    void stale_wait_follows_the_stream();
};

void TstVideoItems::preview_fits_and_mirrors_data() {
    QTest::addColumn<QSize>("itemSize");
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<bool>("flipH");
    QTest::addColumn<bool>("flipV");
    QTest::addColumn<QRectF>("target");
    QTest::addColumn<int>("divisor"); // the frame decoded at 1/divisor of its picture's size
    QTest::addRow("wide frame, bands above and below")
        << QSize(400, 400) << QSize(640, 360) << false << false << QRectF(0, 87.5, 400, 225) << 1;
    QTest::addRow("tall frame, bands left and right")
        << QSize(400, 400) << QSize(360, 640) << false << false << QRectF(87.5, 0, 225, 400) << 1;
    QTest::addRow("small frame is enlarged") << QSize(800, 400) << QSize(320, 240) << false << false
                                             << QRectF(400.0 / 3.0, 0, 1600.0 / 3.0, 400) << 1;
    QTest::addRow("half-pixel offset kept")
        << QSize(301, 200) << QSize(300, 200) << false << false << QRectF(0.5, 0, 300, 200) << 1;
    QTest::addRow("mirrored left to right")
        << QSize(400, 400) << QSize(640, 360) << true << false << QRectF(0, 87.5, 400, 225) << 1;
    QTest::addRow("mirrored top to bottom")
        << QSize(400, 400) << QSize(640, 360) << false << true << QRectF(0, 87.5, 400, 225) << 1;
    QTest::addRow("half turn") << QSize(400, 400) << QSize(640, 360) << true << true
                               << QRectF(0, 87.5, 400, 225) << 1;
    // A frame decoded small for a small painting stands for its whole picture.
    QTest::addRow("decoded at half size")
        << QSize(400, 400) << QSize(640, 360) << false << false << QRectF(0, 87.5, 400, 225) << 2;
    const double odd_h = 361 * 400.0 / 643;
    QTest::addRow("decoded at an eighth, odd size")
        << QSize(400, 400) << QSize(643, 361) << true << false
        << QRectF(0, (400 - odd_h) / 2, 400, odd_h) << 8;
}

void TstVideoItems::preview_fits_and_mirrors() {
    QFETCH(QSize, itemSize);
    QFETCH(QSize, frameSize);
    QFETCH(bool, flipH);
    QFETCH(bool, flipV);
    QFETCH(QRectF, target);
    QFETCH(int, divisor);
    Harness<VideoPreviewItem> h(itemSize);
    QVERIFY(h.exposed());
    QImage frame = grid_frame((frameSize.width() + divisor - 1) / divisor,
                              (frameSize.height() + divisor - 1) / divisor);
    sv::set_picture_size(frame, frameSize);
    h.item->setFlipH(flipH);
    h.item->setFlipV(flipV);
    h.item->pushFrame(frame);
    const QImage shown = frame.mirrored(flipH, flipV);
    const int checked = verify_paint(h.grab(), target, QRectF(shown.rect()), shown);
    QVERIFY2(checked > int(target.width() * target.height()) / 2, "too few frame pixels");
    // What the item publishes is where it painted.
    QCOMPARE(h.item->frameSize(), frameSize);
    QCOMPARE(h.item->paintedRect(), target);
}

void TstVideoItems::tile_crops_data() {
    QTest::addColumn<QSize>("itemSize");
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<QRectF>("crop");
    QTest::addColumn<bool>("flipH");
    QTest::addColumn<QRectF>("dst");
    QTest::addColumn<QRectF>("src");
    QTest::addRow("wide frame, whole crop")
        << QSize(400, 400) << QSize(640, 360) << QRectF(0, 0, 1, 1) << false
        << QRectF(0, 87.5, 400, 225) << QRectF(0, 0, 640, 360);
    QTest::addRow("tall frame, whole crop")
        << QSize(400, 400) << QSize(360, 640) << QRectF(0, 0, 1, 1) << false
        << QRectF(87.5, 0, 225, 400) << QRectF(0, 0, 360, 640);
    QTest::addRow("same aspect fills the item")
        << QSize(400, 300) << QSize(640, 480) << QRectF(0, 0, 1, 1) << false
        << QRectF(0, 0, 400, 300) << QRectF(0, 0, 640, 480);
    QTest::addRow("centre crop stays where it lies")
        << QSize(400, 400) << QSize(640, 360) << QRectF(0.25, 0.25, 0.5, 0.5) << false
        << QRectF(100, 143.75, 200, 112.5) << QRectF(160, 90, 320, 180);
    QTest::addRow("crop read in the mirrored frame")
        << QSize(400, 400) << QSize(640, 360) << QRectF(0, 0, 0.5, 1) << true
        << QRectF(0, 87.5, 200, 225) << QRectF(0, 0, 320, 360);
    QTest::addRow("crop reaching outside the frame")
        << QSize(400, 400) << QSize(640, 360) << QRectF(-0.25, 0, 1, 1) << false
        << QRectF(-100, 87.5, 400, 225) << QRectF(-160, 0, 640, 360);
}

void TstVideoItems::tile_crops() {
    QFETCH(QSize, itemSize);
    QFETCH(QSize, frameSize);
    QFETCH(QRectF, crop);
    QFETCH(bool, flipH);
    QFETCH(QRectF, dst);
    QFETCH(QRectF, src);
    Harness<HomeVideoTile> h(itemSize);
    QVERIFY(h.exposed());
    const QImage frame = grid_frame(frameSize.width(), frameSize.height());
    h.item->setSourceCrop(crop);
    h.item->setFlipH(flipH);
    h.item->pushFrame(frame);
    const QImage shown = frame.mirrored(flipH, false);
    const int checked = verify_paint(h.grab(), dst, src, shown);
    QVERIFY2(checked > int(dst.width() * dst.height()) / 4, "too few frame pixels");
}

void TstVideoItems::empty_states_paint_background_only_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("state");
    for (const char *kind : {"preview", "tile"}) {
        for (const char *state : {"new", "cleared", "null push"})
            QTest::addRow("%s, %s", kind, state) << kind << state;
    }
    QTest::addRow("tile, zero-width crop") << "tile"
                                           << "zero-width crop";
    QTest::addRow("tile, negative-height crop") << "tile"
                                                << "negative-height crop";
}

void TstVideoItems::empty_states_paint_background_only() {
    QFETCH(QString, kind);
    QFETCH(QString, state);
    Harness<PaintedVideoItem> h(QSize(200, 120), kind);
    QVERIFY(h.exposed());
    // The canvas bridge calls the slots by name: so does this test.
    QObject *item = h.item;
    const QImage frame = grid_frame(64, 48);
    if (state != "new")
        QVERIFY(QMetaObject::invokeMethod(item, "pushFrame", Q_ARG(QImage, frame)));
    if (state == "cleared")
        QVERIFY(QMetaObject::invokeMethod(item, "clearFrame"));
    if (state == "null push")
        QVERIFY(QMetaObject::invokeMethod(item, "pushFrame", Q_ARG(QImage, QImage())));
    if (state == "zero-width crop")
        item->setProperty("sourceCrop", QRectF(0.2, 0.2, 0, 0.5));
    if (state == "negative-height crop")
        item->setProperty("sourceCrop", QRectF(0.2, 0.8, 0.5, -0.5));
    QVERIFY(only_background(h.grab()));
}

void TstVideoItems::zero_sized_item_paints_nothing_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QSizeF>("size");
    for (const char *kind : {"preview", "tile"}) {
        QTest::addRow("%s, zero width", kind) << kind << QSizeF(0, 50);
        QTest::addRow("%s, zero height", kind) << kind << QSizeF(50, 0);
    }
}

void TstVideoItems::zero_sized_item_paints_nothing() {
    QFETCH(QString, kind);
    QFETCH(QSizeF, size);
    const std::unique_ptr<PaintedVideoItem> item(make_item(kind));
    item->setSize(size);
    item->pushFrame(grid_frame(32, 32));
    QImage white(20, 20, QImage::Format_RGB32);
    white.fill(Qt::white);
    QCOMPARE(paint_direct(*item, white.size()), white);
}

void TstVideoItems::pushed_frame_is_the_items_own_copy() {
    Harness<VideoPreviewItem> h(QSize(400, 400));
    QVERIFY(h.exposed());
    QImage frame = grid_frame(640, 360);
    const QImage original = frame.copy();
    h.item->pushFrame(frame);
    frame.fill(Qt::white); // the caller reuses its buffer before the paint
    QVERIFY(verify_paint(h.grab(), QRectF(0, 87.5, 400, 225), QRectF(0, 0, 640, 360), original) >
            0);
}

void TstVideoItems::flip_applies_to_held_frame_without_new_push_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("flipH");
    QTest::addColumn<bool>("flipV");
    QTest::addRow("tile, left to right") << "tile" << true << false;
    QTest::addRow("tile, top to bottom") << "tile" << false << true;
    QTest::addRow("preview, half turn") << "preview" << true << true;
}

// Mirroring applies to the frame already held from the next paint, and turning it off again
// shows that frame as it came, all without a new push.
void TstVideoItems::flip_applies_to_held_frame_without_new_push() {
    QFETCH(QString, kind);
    QFETCH(bool, flipH);
    QFETCH(bool, flipV);
    Harness<PaintedVideoItem> h(QSize(400, 400), kind);
    QVERIFY(h.exposed());
    const QImage frame = grid_frame(640, 360);
    const QRectF target(0, 87.5, 400, 225);
    const QRectF whole(0, 0, 640, 360);
    h.item->pushFrame(frame);
    QVERIFY(verify_paint(h.grab(), target, whole, frame) > 0);
    h.item->setFlipH(flipH);
    h.item->setFlipV(flipV);
    QVERIFY(verify_paint(h.grab(), target, whole, frame.mirrored(flipH, flipV)) > 0);
    h.item->setFlipH(false);
    h.item->setFlipV(false);
    QVERIFY(verify_paint(h.grab(), target, whole, frame) > 0);
}

void TstVideoItems::property_writes_emit_only_on_change_data() {
    add_kind_rows();
}

void TstVideoItems::property_writes_emit_only_on_change() {
    QFETCH(QString, kind);
    const std::unique_ptr<PaintedVideoItem> item(make_item(kind));
    QSignalSpy flips(item.get(), &PaintedVideoItem::_flipChanged);
    item->setFlipH(false);
    item->setFlipV(false);
    QCOMPARE(flips.count(), 0);
    item->setFlipH(true);
    item->setFlipV(true);
    item->setFlipV(true);
    QCOMPARE(flips.count(), 2);

    auto *tile = qobject_cast<HomeVideoTile *>(item.get());
    if (tile == nullptr)
        return;
    QSignalSpy crops(tile, &HomeVideoTile::_sourceCropChanged);
    tile->setSourceCrop(QRectF(0, 0, 1, 1));
    QCOMPARE(crops.count(), 0);
    tile->setSourceCrop(QRectF(0.5, 0, 0.5, 1));
    tile->setSourceCrop(QRectF(0.5, 0, 0.5, 1));
    QCOMPARE(crops.count(), 1);
    QCOMPARE(tile->sourceCrop(), QRectF(0.5, 0, 0.5, 1));
    QCOMPARE(flips.count(), 2);
}

void TstVideoItems::painted_rect_follows_frame_and_size_data() {
    add_kind_rows();
}

// Both surfaces publish the frame's size and the rectangle the whole frame occupies, and tell
// when either changes: a frame of another shape, a resized item, a cleared frame.
void TstVideoItems::painted_rect_follows_frame_and_size() {
    QFETCH(QString, kind);
    Harness<PaintedVideoItem> h(QSize(400, 400), kind);
    QVERIFY(h.exposed());
    PaintedVideoItem *item = h.item;
    QSignalSpy sizes(item, &PaintedVideoItem::frameSizeChanged);
    QSignalSpy rects(item, &PaintedVideoItem::paintedRectChanged);
    const auto frame_size = [&] { return item->property("frameSize").toSize(); };
    const auto rect = [&] { return item->property("paintedRect").toRectF(); };
    const auto push = [&](const QImage &image) {
        QVERIFY(QMetaObject::invokeMethod(item, "pushFrame", Q_ARG(QImage, image)));
    };

    // Without a frame the whole item.
    QVERIFY(frame_size().isEmpty());
    QCOMPARE(rect(), QRectF(0, 0, 400, 400));

    push(grid_frame(640, 480)); // 4:3
    QCOMPARE(frame_size(), QSize(640, 480));
    QCOMPARE(rect(), QRectF(0, 50, 400, 300));
    QCOMPARE(sizes.count(), 1);
    QCOMPARE(rects.count(), 1);

    // A frame of the same size changes nothing.
    push(grid_frame(640, 480, 2, 2));
    QCOMPARE(sizes.count(), 1);
    QCOMPARE(rects.count(), 1);

    push(grid_frame(840, 360)); // 21:9
    QCOMPARE(rect(), QRectF(0, 200 - 400 * 360.0 / 840 / 2, 400, 400 * 360.0 / 840));
    QCOMPARE(sizes.count(), 2);
    QCOMPARE(rects.count(), 2);

    push(grid_frame(360, 640)); // portrait
    QCOMPARE(rect(), QRectF(87.5, 0, 225, 400));
    QCOMPARE(rects.count(), 3);

    // Resizing the item moves the picture; the frame stays.
    item->setWidth(800);
    QCOMPARE(rect(), QRectF(287.5, 0, 225, 400));
    QCOMPARE(sizes.count(), 3);
    QCOMPARE(rects.count(), 4);

    QVERIFY(QMetaObject::invokeMethod(item, "clearFrame"));
    QVERIFY(frame_size().isEmpty());
    QCOMPARE(rect(), QRectF(0, 0, 800, 400));
    QCOMPARE(sizes.count(), 4);
    QCOMPARE(rects.count(), 5);
}

void TstVideoItems::preview_follows_its_window_scene_graph() {
    QQuickWindow first;
    QQuickWindow second;
    for (QQuickWindow *w : {&first, &second}) {
        w->resize(120, 80);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w, 10000));
    }
    auto *item = new CountingPreview(first.contentItem());
    item->setSize(QSizeF(120, 80));
    item->pushFrame(grid_frame(64, 48));
    first.grabWindow();
    QVERIFY(item->paints > 0);

    // A scene graph (re)created by its window repaints the held frame without a new push.
    int before = item->paints;
    emit first.sceneGraphInitialized();
    first.grabWindow();
    QCOMPARE(item->paints, before + 1);

    // Moved to another window: only the new window's scene graph repaints it.
    item->setParentItem(second.contentItem());
    second.grabWindow();
    before = item->paints;
    emit first.sceneGraphInitialized();
    second.grabWindow();
    QCOMPARE(item->paints, before);
    emit second.sceneGraphInitialized();
    second.grabWindow();
    QCOMPARE(item->paints, before + 1);

    // Outside any window no scene graph reaches it.
    item->setParentItem(nullptr);
    emit second.sceneGraphInitialized();
    item->setParentItem(second.contentItem());
    second.grabWindow();
    before = item->paints;
    emit first.sceneGraphInitialized();
    second.grabWindow();
    QCOMPARE(item->paints, before);
    delete item;
}

void TstVideoItems::preview_goes_stale_without_frames_data() {
    QTest::addColumn<QString>("next");
    QTest::addColumn<bool>("staleAgain");
    QTest::addRow("a new frame starts the wait again") << "frame" << true;
    QTest::addRow("a null frame leaves nothing to go stale") << "null" << false;
    QTest::addRow("clearFrame leaves nothing to go stale") << "clear" << false;
}

// The held frame turns stale once it has waited kStaleAfter for the next, counting the whole
// seconds of the wait; what follows it decides whether the item can go stale again. On the
// item's own clock, moved by the test.
void TstVideoItems::preview_goes_stale_without_frames() {
    QFETCH(QString, next);
    QFETCH(bool, staleAgain);
    VideoPreviewItem item;
    sv::SteadyTime now{1000ms};
    item.set_clock([&] { return now; });
    QSignalSpy stale(&item, &VideoPreviewItem::staleChanged);
    item.pushFrame(grid_frame(64, 36));
    now += VideoPreviewItem::kStaleAfter - 1ms;
    item.check_stale();
    QVERIFY(!item.stale());
    now += 1ms;
    item.check_stale();
    QVERIFY(item.stale());
    QCOMPARE(item.secondsWithoutFrame(), 1);
    now += 1000ms;
    item.check_stale();
    QCOMPARE(item.secondsWithoutFrame(), 2);
    QCOMPARE(stale.size(), 1);

    if (next == QLatin1String("frame"))
        item.pushFrame(grid_frame(64, 36));
    else if (next == QLatin1String("null"))
        item.pushFrame(QImage());
    else
        item.clearFrame();
    QVERIFY(!item.stale());
    QCOMPARE(item.secondsWithoutFrame(), 0);
    QCOMPARE(stale.size(), 2);
    now += 60000ms;
    item.check_stale();
    QCOMPARE(item.stale(), staleAgain);
    QCOMPARE(stale.size(), staleAgain ? 3 : 2);
}

void TstVideoItems::stale_wait_follows_the_stream_data() {
    QTest::addColumn<QList<int>>("gaps");        // ms from each frame to the next
    QTest::addColumn<QList<bool>>("staleInGap"); // whether the picture was called stale in it
    QTest::addColumn<int>("staleAfter");         // the wait after the last frame

    const auto repeat = [](const QList<int> &pattern, int times) {
        QList<int> out;
        for (int i = 0; i < times; ++i)
            out += pattern;
        return out;
    };
    const auto called_at = [](qsizetype size, const QList<qsizetype> &at) {
        QList<bool> out(size, false);
        for (const qsizetype i : at)
            out[i] = true;
        return out;
    };

    QTest::addRow("steady 30 frames/s") << QList<int>(12, 33) << QList<bool>(12, false) << 1500;
    // Its first gap shows no pace yet; from the second frame on, no frame waits long enough.
    QTest::addRow("a camera at 0.6 frames/s") << QList<int>(6, 1667) << called_at(6, {0}) << 3334;
    QTest::addRow("a slow camera whose gaps vary")
        << QList<int>{1200, 2100, 1200, 2100, 1900, 1300} << QList<bool>(6, false) << 4200;
    // Two frames together every 2 s: only the first long gap, before the pattern is seen.
    QTest::addRow("pairs every 2 s")
        << repeat({50, 1950}, 6) + QList<int>{50} << called_at(13, {1}) << 3900;
    QTest::addRow("bursts with silences: only the first silence called")
        << repeat({33, 33, 4000}, 3) + QList<int>{33, 33} << called_at(11, {2}) << 8000;
    QTest::addRow("a stream that slows down from 30 to 0.5 frames/s")
        << QList<int>(4, 33) + QList<int>(5, 2000) << called_at(9, {4}) << 4000;
    QTest::addRow("a stream that slows down from 30 to 1 frame/s")
        << QList<int>(10, 33) + QList<int>(6, 1000) << QList<bool>(16, false) << 2000;
    QTest::addRow("a camera slowing in steps: 30 frames/s, 1 frame/s, a frame every 2.5 s")
        << QList<int>(6, 33) + QList<int>(4, 1000) + QList<int>(4, 2500) << called_at(14, {10})
        << 5000;
    QTest::addRow("a camera sending a frame every 12 to 15 s")
        << QList<int>{12000, 15000, 12000, 15000} << called_at(4, {0}) << 30000;
    // A slowing down is a short notice at the change, and the new pace is then the pattern.
    QTest::addRow("a stream that slows down from 30 to 0.6 frames/s")
        << QList<int>(30, 33) + QList<int>(6, 1667) << called_at(36, {30}) << 3334;
    // A stop that was told is no pattern: once a few frames have come at the stream's own pace
    // again, the next stop is told as soon as a stop of that pace.
    QTest::addRow("a stop of a minute, then 13 s of a steady 30 frames/s")
        << QList<int>(5, 33) + QList<int>{60000} + QList<int>(400, 33) << called_at(406, {5})
        << 1500;
    QTest::addRow("a stop of a minute, 2 s of 30 frames/s, then another stop")
        << QList<int>(5, 33) + QList<int>{60000} + QList<int>(60, 33) << called_at(66, {5}) << 1500;
    QTest::addRow("an 8 s outage, 3 s of 30 frames/s, then another outage")
        << QList<int>(30, 33) + QList<int>{8000} + QList<int>(90, 33) << called_at(121, {30})
        << 1500;
    QTest::addRow("a frame every 3 s, then 2 s of 30 frames/s, then a stop")
        << QList<int>(10, 33) + QList<int>(4, 3000) + QList<int>(60, 33) << called_at(74, {10})
        << 1500;
    QTest::addRow("bursts of 10 frames at 30 frames/s and 3 s silences: each silence told")
        << repeat(QList<int>(9, 33) + QList<int>{3000}, 4) + QList<int>(9, 33)
        << called_at(49, {9, 19, 29, 39}) << 1500;
}

// How long the picture may wait for its next frame follows the stream's present pace: never
// less than kStaleAfter, and twice the longest of its last few gaps, so that once a camera's
// pattern (its pace, its pairs) has been seen, its picture is not called stopped within it,
// while a stop after a few frames at the stream's pace is told within twice that pace, whatever
// stops or slower phases came before.
void TstVideoItems::stale_wait_follows_the_stream() {
    QFETCH(QList<int>, gaps);
    QFETCH(QList<bool>, staleInGap);
    QFETCH(int, staleAfter);
    VideoPreviewItem item;
    sv::SteadyTime now{};
    item.set_clock([&] { return now; });
    QSignalSpy stale(&item, &VideoPreviewItem::staleChanged);

    item.pushFrame(grid_frame(64, 36));
    QList<bool> seen;
    for (qsizetype i = 0; i < gaps.size(); ++i) {
        // The item is asked throughout the gap, as its timer would: once told, a silence stays
        // told until the next frame.
        const sv::SteadyTime framed = now;
        bool told = false;
        for (int at = 100; at < gaps[i]; at += 100) {
            now = framed + std::chrono::milliseconds(at);
            item.check_stale();
            QVERIFY2(!told || item.stale(),
                     qPrintable(QStringLiteral("gap %1 at %2 ms").arg(i).arg(at)));
            told = item.stale();
        }
        now = framed + std::chrono::milliseconds(gaps[i] - 1);
        item.check_stale(); // just before the next frame
        QVERIFY2(!told || item.stale(), qPrintable(QStringLiteral("gap %1").arg(i)));
        seen << item.stale();
        now += 1ms;
        item.pushFrame(grid_frame(64, 36));
        QVERIFY(!item.stale());
    }
    QCOMPARE(seen, staleInGap);
    // One notice per silence: stale once on, once off again.
    QCOMPARE(stale.size(), 2 * int(std::count(staleInGap.cbegin(), staleInGap.cend(), true)));

    // Never longer than twice the stream's present pace, the longest of its last few gaps.
    int longest_lately = 0;
    for (qsizetype i = std::max<qsizetype>(0, gaps.size() - 4); i < gaps.size(); ++i)
        longest_lately = std::max(longest_lately, gaps[i]);
    QVERIFY(staleAfter <=
            std::max<qint64>(VideoPreviewItem::kStaleAfter.count(), 2 * longest_lately));
    QCOMPARE(item.stale_after().count(), qint64(staleAfter));
    now += std::chrono::milliseconds(staleAfter - 1);
    item.check_stale();
    QVERIFY(!item.stale());
    now += 1ms;
    item.check_stale();
    QVERIFY(item.stale());
    QCOMPARE(item.secondsWithoutFrame(), staleAfter / 1000);
}

QTEST_MAIN(TstVideoItems)
#include "tst_video_items.moc"
