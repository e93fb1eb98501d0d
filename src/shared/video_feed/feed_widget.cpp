/*
 * Shows a video picture, or status lines when there is none, in a Qt widget. Local frames are
 * fetched from a receiver by a timer, while in remote mode they are pushed in from outside; both
 * end up in _last_frame. From there _rebuild_display_frame mirrors and crops into _display_frame,
 * and painting scales that to the widget, through a cached copy for local video. Status texts
 * cross from the receiver's thread through a relay queue, and the configuration supplies the flips
 * and the fallback texts. After a resize or a completed paint the picture's rectangle is handed to
 * the overlay, so that it can line up with the video.
 */
#include "feed_widget.h"

#include "core/display_text.h"
#include "core/logging.h"
#include "core/loose_values.h"
#include "core/utf8.h"
#include "receiver_base.h"

#include <QCloseEvent>
#include <QColor>
#include <QHideEvent>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>

namespace sv::video {

namespace {

using sv::json::Json;

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("video.feed_widget");
    return instance;
}

// 33 ms between polls gives about 30 looks for a new frame per second.
constexpr int kPollIntervalMs = 33;
constexpr int kMinimumHeight = 220;
// Has to equal the two one-pixel insets that paintEvent applies, or content_rect() and the painted
// area drift apart.
constexpr int kContentInset = 2;
constexpr int kAddonMinWidth = 120;
constexpr int kAddonMinHeight = 90;
constexpr int kAddonMargin = 12;
constexpr int kStatusTextLeft = 14;
constexpr int kStatusFirstBaseline = 24;
constexpr int kStatusLineStep = 22;

const QColor kBackgroundColor(QStringLiteral("#090d14"));
const QColor kStatusTextColor(QStringLiteral("#dbe2ea"));
const QColor kBorderColor(QStringLiteral("#243246"));

// A static object, so that section() can return a reference that outlives the call.
const Json &empty_object() {
    static const Json instance = Json::object();
    return instance;
}

// The pointer leads into `map` and is good only while that map is left unchanged. A value that is
// not an object gives null, so lookups need no type check first.
const Json *find_key(const Json &map, const char *key) {
    if (!map.is_object())
        return nullptr;
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// Absent, null, false, zero, "", [] and {} all read as "not set".
bool is_empty(const Json *value) {
    return value == nullptr || !sv::values::truth(*value);
}

bool truth_of(const Json &map, const char *key) {
    return !is_empty(find_key(map, key));
}

// A bare host may carry user info too ("user:pass@host"): only what follows the last "@" is
// shown.
QString host_without_user_info(const QString &host) {
    const qsizetype at = host.lastIndexOf(QLatin1Char('@'));
    return at < 0 ? host : host.mid(at + 1);
}

QString trimmed_text(const Json &map, const char *key) {
    return sv::utf8::trim(sv::values::written_text(find_key(map, key)));
}

// A protocol section; an empty value, or one that is not a map, reads as the empty map.
const Json &section(const Json &cfg, const char *key) {
    // The reference points into `cfg` or to the shared empty object, so callers must not keep it
    // beyond the life of `cfg`.
    const Json *value = find_key(cfg, key);
    if (is_empty(value) || !value->is_object())
        return empty_object();
    return *value;
}

// "enabled" defaults to true only when the key is absent.
bool enabled_flag(const Json &sec) {
    // A key that is present with null, 0 or an empty text turns the section off; only a missing
    // key means on.
    const Json *value = find_key(sec, "enabled");
    return value == nullptr || sv::values::truth(*value);
}

// Truncation toward zero of a pixel product; nothing when it is not finite or leaves the int
// range, so that absurd fractions leave the picture alone instead of overflowing.
std::optional<qint64> trunc_pixels(double value) {
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(INT_MAX))
        return std::nullopt;
    // For example, 10 % of 1919 pixels is 191.9 and gives 191.
    return static_cast<qint64>(std::trunc(value));
}

// Converting a NaN or an out-of-range double to int is undefined, so NaN becomes 0 and the rest is
// held within the int range before the cast.
int trunc_clamped(double value) {
    if (std::isnan(value))
        return 0;
    return static_cast<int>(
        std::trunc(std::clamp(value, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX))));
}

