// UdpVideoReceiver over loopback with its real receive thread, fed by the fake video sender.

#include "client_app/video_receiver.h"
#include "core/thread_start.h"
#include "support/event_loop_meter.h"
#include "support/log_capture.h"
#include "support/video_sender.h"

#include <QBuffer>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>

using sv::UdpVideoReceiver;
using sv::test::SliceOptions;
using sv::test::VideoSender;

// Datagrams sent from one loopback address: 0 is the server's own (the control connection's
// peer, 127.0.0.1), 1 another address of the server (127.0.0.2), 2 a stranger (127.0.0.3).
struct SentFrom {
    int from = 0;
    QList<QByteArray> datagrams;
};

namespace {

constexpr int kWaitMs = 10000;

// A plain UDP socket without address reuse on 127.0.0.1:port; -1 when the bind fails.
int bind_plain(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

QImage decoded(const QByteArray &jpeg) {
    return QImage::fromData(jpeg, "JPG");
}

// A picture of noise, written pixel by pixel (Qt's painter and image converters hand large
// images to pooled threads that ThreadSanitizer cannot see into), as a JPEG.
QByteArray noise_jpeg(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    quint32 state = 0x9e37u;
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            image.setPixel(x, y, state | 0xFF000000u);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 85);
    return bytes;
}

} // namespace

class TstVideoReceiver : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void start_binds_system_port();
    void negative_port_binds_system_port();
    void bind_failure_reports_and_stays_stopped_data();
    void bind_failure_reports_and_stays_stopped();
    void restart_stops_first();
    void refused_thread_reported_and_later_start_works();
    void stop_when_idle_is_silent();
    void slices_reassembled_data();
    void slices_reassembled();
    void incomplete_or_broken_frame_emits_nothing_data();
    void incomplete_or_broken_frame_emits_nothing();
    void frames_leave_in_completion_order();
    void other_source_address_taken();
    void stream_is_one_source_at_a_time_data();
    void stream_is_one_source_at_a_time();
    void oversized_frames_named_once();
    void interleaved_frames_beyond_the_cap_keep_the_newest();
    void far_ahead_partial_frames_leave_room_for_the_stream();
    void ipv6_sender_gets_an_ipv6_relay();
    void any_source_port_of_the_sender_taken();
    void oversized_datagram_is_cut();
    void stop_releases_port_within_bound();
    void stop_ends_a_long_decode();
    void costly_frame_gives_way_to_the_next_frames();
    void destroy_while_receiving();

private:
    // Starts the receiver on loopback and returns its port.
    int start_receiver(const QHostAddress &server = QHostAddress(QHostAddress::LocalHost));
    // Sends a complete one-colour sentinel and waits until it arrives: everything sent before
    // it on the same path has been handled by then.
    void flush_with_sentinel(VideoSender &sender);

    std::unique_ptr<UdpVideoReceiver> _receiver;
    void watch_frames();

    std::unique_ptr<QObject> _sink;         // context of the frame connection; its deletion drops
                                            // frames still queued for it
    std::unique_ptr<QList<QImage>> _frames; // frames as the owner's thread receives them
    std::unique_ptr<QSignalSpy> _statuses;
    QByteArray _sentinel;
};

void TstVideoReceiver::init() {
    _receiver = std::make_unique<UdpVideoReceiver>();
    watch_frames();
    _statuses = std::make_unique<QSignalSpy>(_receiver.get(), &UdpVideoReceiver::status_changed);
    if (_sentinel.isEmpty()) {
        _sentinel = VideoSender::make_jpeg(QSize(16, 16), Qt::magenta);
    }
}

void TstVideoReceiver::watch_frames() {
    _sink = std::make_unique<QObject>();
    _frames = std::make_unique<QList<QImage>>();
    // Queued, as every owner connects it: the signal comes from the receive thread.
    connect(
        _receiver.get(), &UdpVideoReceiver::frame_available, _sink.get(),
        [frames = _frames.get()](const QImage &frame) { frames->append(frame); },
        Qt::QueuedConnection);
}

void TstVideoReceiver::cleanup() {
    _receiver->stop();
    _sink.reset();
    _frames.reset();
    _statuses.reset();
    _receiver.reset();
}

int TstVideoReceiver::start_receiver(const QHostAddress &server) {
    const int port = _receiver->start("127.0.0.1", 0, server);
    _statuses->clear();
    return port;
}

