#pragma once
// A painted Qt Quick item that shows the last frame pushed to it, fitted into its bounds with the
// aspect ratio kept, centred and optionally mirrored, on a dark background. It publishes the
// held frame's size and the rectangle the frame is painted into, so that a page can place
// things over the picture and map the pointer onto it, and tells when the held frame has gone
// stale (no new frame for a while). Lives on the GUI thread; paint() runs
// during the scene graph's synchronisation while the GUI thread is blocked, so the members need
// no lock.

#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QTimer>

#include <array>
#include <functional>

class QQuickWindow;

namespace sv::video {

class VideoPreviewItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(bool flipH READ flipH WRITE setFlipH NOTIFY _flipChanged FINAL)
    Q_PROPERTY(bool flipV READ flipV WRITE setFlipV NOTIFY _flipChanged FINAL)
    // The held frame's picture size in pixels (a frame decoded at a reduced scale reports its
    // picture's own size); empty without a frame.
    Q_PROPERTY(QSize frameSize READ frameSize NOTIFY frameSizeChanged FINAL)
    // Where the frame is painted, in item coordinates: the frame fitted into the item with its
    // aspect kept and centred. Without a frame (or in an empty item) the whole item.
    Q_PROPERTY(QRectF paintedRect READ paintedRect NOTIFY paintedRectChanged FINAL)
    // A frame is held but none has followed it for stale_after_ms(): a relay whose camera has
    // gone sends nothing at all, so this silence is the only sign that the picture stopped.
    Q_PROPERTY(bool stale READ stale NOTIFY staleChanged FINAL)
    // While stale, the whole seconds since the last frame, counted on at each whole second;
    // 0 otherwise.
    Q_PROPERTY(
        int secondsWithoutFrame READ secondsWithoutFrame NOTIFY secondsWithoutFrameChanged FINAL)

signals:
    void _flipChanged();
    void frameSizeChanged();
    void paintedRectChanged();
    void staleChanged();
    void secondsWithoutFrameChanged();

public:
    // The shortest wait for the next frame before the held one counts as stale: short enough
    // that an operator sees the stop at once.
    static constexpr int kStaleAfterMs = 1500;
    // A slow camera's frames come further apart than that: the wait is at least twice the
    // stream's own frame interval, the lower median of the last kIntervalsKept, so that the
    // silences between bursts of frames do not count as the stream's pace.
    static constexpr int kIntervalsKept = 4;

    // A monotonic clock in milliseconds. The item reads it for every frame and every check;
    // tests give their own, move it, and call check_stale().
    using Clock = std::function<qint64()>;

    explicit VideoPreviewItem(QQuickItem *parent = nullptr);
    ~VideoPreviewItem() override;

    // A frame of `frame` pixels fitted into `bounds`: scaled by the smaller of the two ratios
    // (no bound either way) and centred, in floating point. An empty size gives `bounds`.
    static QRectF fitted_rect(const QSizeF &frame, const QRectF &bounds);

    bool flipH() const { return _flip_h; }
    void setFlipH(bool value);
    bool flipV() const { return _flip_v; }
    void setFlipV(bool value);
    QSize frameSize() const { return _picture_size; }
    QRectF paintedRect() const { return _painted_rect; }
    bool stale() const { return _stale; }
    int secondsWithoutFrame() const { return _seconds_without_frame; }
    // How long the held frame may wait for the next one now.
    int stale_after_ms() const { return _stale_after_ms; }
    void set_clock(Clock clock);
    // Reads the clock and updates stale and secondsWithoutFrame: what the item's timer does.
    void check_stale();
    // paintedRect's size in device pixels (rounded up); empty without a frame. What a decoder
    // needs of a picture to paint it here at full sharpness.
    QSize painted_pixel_size() const;

public slots:
    void pushFrame(const QImage &frame);
    void clearFrame();

public:
    void paint(QPainter *painter) override;

private slots:
    void _on_window_changed(QQuickWindow *window);

private:
    // Recomputes paintedRect after the frame or the item's size changed.
    void _update_geometry(const QSize &previous_frame_size);
    // A new frame (or none): the frame is fresh again and the wait for the next one starts.
    void _restart_stale_clock();
    void _set_stale(bool stale, int seconds);

    QImage _frame;
    QSize _picture_size; // sv::picture_size of _frame
    QRectF _painted_rect;
    bool _flip_h = false;
    bool _flip_v = false;
    // The window whose scene-graph start repaints this item. The guarded pointer turns null when
    // that window is destroyed; the flag remembers that one was set.
    QPointer<QQuickWindow> _sg_window;
    bool _has_sg_window = false;
    QMetaObject::Connection _sg_connection;
    // When the last frame was pushed (-1 without a frame) and the intervals between the latest
    // frames, a ring of _interval_count entries. The timer fires when the frame turns stale and
    // then at each whole second of the wait.
    Clock _clock;
    qint64 _last_frame_ms = -1;
    std::array<qint64, kIntervalsKept> _intervals{};
    int _interval_count = 0;
    int _next_interval = 0;
    int _stale_after_ms = kStaleAfterMs;
    QTimer _stale_timer;
    bool _stale = false;
    int _seconds_without_frame = 0;
};

} // namespace sv::video