// Rounds down for negative values too: -5 gives -3, where integer division would give -2.
int floor_half(int value) {
    return static_cast<int>(std::floor(value / 2.0));
}

// Negative fractions do not count, so a crop with nothing above zero is treated as no crop.
bool any_positive(const std::array<double, 4> &values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return v > 0.0; });
}

} // namespace

QString without_url_user_info(const QString &text) {
    // A scheme, "//", then user info up to the last "@" before the host: user info holds no
    // white space, "/", "?" or "#" (a literal "@" in a password is taken as part of it).
    static const QRegularExpression user_info(
        QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/?#]*@)"));
    QString result = text;
    result.replace(user_info, QStringLiteral("\\1"));
    return result;
}

VideoFeedPreviewWidget::VideoFeedPreviewWidget(QWidget *parent)
    : QWidget(parent)
    , _status(QStringLiteral("No video feed configured.")) {
    // The timer is a child of the widget and is deleted with it. It stays idle until a receiver is
    // attached.
    setMinimumHeight(kMinimumHeight);
    _frame_poll_timer = new QTimer(this);
    _frame_poll_timer->setInterval(kPollIntervalMs);
    _frame_poll_timer->setSingleShot(false);
    connect(_frame_poll_timer, &QTimer::timeout, this, &VideoFeedPreviewWidget::_poll_frame);
}

VideoFeedPreviewWidget::~VideoFeedPreviewWidget() = default;

// Lower-cased because _status_line_texts compares it with lower-case names.
QString VideoFeedPreviewWidget::_active_proto() const {
    return sv::values::written_text(find_key(_cfg, "protocol")).toLower();
}

// Lets go of the former receiver first, so at most one status connection exists and the frame
// state starts empty. Passing null amounts to a detach with the "no feed" text.
void VideoFeedPreviewWidget::attach_receiver(VideoReceiver *receiver) {
    detach_receiver();
    _receiver = receiver;
    if (receiver != nullptr) {
        // The queue is shared between this widget and the lambda below. The lambda's own share
        // keeps the queue alive for a push on the receiver's thread even after the widget has
        // dropped its share.
        auto relay = std::make_shared<RelayQueue<QString>>();
        _status_notifier = relay->attach([this](const QString &msg) { _on_status(msg); });
        _status_relay = relay;
        // Runs on the receiver's thread and touches only the relay.
        _status_connection = connect(
            receiver, &VideoReceiver::status_changed, this,
            [relay](const QString &msg) { relay->push(msg); }, Qt::DirectConnection);
        _status = QStringLiteral("Connecting...");
        if (!_frame_poll_timer->isActive())
            _frame_poll_timer->start();
    } else {
        _status = QStringLiteral("No video feed configured.");
        _frame_poll_timer->stop();
    }
    update();
}

// Disconnects before the notifier and the queue are released, so that new status texts stop
// arriving first. The status text itself is left as it was.
void VideoFeedPreviewWidget::detach_receiver() {
    // The connection handle stays valid to disconnect even when the receiver is already gone.
    if (_status_connection)
        QObject::disconnect(_status_connection);
    _status_connection = {};
    _status_notifier.reset();
    _status_relay.reset();
    _receiver = nullptr;
    // The number belongs to the former receiver's frames and means nothing to the next one, so
    // counting starts again.
    _last_seq = 0;
    _last_frame.reset();
    // The scaled copy is not touched here: with no display frame, _ensure_scaled_frame drops it at
    // the next paint.
    _display_frame.reset();
    _frame_poll_timer->stop();
    update();
}

// In remote mode the timer may go on ticking, but the ticks do nothing, so a local frame cannot
// replace a pushed one.
void VideoFeedPreviewWidget::_poll_frame() {
    if (_remote_mode || _receiver.isNull())
        return;
    // Passes the number of the last frame taken. An answer without an image keeps the current
    // picture and costs no repaint.
    auto [seq, img] = _receiver->peek_frame(_last_seq);
    if (!img.has_value())
        return;
    _last_seq = seq;
    _last_frame = std::move(img);
    _rebuild_display_frame();
    update();
}

// While suspended, paintEvent returns at once and the scaled copy is released. On resuming, the
// next paint scales again from _display_frame, because a missing copy counts as stale even when
// _scale_dirty is false.
void VideoFeedPreviewWidget::set_paint_suspended(bool active) {
    if (active) {
        _frame_poll_timer->stop();
        _scaled_frame.reset();
    } else if (!_receiver.isNull() && !_frame_poll_timer->isActive()) {
        _frame_poll_timer->start();
    }
    _paint_suspended = active;
    update();
}

// Changes only where frames come from and how they are drawn; a picture already held is kept.
void VideoFeedPreviewWidget::set_remote_mode(bool enabled, const QString &status) {
    _remote_mode = enabled;
    _remote_status = status.isNull() ? QString(QLatin1String("")) : status;
    update();
}

void VideoFeedPreviewWidget::shutdown(bool /*wait_for_stop*/) {
    detach_receiver();
}

// Ignored outside remote mode. A missing or null frame clears the picture on purpose, which makes
// the next paint show the status lines instead.
void VideoFeedPreviewWidget::push_remote_frame(const std::optional<QImage> &frame) {
    if (!_remote_mode)
        return;
    if (!frame.has_value() || frame->isNull()) {
        _last_frame.reset();
        _display_frame.reset();
        _scaled_frame.reset();
        _scale_dirty = true;
        update();
        return;
    }
    _last_frame = *frame;
    _rebuild_display_frame();
    update();
}

// Gives the picture after flips and source crop, but without the display crop or scaling. QImage
// shares its pixels until one side writes, so the copy is cheap.
std::optional<QImage> VideoFeedPreviewWidget::display_frame_copy() const {
    if (!_display_frame.has_value() || _display_frame->isNull())
        return std::nullopt;
    return QImage(*_display_frame);
}

std::pair<bool, bool> VideoFeedPreviewWidget::_flip_flags() const {
    return {truth_of(_cfg, "flip_horizontal"), truth_of(_cfg, "flip_vertical")};
}

// Starts from the untouched _last_frame each time, so repeated calls do not add up flips or crops.
// Mirroring comes first, so the left crop fraction applies to the left side as seen on screen.
// Callers have to request the repaint themselves.
void VideoFeedPreviewWidget::_rebuild_display_frame() {
    if (!_last_frame.has_value() || _last_frame->isNull()) {
        _display_frame.reset();
        _scaled_frame.reset();
        _scale_dirty = true;
        return;
    }
    const auto [flip_h, flip_v] = _flip_flags();
    // Shared, not copied, when there is nothing to mirror or crop.
    QImage working = (flip_h || flip_v) ? _last_frame->mirrored(flip_h, flip_v) : *_last_frame;

    if (any_positive(_crop)) {
        const auto [cl, ct, cr, cb] = _crop;
        // 64-bit arithmetic, because a large negative fraction can push the subtraction below past
        // the int range.
        const qint64 sw = working.width();
        const qint64 sh = working.height();
        const auto left = trunc_pixels(cl * static_cast<double>(sw));
        const auto top = trunc_pixels(ct * static_cast<double>(sh));
        const auto right = trunc_pixels(cr * static_cast<double>(sw));
        const auto bottom = trunc_pixels(cb * static_cast<double>(sh));
        // With a width of 1920, left 0.25 and right 0.125, x0 is 480 and x1 is 1920 - 240 = 1680,
        // which leaves 1200 pixels. If an edge is unusable or too little would remain, the whole
        // picture is kept uncropped.
        if (left && top && right && bottom) {
            const qint64 x0 = *left;
            const qint64 y0 = *top;
            const qint64 x1 = sw - *right;
            const qint64 y1 = sh - *bottom;
            // Never less than 2 pixels either way; the copy rectangle must stay within int.
            if (x1 > x0 + 1 && y1 > y0 + 1 && x1 - x0 <= INT_MAX && y1 - y0 <= INT_MAX) {
                working = working.copy(QRect(static_cast<int>(x0), static_cast<int>(y0),
                                             static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)));
            }
        }
    }
    _display_frame = std::move(working);
    // The new picture may have the same size as the old one, so the size check in
    // _ensure_scaled_frame would not notice the change.
    _scale_dirty = true;
}

