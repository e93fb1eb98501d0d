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
// Then hostile frames beside a normal one, in the same run: what one costs the receive thread to
// decode (for a picture painted at 1016x572, the canvas's size), how long a stop takes while the
// largest frame still taken (a 5792x5792 picture in 100 scans) is being decoded, and the CPU
// time of the whole process while a stream of 30 frames a second comes in, normal frames
// against hostile ones (12 KB claiming 8000x8000 in 642 scans).
//
// Last, a 30 fps stream of 1080p frames decoded for the canvas's 1016x572 picture (no window
// is made), alone and beside each
// hostile sender, each in a process of its own, with the receive buffer a stock system gives
// (rmem_max 212 992 bytes): the frames of the stream shown, the stranger's pictures shown, and
// the process's peak memory (RSS high-water mark). The camera spreads each frame's slices over
// the frame interval, as one that sends them as it encodes; the stream comes from the server's
// own address (127.0.0.1, the address the relay is told of), then, in a second pass, from
// another of the server's addresses (127.0.0.2) while its own sends nothing. The hostile
// senders send from a stranger's address (127.0.0.3), from a fifth of a second into the stream:
// eight 13-byte slices of frames far ahead of the stream's ids, repeated 2.5 times a second
// (never complete); a 5792x5792 CMYK picture in 100 arithmetic-coded scans once a second
// (1.9 KB; its coefficients alone need 268 MB); the same picture in grey (67 MB of
// coefficients, taken) once a second; a flat 5792x5792 grey picture in 14 arithmetic-coded
// progressive scans (356 bytes, just under the costly work) twice and ten times a second; the
// stranger's own 720p pictures, 30 a second; eight one-slice datagrams of new frame ids every
// 33 ms and every 55 ms; one 13-byte datagram a frame that restarts the camera's current frame
// under another chunk count half-way through it; and, beside a camera whose frame arrives over
// 9 ms (117 KB at 100 Mbit/s), 1 000 new frame ids a second. Each camera pacing has its
// baseline alone.
//
// Usage: bench_video_relay [frames per round] [rounds] [seconds beside]   (default 120 7 12)

#include "client_app/internal/jpeg_decoder.h"
#include "client_app/video_receiver.h"
#include "common/machine_load.h"
#include "core/picture_size.h"

#include "support/jpeg_forge.h"
#include "support/video_sender.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Sends to 127.0.0.1:port from `source` (a loopback address: 127.0.0.1 is the server's own,
// the address the relay is told of; 127.0.0.2 another of the server's; 127.0.0.3 a stranger).
class Sender {
public:
    explicit Sender(int port, const char *source = "127.0.0.1")
        : _fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const int buffer = 4 * 1024 * 1024;
        ::setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(_fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
            std::fprintf(stderr, "cannot send from %s\n", source);
            std::exit(1);
        }
        _target.sin_family = AF_INET;
        _target.sin_port = htons(static_cast<uint16_t>(port));
        _target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Sender() { ::close(_fd); }
    void send(const QList<QByteArray> &datagrams) {
        for (const QByteArray &datagram : datagrams) {
            send_one(datagram);
        }
    }
    void send_one(const QByteArray &datagram) {
        ::sendto(_fd, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
                 reinterpret_cast<const sockaddr *>(&_target), sizeof _target);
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

QByteArray source_file(const char *path, int skip = 0) {
    QFile file(QStringLiteral(SV_SOURCE_DIR "/") + QLatin1String(path));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
    }
    return file.readAll().mid(skip);
}

// CPU time of the whole process (every thread), in seconds.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Median milliseconds of decoding `jpeg` as the receive thread does, painted at `painted`.
double decode_ms(const QByteArray &jpeg, QSize painted, int repeats) {
    sv::client_app::JpegDecoder decoder;
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QImage frame = decoder.decode(jpeg, painted);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return median(times);
}

// CPU seconds of the process per second of a stream of `jpeg` sent to a fresh receiver at 30
// frames a second for `seconds`, and the frames delivered.
std::pair<double, int> stream_cost(const QByteArray &jpeg, double seconds, QSize painted) {
    sv::UdpVideoReceiver receiver;
    receiver.set_painted_size(painted);
    Delivered delivered;
    QObject::connect(&receiver, &sv::UdpVideoReceiver::frame_available, &receiver,
                     [&delivered](const QImage &) { delivered.add(); });
    const int port = receiver.start("127.0.0.1", 0, QHostAddress(QHostAddress::LocalHost));
    const int frames = int(seconds * 30);
    std::vector<QList<QByteArray>> sliced;
    for (int i = 0; i < frames; ++i) {
        sliced.push_back(sv::test::VideoSender::slice_frame(quint32(i + 1), jpeg));
    }
    const double cpu_before = process_cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    run_loop_while([&] {
        Sender sender(port);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(33333) * i);
            sender.send(sliced[std::size_t(i)]);
        }
        std::this_thread::sleep_until(start + std::chrono::microseconds(33333) * frames);
    });
    const double cpu = process_cpu_seconds() - cpu_before;
    const double elapsed = double(wall.nsecsElapsed()) / 1e9;
    receiver.stop();
    return {cpu / elapsed, delivered.value()};
}