void TstVideoReceiver::flush_with_sentinel(VideoSender &sender) {
    const qsizetype before = _frames->size();
    sender.send_frame(_sentinel);
    QTRY_VERIFY_WITH_TIMEOUT(_frames->size() > before, kWaitMs);
    QCOMPARE(_frames->last(), decoded(_sentinel));
}

void TstVideoReceiver::start_binds_system_port() {
    const int port = _receiver->start();
    QVERIFY(port > 0 && port <= 65535);
    QCOMPARE(_receiver->local_port(), port);
    QVERIFY(_receiver->is_running());
    QCOMPARE(_statuses->size(), 1);
    QCOMPARE(_statuses->at(0).at(0).toString(),
             "Video relay listening on UDP " + QString::number(port));
    _receiver->stop();
    QVERIFY(!_receiver->is_running());
    QCOMPARE(_receiver->local_port(), 0);
    QCOMPARE(_statuses->last().at(0).toString(), QString("Video relay stopped."));
}

void TstVideoReceiver::negative_port_binds_system_port() {
    const int port = _receiver->start(" 127.0.0.1 ", -5);
    QVERIFY(port > 0);
    QCOMPARE(_receiver->local_port(), port);
}

void TstVideoReceiver::bind_failure_reports_and_stays_stopped_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("occupy");
    QTest::addColumn<QString>("status");
    QTest::addRow("port held without reuse")
        << "127.0.0.1" << 0 << true << "Video UDP bind failed: Address already in use";
    QTest::addRow("port above 65535")
        << "127.0.0.1" << 70000 << false << "Video UDP bind failed: port must be 0-65535";
    QTest::addRow("address not local")
        << "192.0.2.1" << 0 << false << "Video UDP bind failed: Cannot assign requested address";
}

void TstVideoReceiver::bind_failure_reports_and_stays_stopped() {
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, occupy);
    QFETCH(QString, status);
    int holder = -1;
    if (occupy) {
        holder = bind_plain(0);
        QVERIFY(holder >= 0);
        port = bound_port(holder);
    }
    QCOMPARE(_receiver->start(host, port), 0);
    if (holder >= 0) {
        ::close(holder);
    }
    QCOMPARE(_statuses->size(), 1);
    QCOMPARE(_statuses->at(0).at(0).toString(), status);
    QVERIFY(!_receiver->is_running());
    QCOMPARE(_receiver->local_port(), 0);
    _receiver->stop();
    QCOMPARE(_statuses->size(), 1); // nothing was running
}

void TstVideoReceiver::restart_stops_first() {
    const int first = start_receiver();
    VideoSender sender(static_cast<quint16>(first));
    const QByteArray jpeg = VideoSender::make_jpeg(QSize(64, 48), Qt::darkCyan);
    sender.send_frame(jpeg, SliceOptions().sliced(100).dropping({0}));
    flush_with_sentinel(sender); // the partial frame is now held
    _frames->clear();

    const int second = _receiver->start("127.0.0.1", 0, QHostAddress(QHostAddress::LocalHost));
    QVERIFY(second > 0);
    QCOMPARE(_statuses->size(), 2);
    QCOMPARE(_statuses->at(0).at(0).toString(), QString("Video relay stopped."));
    QCOMPARE(_statuses->at(1).at(0).toString(),
             "Video relay listening on UDP " + QString::number(second));

    // The missing slice of the earlier run's partial frame completes nothing in the new run.
    VideoSender next(static_cast<quint16>(second));
    next.set_next_frame_id(1);
    const auto datagrams = VideoSender::slice_frame(1, jpeg, SliceOptions().sliced(100));
    next.send_datagram(datagrams.first());
    flush_with_sentinel(next);
    QCOMPARE(_frames->size(), 1);
}

void TstVideoReceiver::refused_thread_reported_and_later_start_works() {
    sv::test::LogCapture capture("client_app.video_receiver");
    sv::threads::fail_next_starts_for_testing(1);
    QCOMPARE(_receiver->start("127.0.0.1", 0, QHostAddress(QHostAddress::LocalHost)), 0);
    const QString text("Video relay could not start: cannot start a thread (Resource "
                       "temporarily unavailable)");
    QCOMPARE(_statuses->size(), 1);
    QCOMPARE(_statuses->at(0).at(0).toString(), text);
    QCOMPARE(capture.count(spdlog::level::warn, text.toStdString()), 1);
    QVERIFY(!_receiver->is_running());
    QCOMPARE(_receiver->local_port(), 0);
    _receiver->stop();
    QCOMPARE(_statuses->size(), 1); // nothing was running

    VideoSender sender(static_cast<quint16>(start_receiver()));
    QVERIFY(_receiver->is_running());
    flush_with_sentinel(sender);
}

