#include "preview_item.h"

#include "core/logging.h"

#include <QColor>
#include <QPainter>
#include <QQuickWindow>

#include <algorithm>

namespace sv::video {

namespace {

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("video.preview_item");
    return instance;
}

} // namespace

VideoPreviewItem::VideoPreviewItem(QQuickItem *parent)
    : QQuickPaintedItem(parent) {
    setRenderTarget(QQuickPaintedItem::Image);
    setOpaquePainting(true);
    connect(this, &QQuickItem::windowChanged, this, &VideoPreviewItem::_on_window_changed);
    // An item built straight into a window saw its windowChanged before the connection above.
    if (window() != nullptr)
        _on_window_changed(window());
}

VideoPreviewItem::~VideoPreviewItem() {
    // QQuickItem's destructor leaves the window and emits windowChanged; this part of the object
    // is gone by then, so neither connection may still reach it.
    disconnect(this, &QQuickItem::windowChanged, this, &VideoPreviewItem::_on_window_changed);
    disconnect(_sg_connection);
}

void VideoPreviewItem::_on_window_changed(QQuickWindow *window) {
    if (_has_sg_window) {
        if (_sg_window.isNull())
            logger()->debug("Could not disconnect previous window: the window no longer exists");
        else if (!disconnect(_sg_connection))
            logger()->debug("Could not disconnect previous window: no connection to remove");
    }
    _sg_connection = {};
    _sg_window = window;
    _has_sg_window = window != nullptr;
    if (window == nullptr)
        return;
    _sg_connection =
        connect(window, &QQuickWindow::sceneGraphInitialized, this, [this] { update(); });
    if (!_sg_connection)
        logger()->debug("Could not connect sceneGraphInitialized: connection refused");
}

void VideoPreviewItem::setFlipH(bool value) {
    if (value == _flip_h)
        return;
    _flip_h = value;
    emit _flipChanged();
    update();
}

void VideoPreviewItem::setFlipV(bool value) {
    if (value == _flip_v)
        return;
    _flip_v = value;
    emit _flipChanged();
    update();
}

void VideoPreviewItem::pushFrame(const QImage &frame) {
    _frame = frame.isNull() ? QImage() : frame;
    update();
}

void VideoPreviewItem::clearFrame() {
    _frame = QImage();
    update();
}

void VideoPreviewItem::paint(QPainter *painter) {
    const QRectF bounds(0.0, 0.0, width(), height());
    painter->fillRect(bounds, QColor(QStringLiteral("#090d14")));
    if (_frame.isNull())
        return;
    const qreal w = bounds.width();
    const qreal h = bounds.height();
    if (w <= 0 || h <= 0)
        return;
    const QImage frame = (_flip_h || _flip_v) ? _frame.mirrored(_flip_h, _flip_v) : _frame;
    const int fw = frame.width();
    const int fh = frame.height();
    if (fw <= 0 || fh <= 0)
        return;
    const qreal scale = std::min(w / fw, h / fh);
    const qreal tw = fw * scale;
    const qreal th = fh * scale;
    const QRectF target(bounds.x() + (w - tw) / 2.0, bounds.y() + (h - th) / 2.0, tw, th);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter->drawImage(target, frame, QRectF(frame.rect()));
}

} // namespace sv::video