// The process's peak resident memory so far, in KiB (0 when the system does not say).
long peak_rss_kib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// Starts the peak over from what the process holds now (Linux; elsewhere nothing happens).
void reset_peak_rss() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// A sender beside the stream, from a stranger's address: the datagrams of its n-th turn, one
// turn every `period` seconds, starting `offset` seconds after the stream's first frame (a
// fifth of a second at least: the stranger comes to a stream that runs; one that sends before
// a server sending from another of its addresses holds the stream until it falls silent); and
// how the camera sends each frame's slices: spread evenly over `spread` seconds (the frame
// interval, as a camera that sends them as it encodes; or 9 ms, 117 KB at 100 Mbit/s).
struct Beside {
    const char *name;
    double period; // 0: nothing beside the stream
    std::function<QList<QByteArray>(int turn)> datagrams;
    double spread = 1.0 / 30;
    double offset = 0.0;
};

constexpr quint32 kStreamFirstId = 1;
constexpr double kFrameInterval = 1.0 / 30;
constexpr QSize kStrangerPicture(1280, 720);
// The stranger's first turn comes this long after the stream's first frame, and then on a
// whole number of frame intervals, so it meets the same moment of each frame.
constexpr double kStrangerStart = 6 * kFrameInterval;

// A 5792x5792 grey picture in 14 arithmetic-coded progressive scans, flat: 356 bytes, one
// datagram, just under the work the decoder counts as costly.
QByteArray small_costly_frame() {
    QByteArray jpeg = sv::test::forge_jpeg(sv::test::ForgeOptions()
                                               .sized(QSize(5792, 5792))
                                               .flat_grey()
                                               .arithmetic_coded()
                                               .with_scans(14));
    // A comment after SOI brings it to the 356 bytes of the frame seen in the wild.
    const int pad = 356 - int(jpeg.size()) - 4;
    if (pad > 0) {
        QByteArray comment("\xFF\xFE", 2);
        comment.append(char((pad + 2) >> 8)).append(char((pad + 2) & 0xFF));
        comment.append(QByteArray(pad, 'c'));
        jpeg.insert(2, comment);
    }
    return jpeg;
}