void TstVideoReceiver::stop_when_idle_is_silent() {
    _receiver->stop();
    _receiver->stop();
    QCOMPARE(_statuses->size(), 0);
    start_receiver();
    _receiver->stop();
    _receiver->stop();
    QCOMPARE(_statuses->size(), 1);
}

void TstVideoReceiver::slices_reassembled_data() {
    QTest::addColumn<int>("slices");
    QTest::addColumn<SliceOptions>("options");
    QTest::addRow("one datagram") << 1 << SliceOptions();
    QTest::addRow("in order") << 5 << SliceOptions();
    QTest::addRow("reversed") << 5 << SliceOptions().reversed();
    QTest::addRow("shuffled") << 4 << SliceOptions().in_order({2, 0, 3, 1});
    QTest::addRow("duplicated") << 3 << SliceOptions().duplicating({0, 1, 2});
}

void TstVideoReceiver::slices_reassembled() {
    QFETCH(int, slices);
    QFETCH(SliceOptions, options);
    VideoSender sender(static_cast<quint16>(start_receiver()));
    const QByteArray jpeg = VideoSender::make_jpeg(QSize(40, 30), Qt::darkGreen);
    QVERIFY(jpeg.size() < 2036 && jpeg.size() > 100);
    options.max_payload = static_cast<int>((jpeg.size() + slices - 1) / slices);
    QCOMPARE(VideoSender::slice_frame(1, jpeg, options.dropping({})).size(),
             slices + options.duplicate.size());
    sender.send_frame(jpeg, options);
    QTRY_COMPARE_WITH_TIMEOUT(_frames->size(), 1, kWaitMs);
    QCOMPARE(_frames->at(0), decoded(jpeg));
    flush_with_sentinel(sender); // a duplicate after completion would have emitted again
    QCOMPARE(_frames->size(), 2);
}

void TstVideoReceiver::incomplete_or_broken_frame_emits_nothing_data() {
    QTest::addColumn<SliceOptions>("options");
    QTest::addColumn<bool>("truncated"); // the JPEG file itself cut in half
    QTest::addRow("first slice missing") << SliceOptions().sliced(300).dropping({0}) << false;
    QTest::addRow("second slice missing") << SliceOptions().sliced(300).dropping({1}) << false;
    QTest::addRow("not a JPEG") << SliceOptions().sliced(300).corrupting({0}) << false;
    // Qt's reader would show it with its lower half grey.
    QTest::addRow("truncated JPEG") << SliceOptions().sliced(300) << true;
}

void TstVideoReceiver::incomplete_or_broken_frame_emits_nothing() {
    QFETCH(SliceOptions, options);
    QFETCH(bool, truncated);
    VideoSender sender(static_cast<quint16>(start_receiver()));
    // A truncated file keeps its headers and part of its picture data: enough for a reader that
    // fills the rest with grey.
    const QByteArray jpeg = truncated ? noise_jpeg(QSize(160, 120)).chopped(4000)
                                      : VideoSender::make_jpeg(QSize(40, 30), Qt::yellow);
    sender.send_frame(jpeg, options);
    flush_with_sentinel(sender);
    QCOMPARE(_frames->size(), 1);
}

void TstVideoReceiver::frames_leave_in_completion_order() {
    VideoSender sender(static_cast<quint16>(start_receiver()));
    const QByteArray older = VideoSender::make_jpeg(QSize(64, 48), Qt::red);
    const QByteArray newer = VideoSender::make_jpeg(QSize(64, 48), Qt::blue);
    const auto older_slices = VideoSender::slice_frame(1, older, SliceOptions().sliced(200));
    QVERIFY(older_slices.size() >= 2);
    for (qsizetype i = 0; i + 1 < older_slices.size(); ++i) {
        sender.send_datagram(older_slices[i]);
    }
    for (const QByteArray &datagram :
         VideoSender::slice_frame(2, newer, SliceOptions().sliced(200))) {
        sender.send_datagram(datagram);
    }
    sender.send_datagram(older_slices.last());
    QTRY_COMPARE_WITH_TIMEOUT(_frames->size(), 2, kWaitMs);
    QCOMPARE(_frames->at(0), decoded(newer));
    QCOMPARE(_frames->at(1), decoded(older));
}

