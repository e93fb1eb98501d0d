/*
 * Holds one picture for a Qt Quick item and paints it centred over a dark fill, mirrored and
 * cropped on request. pushFrame() and clearFrame() replace the picture and hand its former size to
 * _update_geometry(), which emits the geometry signals; a resize of the item takes the same path.
 * The flip and crop setters only store, signal and schedule a repaint, since neither moves the
 * fitted rectangle.
 */
#include "video_tile.h"

#include "core/picture_size.h"

#include <QColor>
#include <QPainter>

#include <algorithm>

namespace sv::video {

HomeVideoTile::HomeVideoTile(QQuickItem *parent)
    : QQuickPaintedItem(parent) {
    setRenderTarget(QQuickPaintedItem::Image);
    setOpaquePainting(true);
    // The current size is passed as the previous one, so a resize by itself never emits
    // frameSizeChanged.
    connect(this, &QQuickItem::widthChanged, this, [this] { _update_geometry(_picture_size); });
    connect(this, &QQuickItem::heightChanged, this, [this] { _update_geometry(_picture_size); });
}

QRectF HomeVideoTile::_full_rect(const QSize &frame, const QRectF &bounds) {
    if (frame.width() <= 0 || frame.height() <= 0 || bounds.width() <= 0 || bounds.height() <= 0)
        return bounds;
    const qreal full_aspect =
        static_cast<qreal>(frame.width()) / static_cast<qreal>(frame.height());
    qreal full_w = bounds.width();
    qreal full_h = full_w / full_aspect;
    // Width is tried first, height takes over when it overflows: a 1920x1080 frame in 400x400
    // stays 400x225 at y 87.5, but in 400x100 it shrinks to about 178x100.
    if (full_h > bounds.height()) {
        full_h = bounds.height();
        full_w = full_h * full_aspect;
    }
    const qreal full_x = bounds.x() + (bounds.width() - full_w) * 0.5;
    const qreal full_y = bounds.y() + (bounds.height() - full_h) * 0.5;
    return QRectF(full_x, full_y, full_w, full_h);
}

void HomeVideoTile::_update_geometry(const QSize &previous_frame_size) {
    // A page may size the item from frameSize: the rectangle is taken after that has happened
    // (a nested call has then already published it).
    if (_picture_size != previous_frame_size)
        emit frameSizeChanged();
    const QRectF rect = _full_rect(_picture_size, QRectF(0.0, 0.0, std::max<qreal>(width(), 0.0),
                                                         std::max<qreal>(height(), 0.0)));
    if (rect != _painted_rect) {
        _painted_rect = rect;
        emit paintedRectChanged();
    }
}

void HomeVideoTile::setFlipH(bool value) {
    if (value == _flip_h)
        return;
    _flip_h = value;
    emit _flipChanged();
    update();
}

void HomeVideoTile::setFlipV(bool value) {
    if (value == _flip_v)
        return;
    _flip_v = value;
    emit _flipChanged();
    update();
}

void HomeVideoTile::setSourceCrop(const QRectF &crop) {
    if (crop == _source_crop)
        return;
    _source_crop = crop;
    emit _sourceCropChanged();
    update();
}

void HomeVideoTile::pushFrame(const QImage &frame) {
    // Taken before the overwrite, because _update_geometry() compares it with the new
    // _picture_size.
    const QSize previous = _picture_size;
    _frame = frame.isNull() ? QImage() : frame;
    _picture_size = picture_size(_frame);
    _update_geometry(previous);
    update();
}

void HomeVideoTile::clearFrame() {
    const QSize previous = _picture_size;
    _frame = QImage();
    _picture_size = QSize();
    _update_geometry(previous);
    update();
}

void HomeVideoTile::paint(QPainter *painter) {
    const QRectF bounds(0.0, 0.0, width(), height());
    // Opaque painting promises that every pixel is covered, so the fill must come before the early
    // returns; it also forms the bars around the picture.
    painter->fillRect(bounds, QColor(QStringLiteral("#090d14")));
    if (_frame.isNull())
        return;
    if (bounds.width() <= 0 || bounds.height() <= 0)
        return;
    // Mirroring comes first, so the crop is read in the mirrored picture.
    const QImage frame = (_flip_h || _flip_v) ? _frame.mirrored(_flip_h, _flip_v) : _frame;
    const int fw = frame.width();
    const int fh = frame.height();
    if (fw <= 0 || fh <= 0)
        return;
    const QRectF &sc = _source_crop;
    const QRectF src(sc.x() * fw, sc.y() * fh, sc.width() * fw, sc.height() * fh);
    if (src.width() <= 0 || src.height() <= 0)
        return;
    // The same rectangle that paintedRect publishes.
    const QRectF full = _full_rect(_picture_size, bounds);
    // The crop fractions apply to the fitted rectangle too, so the scale stays that of the whole
    // frame: crop (0.5, 0, 0.5, 1) with a fit of 400x225 at (0, 87.5) draws 200x225 at (200,
    // 87.5).
    const QRectF dst(full.x() + sc.x() * full.width(), full.y() + sc.y() * full.height(),
                     sc.width() * full.width(), sc.height() * full.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter->drawImage(dst, frame, src);
}

} // namespace sv::video
