// Timed driver: how fast UdpVideoReceiver delivers 1920x1080 JPEG frames sent over loopback
// (receive + reassemble + decode, as fast as it takes them), beside decoding the same JPEGs
// with no network through Qt's own reader (QImage::fromData), and how many frames a 60 fps
// stream loses. A second relay figure has the picture painted at half its size (960x540), which
// the receiver decodes at that scale.
//
// One figure from one pass swings with whatever else the machine does, so the two are measured
// in several interleaved rounds (decode, relay, decode, relay, ...) and the median of the
// per-round ratios is reported, with the spread. The owner's thread waits in its event loop
// while frames arrive (it does not spin), as the client's GUI thread does.
//
// Usage: bench_video_relay [frames per round] [rounds]   (default 120 7)

#include "client_app/video_receiver.h"

#include "support/video_sender.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

class Sender {
public:
    explicit Sender(int port)
        : _fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        _target.sin_family = AF_INET;
        _target.sin_port = htons(static_cast<uint16_t>(port));
        _target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Sender() { ::close(_fd); }
    void send(const QList<QByteArray> &datagrams) {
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

// Runs the owner's event loop until `work` (on a thread of its own) has finished.
void run_loop_while(const std::function<void()> &work) {
    QEventLoop loop;
    std::thread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

    std::vector<QByteArray> jpegs;
    for (int i = 0; i < 8; ++i) {
        jpegs.push_back(sv::test::VideoSender::make_scene_jpeg(QSize(kWidth, kHeight), i));
    }
    qint64 total_bytes = 0;
    for (const QByteArray &jpeg : jpegs) {
        total_bytes += jpeg.size();
    }
    std::printf("video_relay: %dx%d JPEG, %lld KiB per frame on average; %d rounds of %d frames\n",
                kWidth, kHeight, static_cast<long long>(total_bytes / qint64(jpegs.size()) / 1024),
                rounds, frames);
    if (QImage::fromData(jpegs[0], "JPG").isNull()) { // also loads the JPEG plug-in
        std::fprintf(stderr, "decode failed\n");
        return 1;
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
    quint32 next_id = 1;
    int stalled = 0;
    const auto relay_round = [&]() {
        std::vector<QList<QByteArray>> sliced;
        for (int i = 0; i < frames; ++i) {
            sliced.push_back(sv::test::VideoSender::slice_frame(
                next_id++, jpegs[std::size_t(i) % jpegs.size()]));
        }
        const int before = delivered.value();
        QElapsedTimer timer;
        timer.start();
        run_loop_while([&] {
            Sender sender(port);
            for (int i = 0; i < frames; ++i) {
                if (!delivered.wait_for(before + i + 1 - kInFlight,
                                        std::chrono::milliseconds(1000))) {
                    ++stalled; // a lost datagram; go on with the next frame
                }
                sender.send(sliced[std::size_t(i)]);
            }
            if (!delivered.wait_for(before + frames, std::chrono::milliseconds(1000))) {
                ++stalled;
            }
        });
        return timer.nsecsElapsed() / 1e9;
    };
    const auto decode_round = [&]() {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < frames; ++i) {
            if (QImage::fromData(jpegs[std::size_t(i) % jpegs.size()], "JPG").isNull()) {
                std::fprintf(stderr, "decode failed\n");
                std::exit(1);
            }
        }
        return timer.nsecsElapsed() / 1e9;
    };

    std::vector<double> decode_fps;
    std::vector<double> relay_fps;
    std::vector<double> scaled_fps;
    std::vector<double> ratios;
    std::vector<double> scaled_ratios;
    const int delivered_before = delivered.value();
    for (int round = 0; round < rounds; ++round) {
        const double decode_s = decode_round();
        receiver.set_painted_size(QSize());
        const double relay_s = relay_round();
        receiver.set_painted_size(QSize(kWidth / 2, kHeight / 2));
        const double scaled_s = relay_round();
        decode_fps.push_back(frames / decode_s);
        relay_fps.push_back(frames / relay_s);
        scaled_fps.push_back(frames / scaled_s);
        ratios.push_back(relay_s / decode_s);
        scaled_ratios.push_back(scaled_s / decode_s);
    }
    receiver.set_painted_size(QSize());
    const int relayed = delivered.value() - delivered_before;

    // Paced at 60 fps: how many frames arrive.
    std::vector<QList<QByteArray>> paced;
    for (int i = 0; i < frames; ++i) {
        paced.push_back(
            sv::test::VideoSender::slice_frame(next_id++, jpegs[std::size_t(i) % jpegs.size()]));
    }
    const int before = delivered.value();
    run_loop_while([&] {
        Sender sender(port);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * i);
            sender.send(paced[std::size_t(i)]);
        }
        delivered.wait_for(before + frames, std::chrono::milliseconds(1000));
    });
    const int paced_received = delivered.value() - before;
    receiver.stop();

    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    const auto [scaled_low, scaled_high] =
        std::minmax_element(scaled_ratios.begin(), scaled_ratios.end());
    const double decode = median(decode_fps);
    const double relay = median(relay_fps);
    const double scaled = median(scaled_fps);
    std::printf("decode only, QImage::fromData (baseline):\n"
                "                         %8.1f fps  %6.2f ms/frame   (median of %d rounds)\n",
                decode, 1000.0 / decode, rounds);
    std::printf("receive + reassemble + decode over loopback:\n"
                "                         %8.1f fps  %6.2f ms/frame   (%d/%d delivered)\n",
                relay, 1000.0 / relay, relayed, 2 * frames * rounds);
    std::printf("relay / decode cost:     %8.3f  median of the rounds' ratios, %.3f to %.3f "
                "(goal <= 0.95)\n",
                median(ratios), *low, *high);
    std::printf("the same, painted at %dx%d (decoded at half size):\n"
                "                         %8.1f fps  %6.2f ms/frame\n",
                kWidth / 2, kHeight / 2, scaled, 1000.0 / scaled);
    std::printf("scaled relay / decode:   %8.3f  median of the rounds' ratios, %.3f to %.3f\n",
                median(scaled_ratios), *scaled_low, *scaled_high);
    std::printf("paced at 60 fps:         %d/%d frames received, %d lost (goal 0)\n",
                paced_received, frames, frames - paced_received);
    return relayed == 2 * frames * rounds && stalled == 0 ? 0 : 2;
}