void TstVideoReceiver::other_source_address_taken() {
    // A server whose video leaves by another interface than the one the control connection
    // reached: its datagrams come from another address, and they make frames all the same
    // while the server's own address sends nothing.
    sv::test::LogCapture capture("client_app.video_receiver");
    const sv::SteadyTime fixed = std::chrono::steady_clock::now();
    _receiver->set_clock([fixed] { return fixed; });
    const int port = start_receiver(QHostAddress("127.0.0.1"));
    VideoSender second_interface(static_cast<quint16>(port), "127.0.0.2");
    VideoSender third_interface(static_cast<quint16>(port), "127.0.0.3");
    QVERIFY(second_interface.is_open() && third_interface.is_open());
    const QByteArray jpeg = VideoSender::make_jpeg(QSize(64, 48), Qt::darkMagenta);
    second_interface.send_frame(jpeg, SliceOptions().sliced(400));
    QTRY_COMPARE_WITH_TIMEOUT(_frames->size(), 1, kWaitMs);
    QCOMPARE(_frames->at(0), decoded(jpeg));

    // The stream is now the second interface's: the slices that come from a third address
    // while it sends complete nothing; its own do.
    const QByteArray other = VideoSender::make_jpeg(QSize(64, 48), Qt::darkYellow);
    const auto slices = VideoSender::slice_frame(9, other, SliceOptions().sliced(400));
    QVERIFY(slices.size() >= 2);
    for (qsizetype i = 0; i < slices.size(); ++i)
        (i % 2 == 0 ? second_interface : third_interface).send_datagram(slices[i]);
    for (qsizetype i = 1; i < slices.size(); i += 2)
        second_interface.send_datagram(slices[i]);
    QTRY_COMPARE_WITH_TIMEOUT(_frames->size(), 2, kWaitMs);
    QCOMPARE(_frames->at(1), decoded(other));
    QCOMPARE(capture.entries().size(), std::size_t(0));
}

void TstVideoReceiver::stream_is_one_source_at_a_time_data() {
    QTest::addColumn<QList<SentFrom>>("sent");
    QTest::addColumn<int>("stream"); // who sends the closing sentinel: the stream at the end
    QTest::addColumn<QList<QByteArray>>("shown");

    const auto jpeg = [](QColor colour) { return VideoSender::make_jpeg(QSize(64, 48), colour); };
    const QByteArray camera = jpeg(Qt::darkCyan);
    const QByteArray later = jpeg(Qt::darkBlue);
    const QByteArray stranger = jpeg(Qt::red);
    const QList<QByteArray> camera_slices =
        VideoSender::slice_frame(500, camera, SliceOptions().sliced(300));
    const QList<QByteArray> later_slices =
        VideoSender::slice_frame(501, later, SliceOptions().sliced(300));
    const auto begun = [](const QList<QByteArray> &slices) { return slices.mid(0, 2); };
    const auto rest = [](const QList<QByteArray> &slices) { return slices.mid(2); };

    // One-slice datagrams of new frames, more than may wait at once.
    QList<QByteArray> new_ids;
    for (quint32 k = 0; k < 16; ++k)
        new_ids << VideoSender::make_datagram(9000 + k, 0, 2, "x");
    QTest::addRow("new ids from another address beside the camera's partial frames")
        << QList<SentFrom>{{0, begun(camera_slices)}, {2, new_ids}, {0, rest(camera_slices)}} << 0
        << QList<QByteArray>{camera};
    QTest::addRow("a stranger's complete frames while the camera sends")
        << QList<SentFrom>{{0, camera_slices},
                           {2, VideoSender::slice_frame(7, stranger)},
                           {0, later_slices},
                           {2, VideoSender::slice_frame(8, stranger)}}
        << 0 << QList<QByteArray>{camera, later};
    // The stranger's slices complete the camera's frame with its own bytes, or restart the
    // camera's next frame under another chunk count.
    const int count = int(camera_slices.size());
    QTest::addRow("a stranger's slices of the camera's frame ids")
        << QList<SentFrom>{{0, camera_slices.mid(1, count - 2)},
                           {2,
                            {VideoSender::make_datagram(500, 0, count, "x"),
                             VideoSender::make_datagram(500, count - 1, count, "x")}},
                           {0, {camera_slices.first(), camera_slices.last()}},
                           {0, begun(later_slices)},
                           {2, {VideoSender::make_datagram(501, 1, count + 1, "x")}},
                           {0, rest(later_slices)}}
        << 0 << QList<QByteArray>{camera, later};
    QTest::addRow("the server's second address while its own is silent")
        << QList<SentFrom>{{1, camera_slices}, {1, later_slices}} << 1
        << QList<QByteArray>{camera, later};
    QTest::addRow("the server's second address held against a stranger")
        << QList<SentFrom>{{1, camera_slices},
                           {2, VideoSender::slice_frame(7, stranger)},
                           {1, later_slices}}
        << 1 << QList<QByteArray>{camera, later};
    QTest::addRow("the server's address takes over from a stranger as soon as it sends")
        << QList<SentFrom>{{2, VideoSender::slice_frame(7, stranger)},
                           {2, begun(VideoSender::slice_frame(8, stranger,
                                                              SliceOptions().sliced(300)))},
                           {0, camera_slices},
                           {2, rest(VideoSender::slice_frame(8, stranger,
                                                             SliceOptions().sliced(300)))},
                           {2, VideoSender::slice_frame(9, stranger)},
                           {0, later_slices}}
        << 0 << QList<QByteArray>{stranger, camera, later};
}

