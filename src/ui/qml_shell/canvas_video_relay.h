#pragma once
// The canvas bridge's video relay: while the control session is authenticated, a
// UdpVideoReceiver on a UDP port the system picks, the server told of it with video_subscribe,
// and every decoded frame handed to the one video surface the canvas page registered, with a
// copy of the last frame for a surface registered later. Lives on the GUI thread as a Qt child
// of the canvas bridge; borrows the bridge's session, owns the receiver while a relay runs, and
// keeps a guarded, non-owning reference to the surface.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QVariant>

namespace sv {
class RemoteClientSession;
class UdpVideoReceiver;
} // namespace sv

namespace sv::ui {

class CanvasVideoRelay : public QObject {
    Q_OBJECT
public:
    explicit CanvasVideoRelay(RemoteClientSession *session, QObject *parent = nullptr);
    // A relay still running (no stop) ends without a message: the session may be gone.
    ~CanvasVideoRelay() override;

    enum class Start {
        Skipped,    // the session is not authenticated, or a relay runs already
        Started,    // a receiver runs and its subscribe went out
        BindFailed, // no UDP port could be bound: nothing runs, nothing was sent
    };
    // One relay per authentication. The receiver is stored before the subscribe goes out, so a
    // send that fails (and so disconnects) inside it stops this relay from within.
    Start start();
    // Unsubscribes while the session is still connected, then stops and deletes the receiver
    // and clears the surface. The receiver reference is cleared first, so a nested stop finds
    // nothing to do. has_frame turns false on every call, also with no relay running.
    void stop();
    // Tells the server to stop sending while the session is still connected; the relay itself
    // runs on until stop.
    void unsubscribe();

    // The surface the page registered (null: none), which gets the last frame at once; the
    // earlier one keeps its picture. Anything but a Qt object leaves no surface registered.
    void register_surface(const QVariant &item);
    void unregister_surface();

    // A frame of the current relay (frame_available): kept as the last frame and pushed to the
    // surface. A null frame changes nothing.
    void take_frame(const QImage &frame);

    // A frame has arrived since the relay last started.
    bool has_frame() const { return _has_frame; }
    // The latest frame of the current or an earlier relay; null before the first.
    QImage last_frame() const { return _last_frame; }

signals:
    // A frame of the current relay as its receiver hands it over (a stopped or replaced
    // receiver's are dropped), for the owner's frame handler, which takes it with take_frame.
    void frame_available(const QImage &frame);
    void has_frame_changed();
    // A frame was taken: after has_frame_changed, before the surface gets the frame.
    void frame_taken();

private:
    void _set_has_frame(bool value);
    void _send_unsubscribe(UdpVideoReceiver &receiver); // only while connected
    void _on_status(const QString &msg);
    // Calls a slot of the registered surface; forgets the surface when the item is gone.
    void _call_surface(const char *method, const QImage *frame);

    RemoteClientSession *_session;
    QPointer<UdpVideoReceiver> _receiver;
    QPointer<QObject> _surface;
    QImage _last_frame;
    bool _has_frame = false;
};

} // namespace sv::ui