// An empty message matters: it makes _status_line_texts fall through to the description built from
// the configuration.
void VideoFeedPreviewWidget::_on_status(const QString &msg) {
    _status = msg.isNull() ? QString(QLatin1String("")) : msg;
    update();
}

void VideoFeedPreviewWidget::set_config(const QVariantMap &cfg) {
    set_config(sv::values::from_qvariant(QVariant(cfg)));
}

// Changes flips and texts only; it neither attaches nor replaces a receiver. Anything but an
// object is stored as an empty object, which reads as "no feed configured".
void VideoFeedPreviewWidget::set_config(const sv::json::Json &cfg) {
    // Has to be read before _cfg is replaced, since _flip_flags looks at the current
    // configuration.
    const auto old_flips = _flip_flags();
    _cfg = cfg.is_object() ? cfg : Json::object();
    const auto new_flips = _flip_flags();

    const QString proto = _active_proto();
    // Logs only on a change, so frequent configuration updates do not flood the log. The first
    // call logs even without a protocol, as "none".
    if (!_last_logged_proto.has_value() || *_last_logged_proto != proto) {
        logger()->info("Video feed protocol changed: {}",
                       proto.isEmpty() ? QStringLiteral("none") : proto);
        _last_logged_proto = proto;
    }
    // Rebuilding at once shows a new flip on the held picture even if no further frame arrives.
    if (_last_frame.has_value() && old_flips != new_flips)
        _rebuild_display_frame();
    update();
}

