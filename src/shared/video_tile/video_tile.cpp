#include "video_tile.h"

namespace sv::video {

HomeVideoTile::HomeVideoTile(QQuickItem *parent)
    : PaintedVideoItem(&HomeVideoTile::_full_rect, parent) {}

QRectF HomeVideoTile::_full_rect(const QSizeF &frame, const QRectF &bounds) {
    if (frame.width() <= 0 || frame.height() <= 0 || bounds.width() <= 0 || bounds.height() <= 0)
        return bounds;
    const qreal full_aspect = frame.width() / frame.height();
    qreal full_w = bounds.width();
    qreal full_h = full_w / full_aspect;
    if (full_h > bounds.height()) {
        full_h = bounds.height();
        full_w = full_h * full_aspect;
    }
    const qreal full_x = bounds.x() + (bounds.width() - full_w) * 0.5;
    const qreal full_y = bounds.y() + (bounds.height() - full_h) * 0.5;
    return QRectF(full_x, full_y, full_w, full_h);
}

void HomeVideoTile::setSourceCrop(const QRectF &crop) {
    if (crop == _source_crop)
        return;
    _source_crop = crop;
    emit _sourceCropChanged();
    update();
}

bool HomeVideoTile::_region(const QImage &frame, const QRectF &fitted, QRectF &source,
                            QRectF &target) const {
    // The frame comes mirrored already, so the crop is read in the mirrored picture.
    const int fw = frame.width();
    const int fh = frame.height();
    const QRectF &sc = _source_crop;
    source = QRectF(sc.x() * fw, sc.y() * fh, sc.width() * fw, sc.height() * fh);
    if (source.width() <= 0 || source.height() <= 0)
        return false;
    target = QRectF(fitted.x() + sc.x() * fitted.width(), fitted.y() + sc.y() * fitted.height(),
                    sc.width() * fitted.width(), sc.height() * fitted.height());
    return true;
}

} // namespace sv::video