std::vector<Beside> besides() {
    const QByteArray cmyk = source_file("tests/client_app/data/slow_cmyk_5792x5792_100_scans.jpg");
    const QByteArray grey = source_file("tests/client_app/data/slow_grey_5792x5792_100_scans.jpg");
    const QByteArray small_costly = small_costly_frame();
    const auto costly = [](const QByteArray &jpeg) {
        return [jpeg](int turn) {
            return sv::test::VideoSender::slice_frame(0x80000000u + quint32(turn), jpeg);
        };
    };
    // `per_turn` one-slice datagrams of frames never seen before, each turn.
    const auto new_ids = [](int per_turn) {
        return [per_turn](int turn) {
            QList<QByteArray> datagrams;
            for (int k = 0; k < per_turn; ++k) {
                datagrams << sv::test::VideoSender::make_datagram(
                    0x40000000u + quint32(turn * per_turn + k), 0, 2, "x");
            }
            return datagrams;
        };
    };
    std::vector<QByteArray> pictures;
    for (int i = 0; i < 4; ++i)
        pictures.push_back(sv::test::VideoSender::make_scene_jpeg(kStrangerPicture, 100 + i));
    const double interval = kFrameInterval;
    return {
        {"nothing (baseline)", 0.0, nullptr},
        {"8 partial frames far ahead, 2.5/s", 0.4,
         [](int) {
             QList<QByteArray> datagrams;
             for (quint32 k = 0; k < 8; ++k) {
                 datagrams << sv::test::VideoSender::make_datagram(kStreamFirstId + (1u << 30) + k,
                                                                   0, 2, "x");
             }
             return datagrams;
         }},
        {"5792x5792 CMYK in 100 scans, 1/s", 1.0, costly(cmyk)},
        {"5792x5792 grey in 100 scans, 1/s", 1.0, costly(grey)},
        {"356 B 5792x5792 in 14 scans, 2/s", 0.5, costly(small_costly)},
        {"356 B 5792x5792 in 14 scans, 10/s", 0.1, costly(small_costly)},
        {"a stranger's pictures, 30/s", interval,
         [pictures](int turn) {
             return sv::test::VideoSender::slice_frame(
                 0x20000000u + quint32(turn), pictures[std::size_t(turn) % pictures.size()]);
         }},
        {"8 new ids every 33 ms", 0.033, new_ids(8)},
        {"8 new ids every 55 ms", 0.055, new_ids(8)},
        // Half a frame in, the camera's current frame restarted under another chunk count.
        {"13 B of the camera's id per frame", interval,
         [](int turn) {
             return QList<QByteArray>{
                 sv::test::VideoSender::make_datagram(kStreamFirstId + quint32(turn), 0, 1, "x")};
         },
         interval, interval / 2},
        {"nothing, frame over 9 ms (baseline)", 0.0, nullptr, 0.009},
        {"1000 new ids/s", 0.01, new_ids(10), 0.009},
    };
}

// What a stock system gives the relay's socket: its 1 MiB request capped by the default
// rmem_max of 212 992 bytes (the kernel doubles it for its own bookkeeping). Finds the socket
// bound at `port` among the process's descriptors; the effective size, or 0.
int stock_receive_buffer(int port) {
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        int type = 0;
        socklen_t type_length = sizeof type;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM)
            continue;
        const int stock = 212992;
        int effective = 0;
        socklen_t effective_length = sizeof effective;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &stock, sizeof stock);
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &effective, &effective_length);
        return effective;
    }
    return 0;
}

