/*
 * Holds the last pushed image and paints it over a dark fill, mirrored on request and fitted by
 * the rule the subclass hands in. A pushed frame passes through _set_frame, which stores it,
 * publishes the geometry, tells the subclass and only then asks for a repaint; paint() later reads
 * the same members. Resizing the item takes the geometry step alone.
 */
#include "painted_video_item.h"

#include "core/picture_size.h"

#include <QColor>
#include <QPainter>

#include <algorithm>

namespace sv::video {

PaintedVideoItem::PaintedVideoItem(FitRule fit, QQuickItem *parent)
    : QQuickPaintedItem(parent)
    , _fit(fit) {
    setRenderTarget(QQuickPaintedItem::Image);
    setOpaquePainting(true);
    // Passing the present picture size as the previous one keeps a mere resize from emitting
    // frameSizeChanged; only the rectangle is worked out again.
    connect(this, &QQuickItem::widthChanged, this, [this] { _update_geometry(_picture_size); });
    connect(this, &QQuickItem::heightChanged, this, [this] { _update_geometry(_picture_size); });
}

void PaintedVideoItem::setFlipH(bool value) {
    _set_flip(_flip_h, value);
}

void PaintedVideoItem::setFlipV(bool value) {
    _set_flip(_flip_v, value);
}

void PaintedVideoItem::_set_flip(bool &flip, bool value) {
    if (value == flip)
        return;
    flip = value;
    emit _flipChanged();
    update();
}

void PaintedVideoItem::pushFrame(const QImage &frame) {
    _set_frame(frame.isNull() ? QImage() : frame);
}

void PaintedVideoItem::clearFrame() {
    _set_frame(QImage());
}

void PaintedVideoItem::_set_frame(const QImage &frame) {
    // Taken before the frame is replaced, since _update_geometry compares it with the new size.
    const QSize previous = _picture_size;
    _frame = frame;
    _picture_size = picture_size(_frame);
    _update_geometry(previous);
    _frame_replaced();
    update();
}

void PaintedVideoItem::_update_geometry(const QSize &previous_frame_size) {
    // A page may size the item from frameSize: the rectangle is taken after that has happened
    // (a nested call has then already published it).
    if (_picture_size != previous_frame_size)
        emit frameSizeChanged();
    const QRectF rect = _fit(QSizeF(_picture_size), QRectF(0.0, 0.0, std::max<qreal>(width(), 0.0),
                                                           std::max<qreal>(height(), 0.0)));
    if (rect != _painted_rect) {
        // Stored before the signal, so a handler that reads paintedRect gets the new value.
        _painted_rect = rect;
        emit paintedRectChanged();
    }
}

bool PaintedVideoItem::_region(const QImage &frame, const QRectF &fitted, QRectF &source,
                               QRectF &target) const {
    source = QRectF(frame.rect());
    target = fitted;
    return true;
}

void PaintedVideoItem::paint(QPainter *painter) {
    const QRectF bounds(0.0, 0.0, width(), height());
    // First, before any test, so that every paint covers the whole item.
    painter->fillRect(bounds, QColor(QStringLiteral("#090d14")));
    if (_frame.isNull() || bounds.width() <= 0 || bounds.height() <= 0)
        return;
    // Mirroring works on a copy at each paint, so the held frame keeps its own orientation and a
    // flip can change without a new push.
    const QImage frame = (_flip_h || _flip_v) ? _frame.mirrored(_flip_h, _flip_v) : _frame;
    if (frame.width() <= 0 || frame.height() <= 0)
        return;
    QRectF source;
    QRectF target;
    // The fitted rectangle is the one paintedRect publishes.
    if (!_region(frame, _fit(QSizeF(_picture_size), bounds), source, target))
        return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter->drawImage(target, frame, source);
}

} // namespace sv::video
