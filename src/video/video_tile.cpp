#include "video_tile.h"

#include <QColor>
#include <QPainter>

namespace sv::video {

HomeVideoTile::HomeVideoTile(QQuickItem *parent)
    : QQuickPaintedItem(parent) {
    setRenderTarget(QQuickPaintedItem::Image);
    setOpaquePainting(true);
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
    _frame = frame.isNull() ? QImage() : frame;
    update();
}

void HomeVideoTile::clearFrame() {
    _frame = QImage();
    update();
}

void HomeVideoTile::paint(QPainter *painter) {
    const QRectF bounds(0.0, 0.0, width(), height());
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
    const qreal full_aspect = static_cast<qreal>(fw) / static_cast<qreal>(fh);
    qreal full_w = bounds.width();
    qreal full_h = full_w / full_aspect;
    if (full_h > bounds.height()) {
        full_h = bounds.height();
        full_w = full_h * full_aspect;
    }
    const qreal full_x = bounds.x() + (bounds.width() - full_w) * 0.5;
    const qreal full_y = bounds.y() + (bounds.height() - full_h) * 0.5;
    const QRectF dst(full_x + sc.x() * full_w, full_y + sc.y() * full_h, sc.width() * full_w,
                     sc.height() * full_h);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter->drawImage(dst, frame, src);
}

} // namespace sv::video
