// Timed driver: how fast UdpVideoReceiver delivers 1920x1080 JPEG frames sent over loopback
// (as fast as it takes them), beside the decode-only rate of
// the same JPEGs in the same run, and how many frames a 60 fps stream loses.
//
// Usage: bench_video_relay [frames]   (default 240)

#include "client_app/video_receiver.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPayload = 2036;

QByteArray make_frame(int seed) {
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    QLinearGradient gradient(0, 0, kWidth, kHeight);
    gradient.setColorAt(0, QColor::fromHsv((seed * 37) % 360, 120, 90));
    gradient.setColorAt(1, QColor::fromHsv((seed * 37 + 140) % 360, 160, 200));
    QPainter painter(&image);
    painter.fillRect(image.rect(), gradient);
    quint32 state = 0x12345u + static_cast<quint32>(seed);
    for (int i = 0; i < 400; ++i) {
        state = state * 1664525u + 1013904223u;
        const int x = static_cast<int>(state % kWidth);
        const int y = static_cast<int>((state >> 11) % kHeight);
        painter.setBrush(QColor::fromRgb(state | 0xFF000000u));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPoint(x, y), 10 + static_cast<int>(state % 60),
                            10 + static_cast<int>((state >> 7) % 40));
    }
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 85);
    return bytes;
}

std::vector<QByteArray> slice(quint32 frame_id, const QByteArray &jpeg) {
    const int count = static_cast<int>((jpeg.size() + kPayload - 1) / kPayload);
    std::vector<QByteArray> datagrams;
    for (int index = 0; index < count; ++index) {
        QByteArray datagram(12, '\0');
        auto *bytes = reinterpret_cast<uchar *>(datagram.data());
        std::copy_n("SVV1", 4, datagram.data());
        qToBigEndian<quint32>(frame_id, bytes + 4);
        qToBigEndian<quint16>(static_cast<quint16>(index), bytes + 8);
        qToBigEndian<quint16>(static_cast<quint16>(count), bytes + 10);
        datagram.append(jpeg.mid(qsizetype(index) * kPayload, kPayload));
        datagrams.push_back(datagram);
    }
    return datagrams;
}

class Sender {
public:
    explicit Sender(int port)
        : _fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        _target.sin_family = AF_INET;
        _target.sin_port = htons(static_cast<uint16_t>(port));
        _target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Sender() { ::close(_fd); }
    void send(const std::vector<QByteArray> &datagrams) {
        for (const QByteArray &datagram : datagrams) {
            ::sendto(_fd, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
                     reinterpret_cast<const sockaddr *>(&_target), sizeof _target);
        }
    }

private:
    int _fd;
    sockaddr_in _target{};
};

// Frames delivered on the main thread, and a way for the sender thread to wait for them.
struct Delivered {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    void add() {
        {
            std::lock_guard guard(lock);
            ++count;
        }
        changed.notify_all();
    }
    bool wait_for(int wanted, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return count >= wanted; });
    }
    int value() {
        std::lock_guard guard(lock);
        return count;
    }
};

// Runs the event loop until `done` or the time limit.
void spin_until(const std::atomic<bool> &done, int limit_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done.load() && timer.elapsed() < limit_ms) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 240;

    std::vector<QByteArray> jpegs;
    for (int i = 0; i < 8; ++i) {
        jpegs.push_back(make_frame(i));
    }
    qint64 total_bytes = 0;
    for (const QByteArray &jpeg : jpegs) {
        total_bytes += jpeg.size();
    }
    std::printf("video_relay: %dx%d JPEG, %d frames, %lld KiB per frame on average\n", kWidth,
                kHeight, frames, static_cast<long long>(total_bytes / qint64(jpegs.size()) / 1024));

    // Baseline: the same JPEGs decoded with no network (after one warm-up decode that loads
    // the JPEG plug-in; the faster of two passes).
    if (QImage::fromData(jpegs[0], "JPG").isNull()) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    double decode_s = 1e9;
    QElapsedTimer timer;
    for (int pass = 0; pass < 2; ++pass) {
        timer.start();
        for (int i = 0; i < frames; ++i) {
            const QImage image = QImage::fromData(jpegs[std::size_t(i) % jpegs.size()], "JPG");
            if (image.isNull()) {
                std::fprintf(stderr, "decode failed\n");
                return 1;
            }
        }
        decode_s = std::min(decode_s, timer.nsecsElapsed() / 1e9);
    }

    sv::UdpVideoReceiver receiver;
    Delivered delivered;
    QObject::connect(&receiver, &sv::UdpVideoReceiver::frame_available, &app,
                     [&delivered](const QImage &) { delivered.add(); });
    const int port = receiver.start("127.0.0.1", 0, QHostAddress(QHostAddress::LocalHost));
    if (port == 0) {
        std::fprintf(stderr, "receiver did not start\n");
        return 1;
    }

    // Relay as fast as the receiver takes it: at most kInFlight frames sent and not yet
    // delivered, so sending overlaps decoding but never overruns the socket buffer.
    constexpr int kInFlight = 2;
    std::vector<std::vector<QByteArray>> sliced;
    for (int i = 0; i < frames; ++i) {
        sliced.push_back(slice(static_cast<quint32>(i + 1), jpegs[std::size_t(i) % jpegs.size()]));
    }
    std::atomic<bool> done{false};
    int stalled = 0;
    timer.restart();
    std::thread relay_sender([&] {
        Sender sender(port);
        for (int i = 0; i < frames; ++i) {
            if (!delivered.wait_for(i + 1 - kInFlight, std::chrono::milliseconds(1000))) {
                ++stalled; // a lost datagram; go on with the next frame
            }
            sender.send(sliced[std::size_t(i)]);
        }
        if (!delivered.wait_for(frames, std::chrono::milliseconds(1000))) {
            ++stalled;
        }
        done.store(true);
    });
    spin_until(done, 600000);
    relay_sender.join();
    const double relay_s = timer.nsecsElapsed() / 1e9;
    const int relayed = delivered.value();

    // Paced at 60 fps: how many frames arrive.
    std::vector<std::vector<QByteArray>> paced;
    for (int i = 0; i < frames; ++i) {
        paced.push_back(
            slice(static_cast<quint32>(frames + i + 1), jpegs[std::size_t(i) % jpegs.size()]));
    }
    const int before = delivered.value();
    done.store(false);
    std::thread paced_sender([&] {
        Sender sender(port);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * i);
            sender.send(paced[std::size_t(i)]);
        }
        delivered.wait_for(before + frames, std::chrono::milliseconds(1000));
        done.store(true);
    });
    spin_until(done, 600000);
    paced_sender.join();
    const int paced_received = delivered.value() - before;
    receiver.stop();

    const double decode_fps = frames / decode_s;
    const double relay_fps = relayed / relay_s;
    std::printf("decode only (baseline): %8.1f fps  %6.2f ms/frame\n", decode_fps,
                1000.0 / decode_fps);
    std::printf("relay over loopback:    %8.1f fps  %6.2f ms/frame  (%d/%d delivered)\n", relay_fps,
                1000.0 / relay_fps, relayed, frames);
    std::printf("relay / decode cost:    %8.3f  (goal < 1.10)\n", decode_fps / relay_fps);
    std::printf("paced at 60 fps:        %d/%d frames received, %d lost (goal 0)\n", paced_received,
                frames, frames - paced_received);
    return relayed == frames && stalled == 0 ? 0 : 2;
}
