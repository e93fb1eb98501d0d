#pragma once
// A painted Qt Quick item that shows the last frame pushed to it, fitted into its bounds with the
// aspect ratio kept, centred and optionally mirrored, on a dark background (what
// PaintedVideoItem holds). It also tells when the held frame has gone stale (no new frame for a
// while), and repaints whenever its window creates its scene graph. Lives on the GUI thread.

#include "core/clock.h"
#include "video/frame_gaps.h"
#include "video/painted_video_item.h"

#include <QMetaObject>
#include <QPointer>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QTimer>

#include <chrono>
#include <optional>

class QQuickWindow;

namespace sv::video {

// The base named in full: the QML type description made for qmllint finds it only so.
class VideoPreviewItem : public sv::video::PaintedVideoItem {
    Q_OBJECT
    // A frame is held but none has followed it for stale_after(): a relay whose camera has
    // gone sends nothing at all, so this silence is the only sign that the picture stopped.
    Q_PROPERTY(bool stale READ stale NOTIFY staleChanged FINAL)
    // While stale, the whole seconds since the last frame, counted on at each whole second;
    // 0 otherwise.
    Q_PROPERTY(
        int secondsWithoutFrame READ secondsWithoutFrame NOTIFY secondsWithoutFrameChanged FINAL)

signals:
    void staleChanged();
    void secondsWithoutFrameChanged();

public:
    // The shortest wait for the next frame before the held one counts as stale: short enough
    // that an operator sees the stop at once. A slow or irregular camera's frames come further
    // apart than that: the wait is then twice the stream's present pace, the longest of its
    // last few frame gaps (FrameGaps), so a picture is not called stopped within the pattern its
    // camera shows, and a stop is told within twice that pace. A stop or a slower phase leaves
    // the pace once a few frames have come at the stream's pace again.
    static constexpr std::chrono::milliseconds kStaleAfter{1500};
    // The longest wait whatever the pace: a camera that sends a frame every quarter minute, or
    // the few frames that follow a long stop, still have a stop told within half a minute.
    static constexpr std::chrono::milliseconds kLongestStaleAfter{30000};

    explicit VideoPreviewItem(QQuickItem *parent = nullptr);
    ~VideoPreviewItem() override;

    // A frame of `frame` pixels fitted into `bounds`: scaled by the smaller of the two ratios
    // (no bound either way) and centred, in floating point. An empty size gives `bounds`.
    static QRectF fitted_rect(const QSizeF &frame, const QRectF &bounds);

    bool stale() const { return _stale; }
    int secondsWithoutFrame() const { return _seconds_without_frame; }
    // How long the held frame may wait for the next one now.
    std::chrono::milliseconds stale_after() const { return _stale_after; }
    // The item reads its clock for every frame and every check; tests give their own, move it,
    // and call check_stale(). Empty: the steady clock.
    void set_clock(Clock clock);
    // Reads the clock and updates stale and secondsWithoutFrame: what the item's timer does.
    void check_stale();
    // paintedRect's size in device pixels (rounded up); empty without a frame. What a decoder
    // needs of a picture to paint it here at full sharpness.
    QSize painted_pixel_size() const;

private slots:
    void _on_window_changed(QQuickWindow *window);

private:
    void _frame_replaced() override { _restart_stale_clock(); }
    // A new frame (or none): the frame is fresh again and the wait for the next one starts.
    void _restart_stale_clock();
    void _set_stale(bool stale, int seconds);

    // The window whose scene-graph start repaints this item. The guarded pointer turns null when
    // that window is destroyed; the flag remembers that one was set.
    QPointer<QQuickWindow> _sg_window;
    bool _has_sg_window = false;
    QMetaObject::Connection _sg_connection;
    // When the last frame was pushed (none without a frame) and the gaps between the latest
    // frames. The timer fires when the frame turns stale and then at each whole second of the
    // wait.
    Clock _clock;
    std::optional<SteadyTime> _last_frame;
    FrameGaps _gaps;
    std::chrono::milliseconds _stale_after = kStaleAfter;
    QTimer _stale_timer;
    bool _stale = false;
    int _seconds_without_frame = 0;
};

} // namespace sv::video