// The server is 127.0.0.1; the clock stands still, so no source ever falls silent here.
void TstVideoReceiver::stream_is_one_source_at_a_time() {
    QFETCH(QList<SentFrom>, sent);
    QFETCH(int, stream);
    QFETCH(QList<QByteArray>, shown);
    const sv::SteadyTime fixed = std::chrono::steady_clock::now();
    _receiver->set_clock([fixed] { return fixed; });
    const int port = start_receiver(QHostAddress("127.0.0.1"));
    std::array<std::unique_ptr<VideoSender>, 3> senders;
    for (int i = 0; i < 3; ++i) {
        senders[std::size_t(i)] = std::make_unique<VideoSender>(
            static_cast<quint16>(port), QStringLiteral("127.0.0.%1").arg(i + 1));
        QVERIFY(senders[std::size_t(i)]->is_open());
    }
    for (const SentFrom &step : sent) {
        for (const QByteArray &datagram : step.datagrams)
            senders[std::size_t(step.from)]->send_datagram(datagram);
    }
    // Frames leave in order: once the sentinel is shown, everything sent before it has been.
    senders[std::size_t(stream)]->set_next_frame_id(70000);
    senders[std::size_t(stream)]->send_frame(_sentinel);
    QTRY_VERIFY_WITH_TIMEOUT(!_frames->isEmpty() && _frames->last() == decoded(_sentinel), kWaitMs);
    QList<QImage> expected;
    for (const QByteArray &jpeg : shown)
        expected << decoded(jpeg);
    expected << decoded(_sentinel);
    QCOMPARE(*_frames, expected);
}

void TstVideoReceiver::oversized_frames_named_once() {
    sv::test::LogCapture capture("client_app.video_receiver");
    VideoSender sender(static_cast<quint16>(start_receiver()));
    // Frames of more slices than a frame may have: dropped, and said once.
    for (quint32 id = 1; id <= 2; ++id) {
        for (int index = 0; index < 3; ++index)
            sender.send_datagram(VideoSender::make_datagram(id, index, 5000, "slice"));
    }
    flush_with_sentinel(sender);
    QCOMPARE(_frames->size(), 1);
    QCOMPARE(capture.count(spdlog::level::warn, "Video frames of 5000 slices dropped: a frame may "
                                                "have at most 4096 slices of 2036 bytes"),
             1);
    QCOMPARE(capture.entries().size(), std::size_t(1));
}

