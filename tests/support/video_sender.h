#pragma once
// A fake video relay sender: slices JPEG frames into relay datagrams ("SVV1", frame id, chunk
// index, chunk count, big-endian, then the slice) and sends them over UDP on loopback, with
// faults on request. Not thread-safe; use one sender per thread.

#include <QByteArray>
#include <QByteArrayView>
#include <QColor>
#include <QList>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>

namespace sv::test {

struct SliceOptions {
    int max_payload = 2036; // bytes of JPEG per datagram
    QList<int> order;       // send order of chunk indexes; empty: 0, 1, ... count - 1
    bool reverse = false;   // send in reverse of `order`
    QList<int> drop;        // indexes never sent
    QList<int> duplicate;   // indexes sent a second time right after the first
    QList<int> corrupt;     // indexes whose payload bytes are inverted

    // Chainable forms: SliceOptions().sliced(300).dropping({0}).
    SliceOptions sliced(int bytes) const {
        auto o = *this;
        o.max_payload = bytes;
        return o;
    }
    SliceOptions in_order(QList<int> indexes) const {
        auto o = *this;
        o.order = indexes;
        return o;
    }
    SliceOptions reversed() const {
        auto o = *this;
        o.reverse = true;
        return o;
    }
    SliceOptions dropping(QList<int> indexes) const {
        auto o = *this;
        o.drop = indexes;
        return o;
    }
    SliceOptions duplicating(QList<int> indexes) const {
        auto o = *this;
        o.duplicate = indexes;
        return o;
    }
    SliceOptions corrupting(QList<int> indexes) const {
        auto o = *this;
        o.corrupt = indexes;
        return o;
    }
};

class VideoSender {
public:
    // Sends from `source_host` (a loopback address, any port) to `target_port` on 127.0.0.1,
    // or on ::1 when `source_host` is an IPv6 address.
    explicit VideoSender(quint16 target_port, const QString &source_host = "127.0.0.1");
    ~VideoSender();
    VideoSender(const VideoSender &) = delete;
    VideoSender &operator=(const VideoSender &) = delete;

    bool is_open() const { return _fd >= 0; }

    static QByteArray make_datagram(quint32 frame_id, int index, int count, QByteArrayView payload);
    // The datagrams of one frame, in send order, after the faults of `options`.
    static QList<QByteArray> slice_frame(quint32 frame_id, const QByteArray &jpeg,
                                         const SliceOptions &options = {});
    // A JPEG of the colour with deterministic noise: different colours decode differently,
    // and the size grows with the area (about 1 byte per pixel at the default quality).
    static QByteArray make_jpeg(QSize size, QColor colour, int quality = 85);
    // A JPEG like a camera picture (a gradient under a few hundred coloured ellipses, all
    // following from `seed`): its decode costs about what a real frame of the size does.
    static QByteArray make_scene_jpeg(QSize size, int seed, int quality = 85);

    // Slices and sends one frame under the next frame id; returns that id.
    quint32 send_frame(const QByteArray &jpeg, const SliceOptions &options = {});
    // Sends `jpeg` as a new frame, and again every `resend_ms`, until `shown()` holds or
    // `timeout_ms` has passed; says whether it held. A loaded machine may lose a datagram even
    // on loopback, and a test waits for what the page shows, not for one datagram.
    bool send_frame_until(const QByteArray &jpeg, const std::function<bool()> &shown,
                          int timeout_ms, int resend_ms = 250);
    bool send_datagram(QByteArrayView datagram);
    void set_next_frame_id(quint32 id) { _next_frame_id = id; }

private:
    int _fd = -1;
    quint16 _target_port = 0;
    bool _ipv6 = false;
    quint32 _next_frame_id = 1;
};

} // namespace sv::test
