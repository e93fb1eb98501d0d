/*
 * Cuts JPEG bytes into numbered datagrams and sends them from one loopback socket. Each frame
 * takes its id from a shared counter, slice_frame applies the requested faults while building the
 * list, and send_datagram passes each entry to the kernel. Slicing and picture making are static
 * and need no socket. Sending needs the socket the constructor opens; when that failed, the
 * descriptor is -1 and sends report false.
 */
#include "video_sender.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTest>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

namespace sv::test {

VideoSender::VideoSender(quint16 target_port, const QString &source_host)
    : _target_port(target_port)
    , _ipv6(source_host.contains(QLatin1Char(':'))) {
    _fd = ::socket(_ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_fd < 0) {
        return;
    }
    // A frame goes out as one burst, so a larger send buffer is requested. The kernel may grant
    // less, and the sender works either way.
    const int buffer = 4 * 1024 * 1024;
    ::setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    bool bound = false;
    if (_ipv6) {
        sockaddr_in6 source{};
        source.sin6_family = AF_INET6;
        // The port stays 0, so the kernel picks a free one. inet_pton takes numeric addresses
        // only: "localhost" leaves the sender closed.
        bound = ::inet_pton(AF_INET6, source_host.toLatin1().constData(), &source.sin6_addr) == 1 &&
                ::bind(_fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) == 0;
    } else {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        bound = ::inet_pton(AF_INET, source_host.toLatin1().constData(), &source.sin_addr) == 1 &&
                ::bind(_fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) == 0;
    }
    // Resetting to -1 makes is_open() false and keeps the destructor from closing the descriptor
    // twice.
    if (!bound) {
        ::close(_fd);
        _fd = -1;
    }
}

VideoSender::~VideoSender() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

QByteArray VideoSender::make_datagram(quint32 frame_id, int index, int count,
                                      QByteArrayView payload) {
    // The header is 12 bytes: tag at 0, frame id at 4, index at 8, count at 10. Frame 1, index 2
    // of 3 gives 53 56 56 31, 00 00 00 01, 00 02, 00 03.
    QByteArray datagram(12, '\0');
    auto *bytes = reinterpret_cast<uchar *>(datagram.data());
    std::copy_n("SVV1", 4, datagram.data());
    qToBigEndian<quint32>(frame_id, bytes + 4);
    qToBigEndian<quint16>(static_cast<quint16>(index), bytes + 8);
    qToBigEndian<quint16>(static_cast<quint16>(count), bytes + 10);
    datagram.append(payload);
    return datagram;
}

QList<QByteArray> VideoSender::slice_frame(quint32 frame_id, const QByteArray &jpeg,
                                           const SliceOptions &options) {
    const int step = std::max(1, options.max_payload);
    // Rounds up: 5000 bytes at 2036 per slice give 3 datagrams of 2036, 2036 and 928 bytes. An
    // empty JPEG still gives one datagram, with no payload.
    const int count = std::max<int>(1, static_cast<int>((jpeg.size() + step - 1) / step));
    // A given order is used as it stands: indexes it omits are not sent, and repeated ones are
    // sent again. The count in the headers stays that of the whole frame, so a receiver can tell
    // that chunks are missing.
    QList<int> order = options.order;
    if (order.isEmpty()) {
        order.resize(count);
        std::iota(order.begin(), order.end(), 0);
    }
    if (options.reverse) {
        std::reverse(order.begin(), order.end());
    }
    QList<QByteArray> datagrams;
    for (const int index : order) {
        if (options.drop.contains(index)) {
            continue;
        }
        QByteArray payload = jpeg.mid(qsizetype(index) * step, step);
        // Only this copy of the payload is inverted. The header stays valid, and a duplicate made
        // below carries the same damage.
        if (options.corrupt.contains(index)) {
            for (char &byte : payload) {
                byte = static_cast<char>(~byte);
            }
        }
        datagrams.append(make_datagram(frame_id, index, count, payload));
        if (options.duplicate.contains(index)) {
            datagrams.append(datagrams.last());
        }
    }
    return datagrams;
}

QByteArray VideoSender::make_jpeg(QSize size, QColor colour, int quality) {
    // Deterministic noise over the colour keeps the JPEG from compressing to a few bytes.
    QImage image(size, QImage::Format_RGB32);
    // Xorshift never leaves zero, so the seed must not be zero. The opaque alpha in rgb()
    // guarantees that: the top byte is 0x9E ^ 0xFF = 0x61.
    quint32 state = 0x9E3779B9u ^ colour.rgb();
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // The low six bits give -32 to 31. All three channels get the same offset, and
            // clamping stops values near 0 or 255 from wrapping.
            const int noise = static_cast<int>(state & 0x3F) - 32;
            line[x] = qRgb(std::clamp(colour.red() + noise, 0, 255),
                           std::clamp(colour.green() + noise, 0, 255),
                           std::clamp(colour.blue() + noise, 0, 255));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", quality);
    return bytes;
}

quint32 VideoSender::send_frame(const QByteArray &jpeg, const SliceOptions &options) {
    // The id is used up even when every datagram is dropped or fails to send.
    const quint32 id = _next_frame_id++;
    for (const QByteArray &datagram : slice_frame(id, jpeg, options)) {
        send_datagram(datagram);
    }
    return id;
}

bool VideoSender::send_frame_until(const QByteArray &jpeg, const std::function<bool()> &shown,
                                   int timeout_ms, int resend_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    // Sends at least once, even with a zero timeout. Waits share one deadline: 600 ms with a
    // resend of 250 waits about 250, 250 and 100. qWaitFor keeps events running meanwhile.
    do {
        send_frame(jpeg);
        if (QTest::qWaitFor(shown, std::min<int>(resend_ms, int(deadline.remainingTime()))))
            return true;
    } while (!deadline.hasExpired());
    return shown();
}

bool VideoSender::send_datagram(QByteArrayView datagram) {
    sockaddr_storage target{};
    socklen_t length = 0;
    if (_ipv6) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(target);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(_target_port);
        in6.sin6_addr = in6addr_loopback;
        length = sizeof in6;
    } else {
        auto &in = reinterpret_cast<sockaddr_in &>(target);
        in.sin_family = AF_INET;
        in.sin_port = htons(_target_port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof in;
    }
    for (;;) {
        const ssize_t sent = ::sendto(_fd, datagram.data(), static_cast<size_t>(datagram.size()), 0,
                                      reinterpret_cast<const sockaddr *>(&target), length);
        if (sent >= 0) {
            return true;
        }
        // A signal can interrupt the call before anything is sent, so only EINTR is retried.
        if (errno != EINTR) {
            return false;
        }
    }
}

QByteArray VideoSender::make_scene_jpeg(QSize size, int seed, int quality) {
    QImage image(size, QImage::Format_RGB32);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    // For seeds from 0 up, the modulo keeps both hues within 0 to 359; seed 3 gives 111 and 251.
    gradient.setColorAt(0, QColor::fromHsv((seed * 37) % 360, 120, 90));
    gradient.setColorAt(1, QColor::fromHsv((seed * 37 + 140) % 360, 160, 200));
    QPainter painter(&image);
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::NoPen);
    quint32 state = 0x9e37u + static_cast<quint32>(seed);
    for (int i = 0; i < 400; ++i) {
        // Unsigned wraparound keeps the sequence the same on every run. One state supplies colour,
        // centre and radii (10 to 69 by 10 to 49). Width and height must not be zero, since both
        // are divisors.
        state = state * 1664525u + 1013904223u;
        painter.setBrush(QColor::fromRgb(state | 0xFF000000u));
        painter.drawEllipse(QPoint(static_cast<int>(state % quint32(size.width())),
                                   static_cast<int>((state >> 11) % quint32(size.height()))),
                            10 + static_cast<int>(state % 60),
                            10 + static_cast<int>((state >> 7) % 40));
    }
    // Ends painting before the encoder reads the image.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", quality);
    return bytes;
}

} // namespace sv::test
