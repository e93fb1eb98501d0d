/*
 * Adds staleness tracking to the painted item: each pushed frame stamps the clock, records the gap
 * to the one before and restarts a single-shot timer whose length follows the stream's pace. When
 * the timer fires, check_stale() either waits out the remainder or marks the picture stale and
 * re-arms itself to count whole seconds, until the next frame or a clear ends the count. The item
 * also follows its window, to repaint when a scene graph starts.
 */
#include "preview_item.h"

#include "core/logging.h"

#include <QQuickWindow>
#include <QtMath>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace sv::video {

namespace {

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("video.preview_item");
    return instance;
}

} // namespace

VideoPreviewItem::VideoPreviewItem(QQuickItem *parent)
    : PaintedVideoItem(&VideoPreviewItem::fitted_rect, parent) {
    connect(this, &QQuickItem::windowChanged, this, &VideoPreviewItem::_on_window_changed);
    _stale_timer.setSingleShot(true);
    // A coarse timer may be off by about five percent, which would show in the count of seconds.
    _stale_timer.setTimerType(Qt::PreciseTimer);
    connect(&_stale_timer, &QTimer::timeout, this, &VideoPreviewItem::check_stale);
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

QRectF VideoPreviewItem::fitted_rect(const QSizeF &frame, const QRectF &bounds) {
    const qreal w = bounds.width();
    const qreal h = bounds.height();
    if (frame.width() <= 0 || frame.height() <= 0 || w <= 0 || h <= 0)
        return bounds;
    // The smaller ratio keeps the whole picture inside: 1920x1080 in 800x600 takes 0.417 rather
    // than 0.556, giving 800x450 placed 75 down from the top.
    const qreal scale = std::min(w / frame.width(), h / frame.height());
    const qreal tw = frame.width() * scale;
    const qreal th = frame.height() * scale;
    return QRectF(bounds.x() + (w - tw) / 2.0, bounds.y() + (h - th) / 2.0, tw, th);
}

QSize VideoPreviewItem::painted_pixel_size() const {
    const QRectF rect = paintedRect();
    if (!has_frame() || rect.isEmpty())
        return QSize();
    const qreal ratio = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1.0;
    return QSize(qCeil(rect.width() * ratio), qCeil(rect.height() * ratio));
}

// Moves the repaint connection to the new window. The old one is cut first, or a window the item
// has left would go on repainting it. The flag tells a destroyed window from none at all, as the
// guarded pointer is null in both cases.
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

void VideoPreviewItem::set_clock(Clock clock) {
    _clock = std::move(clock);
}

void VideoPreviewItem::_restart_stale_clock() {
    if (!has_frame()) {
        // Whatever comes next starts a stream of its own.
        _last_frame.reset();
        _gaps.clear();
        _stale_after = kStaleAfter;
        _stale_timer.stop();
        _set_stale(false, 0);
        return;
    }
    const SteadyTime now = clock_now(_clock);
    _last_frame = now;
    _gaps.frame_at(now);
    // Twice the longest gap, bounded before it is doubled so that it cannot overflow.
    const auto twice = std::min(_gaps.longest_recent(), kLongestStaleAfter) * 2;
    // A longest gap of 500 ms doubles to 1000 and is raised to 1500; 2000 gives 4000; 20000 gives
    // 40000 and is cut to 30000.
    _stale_after = std::clamp(twice, kStaleAfter, kLongestStaleAfter);
    _stale_timer.start(_stale_after);
    _set_stale(false, 0);
}

void VideoPreviewItem::check_stale() {
    using std::chrono::milliseconds;
    if (!_last_frame)
        return;
    const milliseconds waited =
        std::max(milliseconds(0),
                 std::chrono::duration_cast<milliseconds>(clock_now(_clock) - *_last_frame));
    // A timer may fire a little early: the picture is never called stale before its time.
    if (waited < _stale_after) {
        _stale_timer.start(_stale_after - waited);
        return;
    }
    const auto seconds = std::chrono::floor<std::chrono::seconds>(waited);
    _set_stale(true, static_cast<int>(
                         std::min<std::int64_t>(seconds.count(), std::numeric_limits<int>::max())));
    // Re-arms for the next whole second: after 3200 ms the count is 3 and the next check comes in
    // 800 ms.
    _stale_timer.start(seconds + std::chrono::seconds(1) - waited);
}

// Both values are stored before either signal goes out, so a handler of one that reads the other
// sees a matching pair. Equal values emit nothing.
void VideoPreviewItem::_set_stale(bool stale, int seconds) {
    const bool stale_changed = stale != _stale;
    const bool seconds_changed = seconds != _seconds_without_frame;
    _stale = stale;
    _seconds_without_frame = seconds;
    if (seconds_changed)
        emit secondsWithoutFrameChanged();
    if (stale_changed)
        emit staleChanged();
}

} // namespace sv::video