void TstVideoReceiver::interleaved_frames_beyond_the_cap_keep_the_newest() {
    VideoSender sender(static_cast<quint16>(start_receiver()));
    // Ten frames whose slices interleave (a burst through a reordering network): more than
    // the eight that may wait at once. The newest eight still arrive.
    QList<QByteArray> jpegs;
    QList<QList<QByteArray>> slices;
    for (int n = 0; n < 10; ++n) {
        jpegs << VideoSender::make_jpeg(QSize(48, 32), QColor::fromHsv(n * 36, 200, 200));
        slices << VideoSender::slice_frame(quint32(100 + n), jpegs.last(),
                                           SliceOptions().sliced(300));
        QVERIFY(slices.last().size() >= 2);
    }
    for (int index = 0;; ++index) {
        bool sent = false;
        for (const auto &frame : slices) {
            if (index < frame.size()) {
                sender.send_datagram(frame[index]);
                sent = true;
            }
        }
        if (!sent)
            break;
    }
    QTRY_COMPARE_WITH_TIMEOUT(_frames->size(), 8, kWaitMs);
    flush_with_sentinel(sender);
    QCOMPARE(_frames->size(), 9);
    QList<QImage> expected;
    for (int n = 2; n < 10; ++n)
        expected << decoded(jpegs[n]);
    QList<QImage> got = _frames->mid(0, 8);
    // Frames leave as they complete; compare as sets.
    for (const QImage &frame : expected)
        QVERIFY(got.removeOne(frame));
}

void TstVideoReceiver::far_ahead_partial_frames_leave_room_for_the_stream() {
    VideoSender sender(static_cast<quint16>(start_receiver()));
    // Another host holds eight frames far ahead of the stream's ids, each one slice short, and
    // repeats its slices before the age rule would drop them.
    QList<QByteArray> hostile;
    for (quint32 k = 0; k < 8; ++k)
        hostile << VideoSender::make_datagram((1u << 30) + k, 0, 2, "x");
    QList<QByteArray> stream;
    for (int n = 0; n < 4; ++n) {
        for (const QByteArray &datagram : hostile)
            sender.send_datagram(datagram);
        stream << VideoSender::make_jpeg(QSize(48, 32), QColor::fromHsv(n * 60, 200, 200));
        sender.send_frame(stream.last(), SliceOptions().sliced(300));
    }
    QTRY_COMPARE_WITH_TIMEOUT(_frames->size(), stream.size(), kWaitMs);
    for (qsizetype i = 0; i < stream.size(); ++i)
        QCOMPARE(_frames->at(i), decoded(stream[i]));
}

void TstVideoReceiver::ipv6_sender_gets_an_ipv6_relay() {
    const int port = _receiver->start("0.0.0.0", 0, QHostAddress("::1"));
    QVERIFY2(port > 0,
             qPrintable(_statuses->isEmpty() ? QString() : _statuses->last().value(0).toString()));
    QCOMPARE(_receiver->local_port(), port);
    VideoSender sender(static_cast<quint16>(port), "::1");
    QVERIFY(sender.is_open());
    const QByteArray jpeg = VideoSender::make_jpeg(QSize(64, 48), Qt::darkGreen);
    sender.send_frame(jpeg, SliceOptions().sliced(500));
    QTRY_COMPARE_WITH_TIMEOUT(_frames->size(), 1, kWaitMs);
    QCOMPARE(_frames->at(0), decoded(jpeg));
}

void TstVideoReceiver::any_source_port_of_the_sender_taken() {
    const int port = start_receiver();
    VideoSender one(static_cast<quint16>(port));
    VideoSender other(static_cast<quint16>(port));
    const QByteArray jpeg = VideoSender::make_jpeg(QSize(64, 48), Qt::gray);
    const auto slices = VideoSender::slice_frame(5, jpeg, SliceOptions().sliced(400));
    for (qsizetype i = 0; i < slices.size(); ++i) {
        (i % 2 == 0 ? one : other).send_datagram(slices[i]);
    }
    QTRY_COMPARE_WITH_TIMEOUT(_frames->size(), 1, kWaitMs);
    QCOMPARE(_frames->at(0), decoded(jpeg));
}

void TstVideoReceiver::oversized_datagram_is_cut() {
    VideoSender sender(static_cast<quint16>(start_receiver()));
    const QByteArray jpeg = VideoSender::make_jpeg(QSize(120, 90), Qt::darkBlue);
    QList<QByteArray> slices = VideoSender::slice_frame(1, jpeg);
    QVERIFY(slices.size() >= 2);
    // Slice 0 carries 2036 bytes of JPEG plus trailing junk that the receiver never sees.
    slices[0].append(QByteArray(3000 - slices[0].size(), 'J'));
    for (const QByteArray &datagram : slices) {
        sender.send_datagram(datagram);
    }
    QTRY_COMPARE_WITH_TIMEOUT(_frames->size(), 1, kWaitMs);
    QCOMPARE(_frames->at(0), decoded(jpeg));
}

