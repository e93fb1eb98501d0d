// Timed driver of the operator's loop over loopback, through the real client window (offscreen,
// software scene graph) and the canvas bridge logged in to a minimal control server:
//  1. pointer event -> "tracker_move" on the wire: a mouse move sent to the window while the
//     selected tracker is dragged, until the server's socket has read the whole line (the
//     event loop runs, and the window redraws, between every 64 moves, untimed);
//     baseline: the same line written and read over a plain loopback TCP pair, right after
//     each sample.
//  2. relayed datagrams -> painted frame: a 1280x720 JPEG sliced into relay datagrams and sent
//     to the bridge's receiver, until the frame has been pushed to the page's video item, and
//     until the window has rendered a frame that shows it;
//     baseline: the same datagrams over a plain loopback UDP pair, then the JPEG decoded.
// Prints medians and 99th percentiles beside the baselines. Run with QT_QPA_PLATFORM=offscreen.

#include "client_app/session.h"
#include "client_app/video_receiver.h"
#include "common/machine_load.h"
#include "common/offscreen_quick.h"
#include "support/canvas_window.h"
#include "support/video_sender.h"
#include "support/window_helpers.h"
#include "ui/qml_shell/client_canvas_bridge.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "bench_operator_loop: %s\n", what);
    std::exit(1);
}

struct Stats {
    double median;
    double p99;
};

Stats stats(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        const auto index = static_cast<std::size_t>(std::ceil(q * samples.size())) - 1;
        return samples[std::min(index, samples.size() - 1)];
    };
    return {at(0.5), at(0.99)};
}

void report(const char *name, const Stats &measured, const Stats &baseline) {
    std::printf("%-42s median %9.1f us  p99 %9.1f us\n", name, measured.median, measured.p99);
    std::printf("%-42s median %9.1f us  p99 %9.1f us   (median %.1fx, p99 %.1fx baseline)\n",
                "  baseline", baseline.median, baseline.p99, measured.median / baseline.median,
                measured.p99 / baseline.p99);
}