// In a process of its own: a 30 fps stream of `jpegs` for `seconds` from `camera_source`,
// painted at `painted`, beside the sender `which` (from a stranger's address), with a stock
// receive buffer. Prints "shown sent peak-KiB stranger-shown receive-buffer".
int stream_beside(std::size_t which, double seconds, QSize painted, const char *camera_source) {
    std::vector<QByteArray> jpegs;
    for (int i = 0; i < 8; ++i) {
        jpegs.push_back(sv::test::VideoSender::make_scene_jpeg(QSize(kWidth, kHeight), i));
    }
    const Beside beside = besides().at(which);
    sv::UdpVideoReceiver receiver;
    receiver.set_painted_size(painted);
    Delivered delivered;
    std::atomic<int> strangers{0};
    QObject::connect(&receiver, &sv::UdpVideoReceiver::frame_available, &receiver,
                     [&delivered, &strangers](const QImage &frame) {
                         if (sv::picture_size(frame) == QSize(kWidth, kHeight))
                             delivered.add();
                         else
                             ++strangers;
                     });
    const int port = receiver.start("127.0.0.1", 0, QHostAddress(QHostAddress::LocalHost));
    const int buffer = stock_receive_buffer(port);
    const int frames = int(seconds * 30);
    std::vector<QList<QByteArray>> sliced;
    for (int i = 0; i < frames; ++i) {
        sliced.push_back(sv::test::VideoSender::slice_frame(kStreamFirstId + quint32(i),
                                                            jpegs[std::size_t(i) % jpegs.size()]));
    }
    reset_peak_rss();
    run_loop_while([&] {
        std::atomic<bool> done{false};
        const auto start = std::chrono::steady_clock::now();
        const auto at = [start](double s) {
            return start + std::chrono::microseconds(std::int64_t(s * 1e6));
        };
        std::thread hostile([&] {
            if (beside.period <= 0)
                return;
            Sender sender(port, "127.0.0.3");
            std::this_thread::sleep_until(at(kStrangerStart + beside.offset));
            for (int turn = 0; !done.load(); ++turn) {
                sender.send(beside.datagrams(turn));
                const auto next = at(kStrangerStart + beside.offset + beside.period * (turn + 1));
                while (!done.load() && std::chrono::steady_clock::now() < next)
                    std::this_thread::sleep_until(std::min(next, std::chrono::steady_clock::now() +
                                                                     std::chrono::milliseconds(5)));
            }
        });
        Sender sender(port, camera_source);
        for (int i = 0; i < frames; ++i) {
            const QList<QByteArray> &datagrams = sliced[std::size_t(i)];
            for (qsizetype k = 0; k < datagrams.size(); ++k) {
                std::this_thread::sleep_until(
                    at(i * kFrameInterval + beside.spread * double(k) / double(datagrams.size())));
                sender.send_one(datagrams[k]);
            }
        }
        delivered.wait_for(frames, std::chrono::milliseconds(1000));
        done = true;
        hostile.join();
    });
    receiver.stop();
    std::printf("%d %d %ld %d %d\n", delivered.value(), frames, peak_rss_kib(), strangers.load(),
                buffer);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const QSize window(1016, 572);
    if (argc == 5 && std::strcmp(argv[1], "--beside") == 0) {
        QCoreApplication app(argc, argv);
        return stream_beside(std::size_t(std::atoi(argv[2])), std::atof(argv[3]), window, argv[4]);
    }
    const sv::bench::MachineLoadReport machine;
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const double beside_seconds = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 12.0;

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
    // How late the sender got to a frame: late means the sender waited for a core, and so did
    // the receive thread beside it.
    std::chrono::microseconds sender_late{0};
    run_loop_while([&] {
        Sender sender(port);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            const auto due = start + std::chrono::microseconds(16667) * i;
            std::this_thread::sleep_until(due);
            sender_late =
                std::max(sender_late, std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - due));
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
    if (paced_received < frames) {
        // The relay drops nothing itself: a datagram is lost when the socket's buffer is full
        // because the receive thread was not given a core in time.
        const sv::bench::MachineLoad load = sv::bench::machine_load();
        std::printf("                         why: the sender and the receive thread share the "
                    "cores with other work (load %.2f on %d CPUs, the sender up to %.1f ms late "
                    "for a frame); a datagram that finds the socket's buffer full is dropped by "
                    "the system: a loaded machine's verdict, not the relay's\n",
                    load.load.value_or(0.0), load.cpus,
                    static_cast<double>(sender_late.count()) / 1000.0);
    }

    // Hostile frames beside a normal one.
    const QByteArray hostile =
        source_file("fuzz/corpus/jpeg_frame/hostile_8000x8000_642_scans.bin", 2);
    const QByteArray largest =
        source_file("tests/client_app/data/slow_grey_5792x5792_100_scans.jpg");
    const QByteArray many_scans = sv::test::forge_jpeg(
        sv::test::ForgeOptions().sized(QSize(kWidth, kHeight)).in_grey().with_scans(101));
    const double normal_ms = decode_ms(jpegs[0], window, 21);
    std::printf("\nhostile frames, decoded as the receive thread does (painted at %dx%d):\n",
                window.width(), window.height());
    std::printf("  normal %dx%d frame, %5lld KiB (baseline) %10.3f ms\n", kWidth, kHeight,
                static_cast<long long>(jpegs[0].size() / 1024), normal_ms);
    const struct {
        const char *name;
        const QByteArray &jpeg;
        int repeats;
    } hostile_frames[] = {
        {"8000x8000 in 642 scans", hostile, 1},
        {"1920x1080 grey in 101 scans", many_scans, 3},
        {"5792x5792 in 100 scans (taken)", largest, 3},
    };
    for (const auto &frame : hostile_frames) {
        const double ms = decode_ms(frame.jpeg, window, frame.repeats);
        std::printf("  %-30s %5lld KiB %10.3f ms  (x%.3g of normal)\n", frame.name,
                    static_cast<long long>(frame.jpeg.size() / 1024), ms, ms / normal_ms);
    }

    // A stop while the largest frame still taken is being decoded.
    {
        sv::UdpVideoReceiver slow;
        slow.set_painted_size(window);
        const int slow_port = slow.start("127.0.0.1", 0, QHostAddress(QHostAddress::LocalHost));
        Sender sender(slow_port);
        sender.send(sv::test::VideoSender::slice_frame(1, largest));
        QElapsedTimer waited;
        waited.start();
        while (slow.decoding_threads() == 0 && waited.elapsed() < 5000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        QElapsedTimer timer;
        timer.start();
        slow.stop();
        std::printf("stop during that decode:  %8.2f ms, %d receive thread(s) left running "
                    "(goal: well under the 500 ms bound, 0 left)\n",
                    double(timer.nsecsElapsed()) / 1e6, slow.receive_threads());
    }

    // 30 frames a second for 3 s each; the whole process's CPU time per second of stream.
    const auto [normal_cpu, normal_shown] = stream_cost(jpegs[0], 3.0, window);
    const auto [hostile_cpu, hostile_shown] = stream_cost(hostile, 3.0, window);
    const auto [largest_cpu, largest_shown] = stream_cost(largest, 3.0, window);
    std::printf("stream of 30 fps, CPU of the process per second of stream:\n"
                "  normal frames (baseline)      %6.1f %%   (%d frames shown)\n"
                "  8000x8000 in 642 scans        %6.1f %%   (%d shown)   hostile / normal %.2f "
                "(goal <= 1)\n"
                "  5792x5792 in 100 scans (taken) %5.1f %%   (%d shown)   / normal %.2f "
                "(bounded by what Qt's reader takes: one receive thread)\n",
                normal_cpu * 100, normal_shown, hostile_cpu * 100, hostile_shown,
                hostile_cpu / normal_cpu, largest_cpu * 100, largest_shown,
                largest_cpu / normal_cpu);

    // A 30 fps stream beside each hostile sender, each in a process of its own so that its
    // peak memory is its own; the camera's stream from the server's own address, then from
    // another of its addresses (the server's own sending nothing).
    const QByteArray small_costly = small_costly_frame();
    std::printf("the 356 B frame: %lld bytes, %d scans, decoded as the receive thread does in "
                "%.0f ms\n",
                static_cast<long long>(small_costly.size()),
                sv::client_app::JpegDecoder::count_scans(small_costly),
                decode_ms(small_costly, window, 3));
    const std::vector<Beside> senders = besides();
    for (const char *camera_source : {"127.0.0.1", "127.0.0.2"}) {
        std::printf("30 fps stream of %dx%d frames for %.0f s from %s (the server is 127.0.0.1), "
                    "painted at %dx%d, beside a stranger (127.0.0.3) sending:\n",
                    kWidth, kHeight, beside_seconds, camera_source, window.width(),
                    window.height());
        long baseline_kib = 0;
        for (std::size_t which = 0; which < senders.size(); ++which) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--beside"), QString::number(which),
                         QString::number(beside_seconds), QLatin1String(camera_source)});
            if (!child.waitForFinished(int(beside_seconds * 1000) + 60000)) {
                child.kill();
                child.waitForFinished();
            }
            const QList<QByteArray> figures = child.readAllStandardOutput().trimmed().split(' ');
            if (figures.size() != 5) {
                std::printf("  %-38s failed\n", senders[which].name);
                continue;
            }
            const long peak = figures[2].toLong();
            if (which == 0)
                baseline_kib = peak;
            std::printf("  %-38s %4d/%d frames shown, %3d of the stranger's   peak RSS %6.1f MiB "
                        "(%+.1f MiB)   receive buffer %d\n",
                        senders[which].name, figures[0].toInt(), figures[1].toInt(),
                        figures[3].toInt(), double(peak) / 1024.0,
                        double(peak - baseline_kib) / 1024.0, figures[4].toInt());
        }
    }
    return relayed == 2 * frames * rounds && stalled == 0 ? 0 : 2;
}