void TstVideoReceiver::stop_releases_port_within_bound() {
    const int port = start_receiver();
    VideoSender sender(static_cast<quint16>(port));
    flush_with_sentinel(sender); // the receive thread is live and waiting
    sv::test::StallTimer stopping;
    _receiver->stop();
    // The bound is 0.5 s; the margin only absorbs a slow (sanitizer) build.
    QVERIFY2(stopping.elapsed_ms() < 3000, qPrintable(QString::number(stopping.elapsed_ms())));
    const int fd = bind_plain(port);
    QVERIFY2(fd >= 0, "the port is still held after stop");
    ::close(fd);
}

// A frame of 1.8 KB that takes over a second to decode (a 4096x4096 picture in 100 scans): a stop
// in the middle gives the decode up, and no thread goes on with it.
void TstVideoReceiver::stop_ends_a_long_decode() {
    QFile file(QStringLiteral(SV_TEST_DATA_DIR "/slow_grey_4096x4096_100_scans.jpg"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Painted small, as on the canvas: the decode's own buffer stays small, so what is left to
    // free when it is given up is quick to free even under the sanitizers.
    _receiver->set_painted_size(QSize(512, 512));
    VideoSender sender(static_cast<quint16>(start_receiver()));
    QTRY_COMPARE_WITH_TIMEOUT(_receiver->receive_threads(), 1, kWaitMs);
    sender.send_frame(file.readAll());
    QTRY_COMPARE_WITH_TIMEOUT(_receiver->decoding_threads(), 1, kWaitMs);
    _receiver->stop();
    // Had the decode gone on, the stop would have waited its 0.5 s and left the thread behind.
#if defined(SV_SANITIZED)
    // The sanitizers' allocators take a while to free the decode's tens of megabytes.
    QTRY_COMPARE_WITH_TIMEOUT(_receiver->receive_threads(), 0, kWaitMs);
#else
    QCOMPARE(_receiver->receive_threads(), 0);
#endif
    QCOMPARE(_receiver->decoding_threads(), 0);
    QCOMPARE(_frames->size(), 0);
}

// A frame of 1.8 KB that takes over a second to decode, and then the stream's next frames: the
// costly decode gives way to the first of them, and the stream loses none.
void TstVideoReceiver::costly_frame_gives_way_to_the_next_frames() {
    QFile file(QStringLiteral(SV_TEST_DATA_DIR "/slow_grey_4096x4096_100_scans.jpg"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    _receiver->set_painted_size(QSize(512, 512));
    VideoSender sender(static_cast<quint16>(start_receiver()));
    sender.send_frame(file.readAll());
    QTRY_COMPARE_WITH_TIMEOUT(_receiver->decoding_threads(), 1, kWaitMs);
    QList<QByteArray> stream;
    for (const QColor colour : {Qt::red, Qt::green, Qt::blue})
        stream << VideoSender::make_jpeg(QSize(64, 48), colour);
    for (const QByteArray &jpeg : stream)
        sender.send_frame(jpeg, SliceOptions().sliced(500));
    QTRY_COMPARE_WITH_TIMEOUT(_frames->size(), 3, kWaitMs);
    flush_with_sentinel(sender);
    QCOMPARE(_frames->size(), 4);
    for (qsizetype i = 0; i < stream.size(); ++i)
        QCOMPARE(_frames->at(i), decoded(stream[i]));
}

void TstVideoReceiver::destroy_while_receiving() {
    const int port = start_receiver();
    VideoSender sender(static_cast<quint16>(port));
    const QByteArray jpeg = VideoSender::make_jpeg(QSize(320, 240), Qt::darkRed);
    for (int i = 0; i < 30; ++i) {
        sender.send_frame(jpeg, SliceOptions().sliced(1000));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!_frames->isEmpty(), kWaitMs);
    for (int i = 0; i < 30; ++i) {
        sender.send_frame(jpeg, SliceOptions().sliced(1000));
    }
    _receiver.reset(); // must neither hang nor let the thread touch the freed receiver
    _statuses.reset();
    _receiver = std::make_unique<UdpVideoReceiver>();
    _statuses = std::make_unique<QSignalSpy>(_receiver.get(), &UdpVideoReceiver::status_changed);
    QCoreApplication::processEvents(); // nothing of the destroyed receiver is delivered
    watch_frames();
}

QTEST_MAIN(TstVideoReceiver)
#include "tst_video_receiver.moc"