QStringList VideoFeedPreviewWidget::_status_lines() const {
    // Whatever carries a stream address (the configuration, the receiver's or the remote status)
    // is shown without the address's user info, and a camera's or a receiver's text as one
    // bounded line.
    QStringList lines = _status_line_texts();
    // User info is removed before the text is shortened: a cut in the middle of a password would
    // lose the "@" that the pattern needs and leave the rest visible.
    for (QString &line : lines)
        line = display_text(without_url_user_info(line), kMaxShownLine);
    return lines;
}

// The order of the checks sets the priority: remote status, missing settings, a disabled feed, the
// receiver's own status, then a summary of the settings. The result may still hold user info, so
// display code goes through _status_lines.
QStringList VideoFeedPreviewWidget::_status_line_texts() const {
    if (_remote_mode) {
        return {_remote_status.isEmpty() ? QStringLiteral("Waiting for remote video stream...")
                                         : _remote_status};
    }
    if (_cfg.empty())
        return {QStringLiteral("No video feed configured.")};

    const auto [flip_h, flip_v] = _flip_flags();
    const QString flip_line = QStringLiteral("Flip H: %1 | Flip V: %2")
                                  .arg(flip_h ? QStringLiteral("on") : QStringLiteral("off"),
                                       flip_v ? QStringLiteral("on") : QStringLiteral("off"));
    const QString proto = _active_proto();

    if (proto == QLatin1String("ndi")) {
        const Json &ndi = section(_cfg, "ndi");
        const QString source = trimmed_text(ndi, "source_name");
        const QString stream = trimmed_text(ndi, "stream_name");
        QString bandwidth = trimmed_text(ndi, "bandwidth").toLower();
        if (bandwidth.isEmpty())
            bandwidth = QStringLiteral("high");
        if (source.isEmpty() || stream.isEmpty())
            return {QStringLiteral("Select NDI source and stream.")};
        if (!_status.isEmpty())
            return {_status};
        return {QStringLiteral("NDI Source: ") + source,
                QStringLiteral("Stream: ") + stream + QStringLiteral(" | Bandwidth: ") + bandwidth,
                flip_line};
    }
    if (proto == QLatin1String("rtsp")) {
        const Json &rtsp = section(_cfg, "rtsp");
        const QString url = trimmed_text(rtsp, "url");
        if (url.isEmpty())
            return {QStringLiteral("Enter RTSP URL.")};
        if (!enabled_flag(rtsp))
            return {QStringLiteral("RTSP configured."),
                    QStringLiteral("Click Connect to start preview.")};
        if (!_status.isEmpty())
            return {_status};
        return {QStringLiteral("RTSP: ") + url, flip_line};
    }
    if (proto == QLatin1String("srt")) {
        const Json &srt = section(_cfg, "srt");
        const Json *port_value = find_key(srt, "port");
        // A port of 0, null or "" also falls back to 9000, while the mode below falls back to
        // "caller" only when its key is absent.
        const QString port = is_empty(port_value)
                                 ? QStringLiteral("9000")
                                 : sv::utf8::trim(sv::values::written_text(port_value));
        const Json *mode_value = find_key(srt, "mode");
        const QString mode = mode_value == nullptr
                                 ? QStringLiteral("caller")
                                 : sv::utf8::trim(sv::values::written_text(mode_value));
        // A bare host has no scheme, so the pattern in without_url_user_info would miss its user
        // info; it has to be removed here.
        const QString host = host_without_user_info(trimmed_text(srt, "host"));
        if (!enabled_flag(srt))
            return {QStringLiteral("SRT configured."),
                    QStringLiteral("Click Connect to start preview.")};
        if (!_status.isEmpty())
            return {_status};
        // A listener waits on the local machine, so the configured host is left out and the
        // any-interface address is shown.
        const QString address = mode == QLatin1String("listener")
                                    ? QStringLiteral("0.0.0.0:") + port
                                    : host + QLatin1Char(':') + port;
        return {QStringLiteral("SRT (") + mode + QStringLiteral("): ") + address, flip_line};
    }
    if (proto == QLatin1String("camera")) {
        const Json &camera = section(_cfg, "camera");
        const Json *device_value = find_key(camera, "device_id");
        const QString device_id = is_empty(device_value)
                                      ? QString()
                                      : sv::utf8::trim(sv::values::written_text(device_value));
        const QString name = trimmed_text(camera, "name");
        // Either an id or a name is enough to count as selected; only the name is ever shown.
        if (device_id.isEmpty() && name.isEmpty())
            return {QStringLiteral("Select local video device.")};
        if (!_status.isEmpty())
            return {_status};
        return {QStringLiteral("Device: ") +
                    (name.isEmpty() ? QStringLiteral("Local video input") : name),
                flip_line};
    }
    return {QStringLiteral("Protocol: ") + (proto.isEmpty() ? QStringLiteral("none") : proto),
            QStringLiteral("Not implemented yet.")};
}