// One loopback TCP endpoint pair of the bench's own: a listening socket and the one connection
// it accepts, read line by line with blocking reads.
class LineServer {
public:
    LineServer() {
        _listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (_listen_fd < 0 || ::bind(_listen_fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            ::listen(_listen_fd, 4) != 0 ||
            ::getsockname(_listen_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            fail("cannot listen on 127.0.0.1");
        port = ntohs(addr.sin_port);
    }
    ~LineServer() {
        if (_conn_fd >= 0)
            ::close(_conn_fd);
        ::close(_listen_fd);
    }

    void accept_one() {
        _conn_fd = ::accept(_listen_fd, nullptr, nullptr);
        if (_conn_fd < 0)
            fail("accept failed");
        const int one = 1;
        ::setsockopt(_conn_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    std::string read_line() {
        for (;;) {
            const auto feed = _pending.find('\n');
            if (feed != std::string::npos) {
                std::string line = _pending.substr(0, feed);
                _pending.erase(0, feed + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t got = ::recv(_conn_fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                fail("control connection closed");
            _pending.append(chunk, static_cast<std::size_t>(got));
        }
    }

    void write(const std::string &bytes) {
        if (::send(_conn_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()))
            fail("write failed");
    }

    quint16 port = 0;

private:
    int _listen_fd = -1;
    int _conn_fd = -1;
    std::string _pending;
};

int connect_loopback(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        fail("cannot connect to 127.0.0.1");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool wait_until(const std::function<bool()> &done, int timeout_ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

QByteArray stage_jpeg(int i) {
    QImage image(1280, 720, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, 1280, 720);
    gradient.setColorAt(0, QColor::fromHsv((i * 37) % 360, 160, 200));
    gradient.setColorAt(1, QColor::fromHsv((i * 37 + 60) % 360, 200, 50));
    p.fillRect(image.rect(), gradient);
    p.setPen(QColor(255, 255, 255, 90));
    for (int x = 0; x < 1280; x += 40)
        p.drawLine(x, 0, x, 720);
    for (int y = 0; y < 720; y += 40)
        p.drawLine(0, y, 1280, y);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 80);
    return bytes;
}

void send_mouse(QQuickWindow *window, QEvent::Type type, QPointF pos) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons buttons =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
    QMouseEvent event(type, pos, pos, window->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QGuiApplication::sendEvent(window, &event);
}

} // namespace

int main(int argc, char **argv) {
    const sv::bench::MachineLoadReport machine;
    sv::bench::use_offscreen_software_quick();
    QGuiApplication app(argc, argv);
    const int pointer_samples = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
    const int frame_samples = argc > 2 ? std::max(20, std::atoi(argv[2])) : 300;

    // --- The client: session, canvas bridge, client window ----------------------------------
    LineServer server;
    sv::test::OperatorHost host(QStringLiteral("Bench"));
    sv::RemoteClientSession session;
    auto *bridge = new sv::ui::ClientCanvasBridge(&session, &host);
    auto client = std::make_unique<sv::test::CanvasWindow>(&app, &host, bridge);
    if (client->window == nullptr)
        fail("cannot load ClientWindow.qml");
    QQuickWindow *window = client->window;
    window->resize(1280, 800);
    window->show();

    if (!session.connect_to_server(QStringLiteral("127.0.0.1"), server.port, 2.0, QString(),
                                   QStringLiteral("Bench")))
        fail("cannot connect the session");
    // The session connects in the background; the login goes out once it is announced.
    if (!wait_until([&] { return session.is_connected(); }))
        fail("the session did not connect");
    server.accept_one();
    server.read_line(); // hello
    server.read_line(); // list_trackers
    server.write(
        R"({"type":"hello","protocol_version":2,"app_version":"1.1.0"})"
        "\n"
        R"({"type":"ack","message":"hello"})"
        "\n"
        R"({"type":"server_state","remote_enabled":true,"trackers":["Alpha"],)"
        R"("tracker_positions":{"Alpha":[0.5,0.5]},"tracker_colors":{"Alpha":[240,164,49]}})"
        "\n");
    if (!wait_until([&] { return bridge->trackerOptions().size() == 1; }))
        fail("no server state");
    const std::string subscribe = server.read_line();
    const auto udp = sv::json::parse(subscribe);
    if (!udp || !udp->contains("udp_port"))
        fail("no video_subscribe");
    const auto video_port = static_cast<quint16>((*udp)["udp_port"].get<int>());
    bridge->selectTrackerIndex(0);
    server.read_line(); // select_tracker
    QQuickItem *viewport = nullptr;
    if (!wait_until([&] {
            viewport = sv::test::find_item(window, QStringLiteral("canvasViewport"));
            return viewport != nullptr &&
                   sv::test::find_item(window, QStringLiteral("trackerMarker_Alpha"));
        }))
        fail("the canvas page shows no tracker");

    // The pointer steers over a picture: the first frame comes before it is used.
    std::vector<QByteArray> jpegs;
    for (int i = 0; i < 8; ++i)
        jpegs.push_back(stage_jpeg(i));
    sv::test::VideoSender sender(video_port);
    for (int tries = 0; tries < 5 && bridge->last_video_frame().isNull(); ++tries) {
        sender.send_frame(jpegs.back()); // again when a datagram was lost on loopback
        wait_until([&] { return !bridge->last_video_frame().isNull(); }, 2000);
    }
    if (bridge->last_video_frame().isNull())
        fail("no first picture");

    // --- 1. pointer event -> tracker_move on the wire ----------------------------------------
    // Each sample is followed at once by a baseline sample, so that both see the same load of
    // the machine.
    const QPointF centre =
        viewport->mapToScene(QPointF(viewport->width() / 2, viewport->height() / 2));
    LineServer plain;
    const int plain_fd = connect_loopback(plain.port);
    plain.accept_one();
    send_mouse(window, QEvent::MouseButtonPress, centre);
    std::vector<double> pointer;
    std::vector<double> pointer_baseline;
    pointer.reserve(pointer_samples);
    pointer_baseline.reserve(pointer_samples);
    std::string last_line;
    for (int i = 0; i < pointer_samples + 50; ++i) {
        const QPointF pos = centre + QPointF((i % 40) - 20, ((i * 7) % 30) - 15);
        auto start = Clock::now();
        send_mouse(window, QEvent::MouseMove, pos);
        last_line = server.read_line();
        const double us = micros_since(start);
        if (last_line.rfind(R"({"type":"tracker_move")", 0) != 0)
            fail("the server read something else than a tracker_move");

        const std::string line = last_line + "\n";
        start = Clock::now();
        if (::send(plain_fd, line.data(), line.size(), MSG_NOSIGNAL) < 0)
            fail("baseline write failed");
        plain.read_line();
        const double baseline_us = micros_since(start);
        if (i >= 50) {
            pointer.push_back(us);
            pointer_baseline.push_back(baseline_us);
        }
        if (i % 64 == 0)
            QCoreApplication::processEvents(); // let the window render now and then
    }
    send_mouse(window, QEvent::MouseButtonRelease, centre);
    ::close(plain_fd);

    // --- 2. relayed datagrams -> painted frame ----------------------------------------------
    bool frame_arrived = false;
    bool painted = false;
    Clock::time_point arrived_at;
    auto *receiver = bridge->findChild<sv::UdpVideoReceiver *>();
    if (receiver == nullptr)
        fail("no relay receiver");
    // Connected after the bridge: by the time this runs, the bridge has pushed the frame.
    QObject::connect(
        receiver, &sv::UdpVideoReceiver::frame_available, &app,
        [&](const QImage &) {
            frame_arrived = true;
            arrived_at = Clock::now();
        },
        Qt::QueuedConnection);
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
        if (frame_arrived)
            painted = true;
    });
    std::vector<double> frames;
    std::vector<double> arrivals;
    int lost = 0;
    for (int i = 0; i < frame_samples + 10; ++i) {
        frame_arrived = false;
        painted = false;
        const auto start = Clock::now();
        sender.send_frame(jpegs[i % jpegs.size()]);
        if (!wait_until([&] { return painted; }, 2000)) {
            ++lost; // a datagram lost on loopback: the frame never completes
            continue;
        }
        if (i >= 10) {
            frames.push_back(micros_since(start));
            arrivals.push_back(
                std::chrono::duration<double, std::micro>(arrived_at - start).count());
        }
    }
    if (frames.size() < static_cast<std::size_t>(frame_samples) / 2)
        fail("too few frames were painted");

    std::vector<double> frame_baseline;
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        const int buffer_bytes = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            fail("cannot bind the baseline UDP socket");
        sv::test::VideoSender plain(ntohs(addr.sin_port));
        std::vector<char> datagram(65536);
        for (int i = 0; i < frame_samples + 10; ++i) {
            const QByteArray &jpeg = jpegs[i % jpegs.size()];
            const int count = static_cast<int>(sv::test::VideoSender::slice_frame(1, jpeg).size());
            const auto start = Clock::now();
            plain.send_frame(jpeg);
            QByteArray joined;
            for (int k = 0; k < count; ++k) {
                const ssize_t got = ::recv(fd, datagram.data(), datagram.size(), 0);
                if (got > 12)
                    joined.append(datagram.data() + 12, got - 12);
            }
            const QImage decoded = QImage::fromData(jpeg, "JPG");
            if (decoded.isNull() || joined.size() != jpeg.size())
                fail("baseline frame broken");
            if (i >= 10)
                frame_baseline.push_back(micros_since(start));
        }
        ::close(fd);
    }

    std::printf("Operator loop over loopback (client window offscreen, software scene graph)\n");
    std::printf(
        "pointer: %zu drag moves; video: %zu frames of 1280x720, %d-%d KiB JPEG, %d lost\n",
        pointer.size(), frames.size(),
        static_cast<int>(std::min_element(jpegs.begin(), jpegs.end(),
                                          [](auto &a, auto &b) { return a.size() < b.size(); })
                             ->size() /
                         1024),
        static_cast<int>(std::max_element(jpegs.begin(), jpegs.end(),
                                          [](auto &a, auto &b) { return a.size() < b.size(); })
                             ->size() /
                         1024),
        lost);
    report("pointer event -> tracker_move read", stats(pointer), stats(pointer_baseline));
    report("relayed datagrams -> frame on the surface", stats(arrivals), stats(frame_baseline));
    report("relayed datagrams -> painted frame", stats(frames), stats(frame_baseline));
    std::printf("baselines: the same line over a plain TCP pair; the same datagrams over a plain "
                "UDP pair, then the JPEG decoded\n");

    bridge->shutdown();
    session.disconnect();
    client.reset(); // the window goes before the bridges its bindings read
    delete bridge;
    return 0;
}
