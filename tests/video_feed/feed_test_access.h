/*
 * Forwards static calls to a preview widget's underscore members, so a test can drive one step by
 * hand and then inspect the outcome. The calls taking a non-const widget run its own code, while
 * the getters only read.
 */
#pragma once
// Read access to the preview widget's internal state, for tests only.

#include "video/feed_widget.h"

#include <QTimer>

namespace sv::video {

struct FeedWidgetTestAccess {
    using W = VideoFeedPreviewWidget;
    static QString status(const W &w) { return w._status; }
    static qint64 last_seq(const W &w) { return w._last_seq; }
    // The image getters return references into the widget, so a held one follows later changes and
    // must not outlive it.
    static const std::optional<QImage> &last_frame(const W &w) { return w._last_frame; }
    static const std::optional<QImage> &display_frame(const W &w) { return w._display_frame; }
    static const std::optional<QImage> &scaled_frame(const W &w) { return w._scaled_frame; }
    static bool scale_dirty(const W &w) { return w._scale_dirty; }
    static std::optional<QRect> remote_content_rect(const W &w) { return w._remote_content_rect; }
    static double rotation(const W &w) { return w._rotation_deg; }
    static const QTimer *timer(const W &w) { return w._frame_poll_timer; }
    static QStringList status_lines(const W &w) { return w._status_lines(); }
    static void poll(W &w) { w._poll_frame(); }
    static void on_status(W &w, const QString &msg) { w._on_status(msg); }
    static void ensure_scaled(W &w, const QRect &rect) { w._ensure_scaled_frame(rect); }
};

} // namespace sv::video