// Smooth scaling is costly, so the result is reused until the picture or the requested size
// changes.
void VideoFeedPreviewWidget::_ensure_scaled_frame(const QRect &rect) {
    if (!_display_frame.has_value() || _display_frame->isNull()) {
        _scaled_frame.reset();
        return;
    }
    if (!_scale_dirty && _scaled_frame.has_value() && _scaled_for_size == rect.size())
        return;
    _scaled_frame =
        _display_frame->scaled(rect.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Keeps the requested size, not that of the result. The two differ when the proportions do:
    // 1920x1080 into 640x480 gives 640x360, and comparing with that would rescale at every paint.
    _scaled_for_size = rect.size();
    _scale_dirty = false;
}

// Cuts the picture itself, so what remains is scaled up to fill the widget. An unchanged crop
// returns early and saves a rebuild.
void VideoFeedPreviewWidget::set_source_crop(double left, double top, double right, double bottom) {
    const std::array<double, 4> crop{left, top, right, bottom};
    if (crop == _crop)
        return;
    _crop = crop;
    if (_last_frame.has_value()) {
        _rebuild_display_frame();
        update();
    }
}

// Only narrows the clip used while painting: the scale and position of the picture stay the same,
// and so does content_rect().
void VideoFeedPreviewWidget::set_display_crop(double left, double top, double right,
                                              double bottom) {
    const std::array<double, 4> crop{left, top, right, bottom};
    if (crop == _display_crop)
        return;
    _display_crop = crop;
    update();
}

void VideoFeedPreviewWidget::set_rotation(double degrees) {
    // fmod keeps the sign, so -90 stays -90 and becomes 270 below, while 450 becomes 90. For -360
    // the result is -0.0, which the addition at the end turns into plain zero.
    double value = std::fmod(degrees, 360.0);
    if (value < 0.0)
        value += 360.0;
    _rotation_deg = value + 0.0; // no negative zero
}

double VideoFeedPreviewWidget::rotation() const {
    return _rotation_deg;
}

// Gives the picture's place in widget coordinates. Before a scaled picture exists it is the whole
// inner area, and for a widget too small for the inset it is the full rectangle.
QRect VideoFeedPreviewWidget::content_rect() const {
    const QRect r = rect().adjusted(kContentInset, kContentInset, -kContentInset, -kContentInset);
    if (r.width() <= 0 || r.height() <= 0)
        return rect();
    // Remote drawing does not use _scaled_frame, so the rectangle stored by the last _paint is
    // used.
    if (_remote_mode && _remote_content_rect.has_value())
        return *_remote_content_rect;
    if (!_scaled_frame.has_value() || _scaled_frame->isNull())
        return r;
    const int fw = _scaled_frame->width();
    const int fh = _scaled_frame->height();
    const QPoint centre = r.center();
    return QRect(centre.x() - fw / 2, centre.y() - fh / 2, fw, fh);
}

void VideoFeedPreviewWidget::_push_content_rect() {
    if (_overlay.isNull())
        return;
    // The overlay may be any QWidget, so its meta-object is asked first; one without this
    // invokable method is left alone.
    if (_overlay->metaObject()->indexOfMethod("set_content_rect(QRect)") < 0)
        return;
    QMetaObject::invokeMethod(_overlay.data(), "set_content_rect", Qt::DirectConnection,
                              Q_ARG(QRect, content_rect()));
}

void VideoFeedPreviewWidget::set_overlay(QWidget *overlay) {
    _overlay = overlay;
    if (overlay != nullptr)
        overlay->setParent(this);
    _layout_attached_widgets();
}

void VideoFeedPreviewWidget::set_addon_widget(QWidget *addon) {
    _addon_widget = addon;
    if (addon != nullptr) {
        addon->setParent(this);
        // setParent() hides a widget, so it has to be shown again.
        addon->show();
    }
    _layout_attached_widgets();
}

// The overlay covers the whole widget, and the add-on is raised after it so that it stays on top
// in the lower right corner.
void VideoFeedPreviewWidget::_layout_attached_widgets() {
    if (!_overlay.isNull()) {
        _overlay->setGeometry(QRect(0, 0, width(), height()));
        _overlay->raise();
    }
    if (!_addon_widget.isNull()) {
        const QSize hint = _addon_widget->sizeHint();
        // A size hint that is not positive is replaced by the current size, and the minimum
        // applies to both.
        const int w =
            std::max(kAddonMinWidth, hint.width() > 0 ? hint.width() : _addon_widget->width());
        const int h =
            std::max(kAddonMinHeight, hint.height() > 0 ? hint.height() : _addon_widget->height());
        // In a 640x360 widget, a 200x100 add-on lands at x = 640 - 200 - 12 = 428 and y = 248. If
        // the widget is too small, the add-on stays at the left and top margin and is cut off at
        // the far side.
        const int x = std::max(kAddonMargin, width() - w - kAddonMargin);
        const int y = std::max(kAddonMargin, height() - h - kAddonMargin);
        _addon_widget->setGeometry(x, y, w, h);
        _addon_widget->raise();
    }
}

void VideoFeedPreviewWidget::resizeEvent(QResizeEvent *event) {
    _layout_attached_widgets();
    _scale_dirty = true;
    QWidget::resizeEvent(event);
    // May still describe the picture as scaled for the former size; paintEvent sends the rectangle
    // again once the new one is drawn.
    _push_content_rect();
}

// Closing drops the receiver, so showing the widget again does not resume the video until one is
// attached.
void VideoFeedPreviewWidget::closeEvent(QCloseEvent *event) {
    detach_receiver();
    QWidget::closeEvent(event);
}

void VideoFeedPreviewWidget::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    update();
    if (!_receiver.isNull() && !_frame_poll_timer->isActive())
        _frame_poll_timer->start();
}

