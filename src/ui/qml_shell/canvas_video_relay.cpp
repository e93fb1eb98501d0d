#include "canvas_video_relay.h"

#include "client_app/session.h"
#include "client_app/video_receiver.h"
#include "core/logging.h"
#include "core/utf8.h"
#include "video/preview_item.h"

#include <QMetaObject>

namespace sv::ui {

namespace {

// The relay speaks for the canvas bridge in the log.
const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("ui.qml_shell.client_canvas_bridge");
    return instance;
}

} // namespace

CanvasVideoRelay::CanvasVideoRelay(RemoteClientSession *session, QObject *parent)
    : QObject(parent)
    , _session(session) {}

CanvasVideoRelay::~CanvasVideoRelay() {
    if (UdpVideoReceiver *receiver = _receiver.data()) {
        _receiver.clear();
        receiver->stop();
    }
}

CanvasVideoRelay::Start CanvasVideoRelay::start() {
    if (!_session->is_authenticated())
        return Start::Skipped;
    if (_receiver && _receiver->is_running())
        return Start::Skipped;
    auto *receiver = new UdpVideoReceiver(this);
    // The receiver hands its frames over to this thread itself, so they come straight on. One
    // from a receiver that has since been stopped or replaced is dropped: only the current relay
    // may reach the surface.
    const QPointer<UdpVideoReceiver> source(receiver);
    connect(receiver, &UdpVideoReceiver::frame_available, this,
            [this, source](const QImage &frame) {
                if (source && source == _receiver)
                    emit frame_available(frame);
            });
    // Queued: a status said inside start or stop is logged after that call has returned.
    connect(receiver, &UdpVideoReceiver::status_changed, this, &CanvasVideoRelay::_on_status,
            Qt::QueuedConnection);
    // The relay binds in the control connection's address family, and its stream is the
    // server's own address whenever that sends (another of its addresses while it is silent).
    const int port = receiver->start(QStringLiteral("0.0.0.0"), 0, _session->peer_address());
    if (port <= 0) {
        receiver->deleteLater();
        return Start::BindFailed;
    }
    if (UdpVideoReceiver *stale = _receiver.data())
        stale->deleteLater();
    // Stored before the subscribe: a failing send stops this relay from inside the call.
    _receiver = receiver;
    _session->set_video_subscribe(port, true);
    return Start::Started;
}

void CanvasVideoRelay::stop() {
    _set_has_frame(false);
    UdpVideoReceiver *receiver = _receiver.data();
    _receiver.clear();
    if (receiver == nullptr)
        return;
    // Out before the receiver stops, while its port is still bound.
    _send_unsubscribe(*receiver);
    receiver->stop();
    receiver->deleteLater();
    _call_surface("clearFrame", nullptr);
}

void CanvasVideoRelay::unsubscribe() {
    if (UdpVideoReceiver *receiver = _receiver.data())
        _send_unsubscribe(*receiver);
}

void CanvasVideoRelay::_send_unsubscribe(UdpVideoReceiver &receiver) {
    if (!_session->is_connected())
        return;
    const int port = receiver.local_port();
    if (port > 0)
        _session->set_video_subscribe(port, false);
}

void CanvasVideoRelay::_set_has_frame(bool value) {
    if (value == _has_frame)
        return;
    _has_frame = value;
    emit has_frame_changed();
}

void CanvasVideoRelay::take_frame(const QImage &frame) {
    if (frame.isNull())
        return;
    _last_frame = frame;
    _set_has_frame(true);
    emit frame_taken();
    _call_surface("pushFrame", &frame);
}

void CanvasVideoRelay::_on_status(const QString &msg) {
    const QString text = sv::utf8::trim(msg);
    if (!text.isEmpty())
        logger()->info("Client canvas video: {}", text);
}

void CanvasVideoRelay::register_surface(const QVariant &item) {
    _surface = item.value<QObject *>();
    if (_surface && !_last_frame.isNull())
        _call_surface("pushFrame", &_last_frame);
}

void CanvasVideoRelay::unregister_surface() {
    _surface.clear();
}

void CanvasVideoRelay::_call_surface(const char *method, const QImage *frame) {
    QObject *item = _surface.data();
    if (item == nullptr) {
        _surface.clear();
        return;
    }
    // The relay decodes no larger than the canvas's video item paints the picture; any other
    // surface gets whole frames.
    QSize painted;
    // The video items are called directly; any other object by slot name.
    if (auto *video = qobject_cast<sv::video::PaintedVideoItem *>(item)) {
        frame ? video->pushFrame(*frame) : video->clearFrame();
        if (auto *preview = qobject_cast<sv::video::VideoPreviewItem *>(video))
            painted = preview->painted_pixel_size();
    } else if (frame != nullptr) {
        QMetaObject::invokeMethod(item, method, Qt::DirectConnection, Q_ARG(QImage, *frame));
    } else {
        QMetaObject::invokeMethod(item, method, Qt::DirectConnection);
    }
    if (UdpVideoReceiver *receiver = _receiver.data())
        receiver->set_painted_size(painted);
}

} // namespace sv::ui
