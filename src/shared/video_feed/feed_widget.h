#pragma once
// Preview of one video feed. Frames come either from an attached, shared VideoReceiver polled
// every 33 ms (local mode) or from push_remote_frame (remote mode); each frame is mirrored and
// source-cropped once, scaled into the content area, clipped by the display crop and painted;
// without a frame the widget paints status lines derived from the feed configuration. It can
// carry an overlay kept covering it and a floating addon anchored bottom right. GUI thread only;
// the widget never starts, stops or owns a receiver and takes no lock of its own.

#include "core/json_read.h"
#include "core/relay_queue.h"

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <utility>

class QSocketNotifier;
class QTimer;

namespace sv::video {

class VideoReceiver;
struct FeedWidgetTestAccess;

// `text` with the user info (user name, password) of every URL in it removed, for showing and
// logging stream addresses: "rtsp://admin:s3cret@cam/stream" becomes "rtsp://cam/stream".
QString without_url_user_info(const QString &text);

class VideoFeedPreviewWidget : public QWidget {
    Q_OBJECT

public:
    explicit VideoFeedPreviewWidget(QWidget *parent = nullptr);
    ~VideoFeedPreviewWidget() override;

    void attach_receiver(VideoReceiver *receiver);
    void detach_receiver();
    void set_paint_suspended(bool active);
    void set_remote_mode(bool enabled, const QString &status = QString());
    // Detaches the receiver; the receiver is never stopped here (its owner stops it).
    void shutdown(bool wait_for_stop = true);
    void push_remote_frame(const std::optional<QImage> &frame);
    std::optional<QImage> display_frame_copy() const;

    // The video feed configuration; anything but an object counts as the empty configuration.
    void set_config(const sv::json::Json &cfg);
    void set_config(const QVariantMap &cfg);

    void set_source_crop(double left = 0.0, double top = 0.0, double right = 0.0,
                         double bottom = 0.0);
    void set_display_crop(double left = 0.0, double top = 0.0, double right = 0.0,
                          double bottom = 0.0);
    void set_rotation(double degrees);
    // The rotation as stored, reduced to [0, 360) degrees; the widget itself paints and lays out
    // without it.
    double rotation() const;
    // Where the picture lies, in widget coordinates.
    QRect content_rect() const;

    // An overlay may offer an invokable `set_content_rect(QRect)`; it is then told where the
    // picture lies after every completed paint and every resize.
    void set_overlay(QWidget *overlay);
    void set_addon_widget(QWidget *addon);

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    friend struct FeedWidgetTestAccess;

    QString _active_proto() const;
    void _rebuild_display_frame();
    void _poll_frame();
    void _ensure_scaled_frame(const QRect &rect);
    void _on_status(const QString &msg);
    QStringList _status_lines() const;
    QStringList _status_line_texts() const;
    std::pair<bool, bool> _flip_flags() const;
    void _push_content_rect();
    void _layout_attached_widgets();
    void _paint(QPainter &painter, const QRect &frame_rect, const QRect &content);

    sv::json::Json _cfg = sv::json::Json::object();
    bool _remote_mode = false;
    QString _remote_status;
    std::optional<QImage> _last_frame;
    std::optional<QImage> _display_frame;
    std::optional<QImage> _scaled_frame;
    QSize _scaled_for_size;
    bool _scale_dirty = true;
    std::optional<QRect> _remote_content_rect;
    QString _status;
    bool _paint_suspended = false;
    QPointer<VideoReceiver> _receiver;
    qint64 _last_seq = 0;
    std::array<double, 4> _crop{0.0, 0.0, 0.0, 0.0};
    std::array<double, 4> _display_crop{0.0, 0.0, 0.0, 0.0};
    double _rotation_deg = 0.0;
    QTimer *_frame_poll_timer = nullptr;
    QPointer<QWidget> _overlay;
    QPointer<QWidget> _addon_widget;
    std::optional<QString> _last_logged_proto;
    QMetaObject::Connection _status_connection;
    // The attached receiver announces its status on its own thread; the texts reach this thread
    // through a relay of this attachment's own, so none of an earlier attachment ever arrives.
    std::shared_ptr<RelayQueue<QString>> _status_relay;
    std::unique_ptr<QSocketNotifier> _status_notifier; // goes before the relay it watches
};

} // namespace sv::video