// Only the polling stops; the receiver stays attached and showEvent starts the timer again.
void VideoFeedPreviewWidget::hideEvent(QHideEvent *event) {
    _frame_poll_timer->stop();
    QWidget::hideEvent(event);
}

void VideoFeedPreviewWidget::paintEvent(QPaintEvent * /*event*/) {
    if (_paint_suspended)
        return;
    bool completed = false;
    {
        // The inner scope ends the painter before the overlay is called, so overlay code does not
        // run while this widget is being painted.
        QPainter painter(this);
        // Nothing may escape a Qt event handler; a failed paint only skips the overlay update.
        try {
            painter.setRenderHint(QPainter::Antialiasing);
            // drawRect puts its right and bottom lines one pixel beyond the rectangle, and this
            // inset keeps them inside the widget. A 640x480 widget gives a frame of 638x478 and a
            // content area of 636x476.
            const QRect frame_rect = rect().adjusted(1, 1, -1, -1);
            QRect content = frame_rect.adjusted(1, 1, -1, -1);
            if (content.width() <= 0 || content.height() <= 0)
                content = frame_rect;
            _paint(painter, frame_rect, content);
            completed = true;
        } catch (...) {
        }
        painter.end();
    }
    if (completed)
        _push_content_rect();
}

void VideoFeedPreviewWidget::_paint(QPainter &painter, const QRect &frame_rect,
                                    const QRect &content) {
    // Comes first, because the margins beside a picture of other proportions are not painted
    // again.
    painter.fillRect(frame_rect, kBackgroundColor);

    // The fractions refer to the content area, not to the drawn picture, so empty margins count
    // too. With content 636 wide starting at 2 and 0.25 cut on both sides, the clip starts at 2 +
    // 159 = 161 and is 318 wide. It is kept at least one pixel wide and high.
    const auto clip = [&]() {
        if (!any_positive(_display_crop))
            return content;
        const auto [cl, ct, cr, cb] = _display_crop;
        const double cw = content.width();
        const double ch = content.height();
        return QRect(content.left() + trunc_clamped(cl * cw),
                     content.top() + trunc_clamped(ct * ch),
                     std::max(1, trunc_clamped((1.0 - cl - cr) * cw)),
                     std::max(1, trunc_clamped((1.0 - ct - cb) * ch)));
    };

    if (_remote_mode && _display_frame.has_value() && !_display_frame->isNull()) {
        const int sw = _display_frame->width();
        const int sh = _display_frame->height();
        const int cw = content.width();
        const int ch = content.height();
        // The smaller ratio makes the whole picture fit: 1280x720 in a 640x480 area gives min(0.5,
        // 0.667) = 0.5, so it is drawn as 640x360, 60 pixels below the top.
        const double scale = std::min(static_cast<double>(cw) / std::max(1, sw),
                                      static_cast<double>(ch) / std::max(1, sh));
        const int dw = trunc_clamped(sw * scale);
        const int dh = trunc_clamped(sh * scale);
        const int x = content.left() + std::max(0, floor_half(cw - dw));
        const int y = content.top() + std::max(0, floor_half(ch - dh));
        const QRect target(x, y, dw, dh);
        // Kept for content_rect(), which paintEvent passes to the overlay after this paint.
        _remote_content_rect = target;
        // Saving and restoring confines the clip to the picture; otherwise the border below would
        // be clipped as well.
        painter.save();
        painter.setClipRect(clip());
        painter.drawImage(target, *_display_frame);
        painter.restore();
    } else {
        // Remote mode without a picture also comes here; the scaled copy is then cleared and the
        // status lines are drawn.
        _ensure_scaled_frame(content);
        if (_scaled_frame.has_value() && !_scaled_frame->isNull()) {
            const int w = _scaled_frame->width();
            const int h = _scaled_frame->height();
            const int x = content.left() + std::max(0, floor_half(content.width() - w));
            const int y = content.top() + std::max(0, floor_half(content.height() - h));
            painter.save();
            painter.setClipRect(clip());
            painter.drawImage(QRect(x, y, w, h), *_scaled_frame);
            painter.restore();
        } else {
            painter.setPen(QPen(kStatusTextColor, 1));
            // Text is placed by its baseline: with the frame's top at 1, the lines sit at 25, 47
            // and 69.
            int baseline = frame_rect.top() + kStatusFirstBaseline;
            for (const QString &line : _status_lines()) {
                painter.drawText(frame_rect.left() + kStatusTextLeft, baseline, line);
                baseline += kStatusLineStep;
            }
        }
    }

    // Drawn last so that the picture cannot cover it, and without a brush because a filled
    // rectangle would hide the picture.
    painter.setPen(QPen(kBorderColor, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(frame_rect);
}

} // namespace sv::video
