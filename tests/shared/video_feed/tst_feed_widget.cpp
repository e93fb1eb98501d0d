// The preview widget's frame intake: receiver attachment and polling, statuses of the attached
// receiver only, remote mode, polling while shown and not suspended, the display frame
// (mirroring and source crop), the feed configuration and status lines (stream addresses shown
// without their user info); all read from what the widget shows and paints.

#include "fake_receiver.h"
#include "painted_feed.h"
#include "support/log_capture.h"

#include "core/thread_start.h"
#include "core/utf8.h"

#include "shared/video_feed/feed_widget.h"

#include <QTest>

using sv::json::Json;
using sv::test::FakeReceiver;
using sv::test::solid_image;
using sv::test::status_lines_mismatch;
using sv::video::VideoFeedPreviewWidget;

namespace {

// A stream whose status lines are the receiver's status, while it has one.
const Json kStream = {{"protocol", "rtsp"}, {"rtsp", {{"url", "rtsp://cam"}}}};

// A widget wide enough for every status line, with the stream configured.
void set_up(VideoFeedPreviewWidget &w, const Json &config = kStream) {
    w.resize(900, 230);
    w.set_config(config);
}

// The colour the widget paints at its middle.
QRgb middle(VideoFeedPreviewWidget &w) {
    return sv::test::grab_image(w).pixel(w.width() / 2, w.height() / 2);
}

// Whether the widget shows a frame of `colour` (a solid picture's).
bool shows(const VideoFeedPreviewWidget &w, QColor colour) {
    const auto frame = w.display_frame_copy();
    return frame.has_value() && frame->pixel(0, 0) == colour.rgb();
}

// A widget that polls takes a new frame within a tick or two (33 ms each); one that does not
// still shows something else after several.
bool ignores_a_new_frame(VideoFeedPreviewWidget &w, FakeReceiver &receiver, QColor colour) {
    receiver.publish(solid_image(4, 4, colour));
    QTest::qWait(150);
    return !shows(w, colour);
}

// Each column x has red = x % 256 and green = x / 256 + 1, each row y has blue = y % 256, so a
// pixel tells where it came from and a zero pixel (outside the source) has green 0.
QImage coordinate_image(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb(x % 256, x / 256 + 1, y % 256));
    return img;
}

int source_column(QRgb pixel) {
    if (qGreen(pixel) == 0)
        return -1;
    return (qGreen(pixel) - 1) * 256 + qRed(pixel);
}

} // namespace

class TstFeedWidget : public QObject {
    Q_OBJECT

private slots:
    void fresh_widget();
    void attach_starts_polling_and_takes_status();
    void attach_none_and_detach();
    void only_the_attached_receivers_status_is_shown_data();
    void only_the_attached_receivers_status_is_shown();
    void status_and_frames_from_the_receiver_thread();
    void receiver_that_cannot_start_says_so();
    void reattaching_takes_the_cached_frame_again();
    void tick_without_newer_frame_changes_nothing();
    void null_frame_from_receiver_clears_display();
    void remote_mode_ignores_ticks();
    void pushed_frames();
    void polling_follows_visibility_and_suspension();
    void detach_after_receiver_destroyed();
    void close_detaches();
    void source_crop_data();
    void source_crop();
    void unmirrored_uncropped_frame_is_shared();
    void flip_change_rebuilds_held_frame();
    void config_logs_protocol_changes();
    void status_lines_data();
    void status_lines();
    void status_lines_from_qvariant_map();
    void url_user_info_removed_data();
    void url_user_info_removed();
};

void TstFeedWidget::fresh_widget() {
    VideoFeedPreviewWidget w;
    w.resize(900, 230);
    QCOMPARE(status_lines_mismatch(w, {"No video feed configured."}), QString());
    QVERIFY(!w.display_frame_copy().has_value());
    QCOMPARE(w.minimumHeight(), 220);
    w.set_config(kStream); // the status, not the configuration's lines
    QCOMPARE(status_lines_mismatch(w, {"No video feed configured."}), QString());
}

void TstFeedWidget::attach_starts_polling_and_takes_status() {
    FakeReceiver receiver;
    VideoFeedPreviewWidget w;
    set_up(w);
    w.attach_receiver(&receiver);
    QCOMPARE(status_lines_mismatch(w, {"Connecting..."}), QString());

    receiver.set_status(QStringLiteral("Receiving"));
    // Queued: the text arrives through the event loop.
    QCOMPARE(status_lines_mismatch(w, {"Connecting..."}), QString());
    QTRY_COMPARE(status_lines_mismatch(w, {"Receiving"}), QString());

    // Polled without being shown: the frame is taken and painted in place of the status.
    receiver.publish(solid_image(40, 30, Qt::red));
    QTRY_VERIFY(shows(w, Qt::red));
    QCOMPARE(w.display_frame_copy()->size(), QSize(40, 30));
    QCOMPARE(middle(w), QColor(Qt::red).rgb());
}

void TstFeedWidget::attach_none_and_detach() {
    FakeReceiver receiver;
    VideoFeedPreviewWidget w;
    set_up(w);
    w.attach_receiver(&receiver);
    receiver.set_status(QStringLiteral("Live"));
    QTRY_COMPARE(status_lines_mismatch(w, {"Live"}), QString());
    receiver.publish(solid_image(4, 4, Qt::red));
    QTRY_VERIFY(shows(w, Qt::red));

    w.detach_receiver();
    QVERIFY(!w.display_frame_copy().has_value());
    QCOMPARE(status_lines_mismatch(w, {"Live"}), QString());
    QVERIFY(!receiver.isInterruptionRequested());
    // No longer connected: neither a later status text nor a frame reaches the widget.
    receiver.set_status(QStringLiteral("Later"));
    QVERIFY(ignores_a_new_frame(w, receiver, Qt::green));
    QCOMPARE(status_lines_mismatch(w, {"Live"}), QString());

    w.attach_receiver(&receiver);
    w.shutdown();
    QVERIFY(ignores_a_new_frame(w, receiver, Qt::blue));
    QVERIFY(!receiver.isInterruptionRequested());

    w.attach_receiver(&receiver);
    w.attach_receiver(nullptr);
    QCOMPARE(status_lines_mismatch(w, {"No video feed configured."}), QString());
    QVERIFY(ignores_a_new_frame(w, receiver, Qt::red));
}
void TstFeedWidget::only_the_attached_receivers_status_is_shown_data() {
    QTest::addColumn<QString>("change"); // what happens while the old text is still queued
    QTest::addColumn<QString>("status");
    QTest::addRow("another receiver attached") << "attach other"
                                               << "Connecting...";
    QTest::addRow("same receiver attached again") << "attach same"
                                                  << "Connecting...";
    QTest::addRow("detached") << "detach"
                              << "Live";
    QTest::addRow("no receiver attached") << "attach none"
                                          << "No video feed configured.";
}

void TstFeedWidget::only_the_attached_receivers_status_is_shown() {
    QFETCH(QString, change);
    QFETCH(QString, status);
    FakeReceiver old_receiver;
    FakeReceiver new_receiver;
    VideoFeedPreviewWidget w;
    set_up(w);
    w.attach_receiver(&old_receiver);
    old_receiver.set_status(QStringLiteral("Live"));
    QTRY_COMPARE(status_lines_mismatch(w, {"Live"}), QString());

    // Announced while attached; still queued when the attachment changes.
    old_receiver.set_status(QStringLiteral("Stale"));
    if (change == QLatin1String("attach other"))
        w.attach_receiver(&new_receiver);
    else if (change == QLatin1String("attach same"))
        w.attach_receiver(&old_receiver);
    else if (change == QLatin1String("detach"))
        w.detach_receiver();
    else
        w.attach_receiver(nullptr);
    QCoreApplication::processEvents();
    QCOMPARE(status_lines_mismatch(w, {status}), QString());
    w.set_config(Json::object()); // the empty configuration's line, whatever the status
    QCOMPARE(status_lines_mismatch(w, {"No video feed configured."}), QString());
    w.set_config(kStream);

    // What the attached receiver announces from now on does reach the widget.
    FakeReceiver *attached = change == QLatin1String("attach other")  ? &new_receiver
                             : change == QLatin1String("attach same") ? &old_receiver
                                                                      : nullptr;
    if (attached != nullptr) {
        attached->set_status(QStringLiteral("Receiving"));
        QTRY_COMPARE(status_lines_mismatch(w, {"Receiving"}), QString());
    }
}

void TstFeedWidget::status_and_frames_from_the_receiver_thread() {
    FakeReceiver receiver;
    receiver.frames_to_send = 50;
    VideoFeedPreviewWidget w;
    set_up(w);
    w.attach_receiver(&receiver);
    receiver.start_receiving();
    // Frames published on the receiver's thread: the widget takes the last.
    QTRY_VERIFY_WITH_TIMEOUT(shows(w, QColor(49, 0, 0)), 30000);
    QVERIFY(receiver.wait(QDeadlineTimer(30000)));
    // Texts announced there arrive in order: once a null frame clears the picture, the last shows.
    receiver.publish(QImage());
    QTRY_COMPARE_WITH_TIMEOUT(status_lines_mismatch(w, {"Streaming"}), QString(), 30000);
}

void TstFeedWidget::receiver_that_cannot_start_says_so() {
    FakeReceiver receiver;
    VideoFeedPreviewWidget w;
    set_up(w);
    w.attach_receiver(&receiver);
    sv::threads::fail_next_starts_for_testing(1);
    receiver.start_receiving();
    QTRY_COMPARE(status_lines_mismatch(w, {"Video receiver could not start: cannot start a "
                                           "thread (Resource temporarily unavailable)"}),
                 QString());
}

void TstFeedWidget::reattaching_takes_the_cached_frame_again() {
    FakeReceiver receiver;
    VideoFeedPreviewWidget w;
    w.attach_receiver(&receiver);
    receiver.publish(solid_image(4, 4, Qt::red));
    receiver.publish(solid_image(4, 4, Qt::green));
    QTRY_VERIFY(shows(w, Qt::green));

    // Attaching starts afresh: no frame until the next tick takes the receiver's latest.
    w.attach_receiver(&receiver);
    QVERIFY(!w.display_frame_copy().has_value());
    QTRY_VERIFY(shows(w, Qt::green));
}

void TstFeedWidget::tick_without_newer_frame_changes_nothing() {
    FakeReceiver receiver;
    VideoFeedPreviewWidget w;
    w.attach_receiver(&receiver);
    QTest::qWait(150); // ticks with nothing published
    QVERIFY(!w.display_frame_copy().has_value());

    receiver.publish(solid_image(4, 4, Qt::red));
    QTRY_VERIFY(shows(w, Qt::red));
    const uchar *bits = w.display_frame_copy()->constBits();
    QTest::qWait(150); // more ticks, no newer frame: the display frame stays the same image
    QCOMPARE(w.display_frame_copy()->constBits(), bits);
}

void TstFeedWidget::null_frame_from_receiver_clears_display() {
    FakeReceiver receiver;
    VideoFeedPreviewWidget w;
    set_up(w);
    w.attach_receiver(&receiver);
    receiver.publish(solid_image(4, 4, Qt::red));
    QTRY_VERIFY(shows(w, Qt::red));
    QCOMPARE(middle(w), QColor(Qt::red).rgb());
    receiver.publish(QImage());
    QTRY_VERIFY(!w.display_frame_copy().has_value());
    QCOMPARE(status_lines_mismatch(w, {"Connecting..."}), QString());
    QCOMPARE(middle(w), sv::test::kFeedBackground);
}

void TstFeedWidget::remote_mode_ignores_ticks() {
    FakeReceiver receiver;
    VideoFeedPreviewWidget w;
    set_up(w);
    w.attach_receiver(&receiver);
    w.set_remote_mode(true, QStringLiteral("Remote"));
    QVERIFY(ignores_a_new_frame(w, receiver, Qt::red));
    receiver.set_status(QStringLiteral("Still talking"));
    QCOMPARE(status_lines_mismatch(w, {"Remote"}), QString());

    const QImage pushed = solid_image(6, 6, Qt::blue);
    w.push_remote_frame(pushed);
    w.set_remote_mode(false);
    // Leaving remote mode keeps the pushed frame until a tick takes a newer one.
    QVERIFY(shows(w, Qt::blue));
    QTRY_VERIFY(shows(w, Qt::red));
    // The status the receiver announced meanwhile was taken.
    receiver.publish(QImage());
    QTRY_COMPARE(status_lines_mismatch(w, {"Still talking"}), QString());
}

void TstFeedWidget::pushed_frames() {
    VideoFeedPreviewWidget w;
    set_up(w);
    w.push_remote_frame(solid_image(4, 4, Qt::red));
    QVERIFY(!w.display_frame_copy().has_value());
    QCOMPARE(status_lines_mismatch(w, {"No video feed configured."}), QString());

    w.set_remote_mode(true);
    w.push_remote_frame(solid_image(4, 4, Qt::red));
    QVERIFY(shows(w, Qt::red));
    QCOMPARE(middle(w), QColor(Qt::red).rgb());

    w.push_remote_frame(QImage());
    QVERIFY(!w.display_frame_copy().has_value());
    QCOMPARE(status_lines_mismatch(w, {"Waiting for remote video stream..."}), QString());

    w.push_remote_frame(solid_image(4, 4, Qt::red));
    w.push_remote_frame(std::nullopt);
    QVERIFY(!w.display_frame_copy().has_value());
    QCOMPARE(middle(w), sv::test::kFeedBackground);
}

void TstFeedWidget::polling_follows_visibility_and_suspension() {
    FakeReceiver receiver;
    VideoFeedPreviewWidget w;
    w.set_paint_suspended(false);
    w.set_paint_suspended(true);
    w.attach_receiver(&receiver);
    // Frames are still taken while painting is suspended.
    receiver.publish(solid_image(4, 4, Qt::red));
    QTRY_VERIFY(shows(w, Qt::red));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    receiver.publish(solid_image(4, 4, Qt::green));
    QTRY_VERIFY(shows(w, Qt::green));
    // Hidden, it takes none; shown again, it takes the latest.
    w.hide();
    QVERIFY(ignores_a_new_frame(w, receiver, Qt::blue));
    w.show();
    QTRY_VERIFY(shows(w, Qt::blue));

    // Suspending the paint while shown stops the polling until it ends; the frame taken before
    // is painted again.
    w.set_paint_suspended(false);
    w.set_paint_suspended(true);
    QVERIFY(ignores_a_new_frame(w, receiver, Qt::red));
    w.set_paint_suspended(false);
    QTRY_VERIFY(shows(w, Qt::red));
    QCOMPARE(middle(w), QColor(Qt::red).rgb());
}

void TstFeedWidget::detach_after_receiver_destroyed() {
    VideoFeedPreviewWidget w;
    {
        FakeReceiver receiver;
        w.attach_receiver(&receiver);
        receiver.publish(solid_image(4, 4, Qt::red));
        QTRY_VERIFY(shows(w, Qt::red));
    }
    QTest::qWait(100); // the receiver is gone: the ticks do nothing
    QVERIFY(shows(w, Qt::red));
    w.detach_receiver();
    QVERIFY(!w.display_frame_copy().has_value());
}

void TstFeedWidget::close_detaches() {
    FakeReceiver receiver;
    VideoFeedPreviewWidget w;
    set_up(w);
    w.show();
    w.attach_receiver(&receiver);
    receiver.publish(solid_image(4, 4, Qt::red));
    QTRY_VERIFY(shows(w, Qt::red));
    w.close();
    QVERIFY(!w.display_frame_copy().has_value());
    QVERIFY(!receiver.isInterruptionRequested());
    w.show();
    QVERIFY(ignores_a_new_frame(w, receiver, Qt::green));
}

void TstFeedWidget::source_crop_data() {
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<bool>("flip_h");
    QTest::addColumn<QList<double>>("crop");
    QTest::addColumn<QSize>("display");
    QTest::addColumn<int>("first_column"); // source column shown at display x 0, -1 for zero
    QTest::addColumn<int>("last_column");  // source column shown at the display's last x

    using L = QList<double>;
    QTest::addRow("no crop") << QSize(640, 480) << false << L{0, 0, 0, 0} << QSize(640, 480) << 0
                             << 639;
    QTest::addRow("tenth each side")
        << QSize(640, 480) << false << L{0.1, 0, 0.1, 0} << QSize(512, 480) << 64 << 575;
    QTest::addRow("truncated start")
        << QSize(641, 480) << false << L{0.1, 0, 0, 0} << QSize(577, 480) << 64 << 640;
    QTest::addRow("halves leave nothing")
        << QSize(640, 480) << false << L{0.5, 0, 0.5, 0} << QSize(640, 480) << 0 << 639;
    QTest::addRow("two pixels left")
        << QSize(640, 480) << false << L{0.499, 0, 0.499, 0} << QSize(2, 480) << 319 << 320;
    QTest::addRow("one axis too small: no crop")
        << QSize(640, 480) << false << L{0.1, 0.5, 0.1, 0.5} << QSize(640, 480) << 0 << 639;
    QTest::addRow("negative alone")
        << QSize(640, 480) << false << L{-0.1, 0, 0, 0} << QSize(640, 480) << 0 << 639;
    QTest::addRow("negative with positive")
        << QSize(640, 480) << false << L{-0.1, 0, 0.1, 0} << QSize(640, 480) << -1 << 575;
    QTest::addRow("mirrored then cropped")
        << QSize(640, 480) << true << L{0.25, 0, 0, 0} << QSize(480, 480) << 479 << 0;
    QTest::addRow("top and bottom")
        << QSize(100, 200) << false << L{0, 0.25, 0, 0.25} << QSize(100, 100) << 0 << 99;
    QTest::addRow("not finite: no crop")
        << QSize(64, 48) << false << L{qInf(), 0, 0.1, 0} << QSize(64, 48) << 0 << 63;
}

void TstFeedWidget::source_crop() {
    QFETCH(QSize, frame);
    QFETCH(bool, flip_h);
    QFETCH(QList<double>, crop);
    QFETCH(QSize, display);
    QFETCH(int, first_column);
    QFETCH(int, last_column);

    VideoFeedPreviewWidget w;
    w.set_config(Json{{"flip_horizontal", flip_h}});
    w.set_remote_mode(true);
    w.set_source_crop(crop[0], crop[1], crop[2], crop[3]);
    w.push_remote_frame(coordinate_image(frame.width(), frame.height()));
    const auto shown = w.display_frame_copy();
    QVERIFY(shown.has_value());
    QCOMPARE(shown->size(), display);
    QCOMPARE(source_column(shown->pixel(0, 0)), first_column);
    QCOMPARE(source_column(shown->pixel(display.width() - 1, 0)), last_column);
    if (display.height() < frame.height())
        QCOMPARE(qBlue(shown->pixel(0, 0)), int(crop[1] * frame.height()) % 256);
}

void TstFeedWidget::unmirrored_uncropped_frame_is_shared() {
    VideoFeedPreviewWidget w;
    w.set_remote_mode(true);
    const QImage img = solid_image(32, 32, Qt::red);
    w.push_remote_frame(img);
    const auto bits = [&] { return w.display_frame_copy()->constBits(); };
    QCOMPARE(bits(), img.constBits());

    // A crop set while a frame is held applies at once; setting it again changes nothing.
    w.set_source_crop(0.25, 0, 0.25, 0);
    QCOMPARE(w.display_frame_copy()->width(), 16);
    const uchar *cropped = bits();
    w.set_source_crop(0.25, 0, 0.25, 0);
    QCOMPARE(bits(), cropped);
    w.set_source_crop();
    QCOMPARE(bits(), img.constBits());
}

void TstFeedWidget::flip_change_rebuilds_held_frame() {
    VideoFeedPreviewWidget w;
    w.set_config(Json{{"flip_horizontal", true}});
    QVERIFY(!w.display_frame_copy().has_value());

    w.set_remote_mode(true);
    w.push_remote_frame(coordinate_image(10, 2));
    const auto shown = [&] { return *w.display_frame_copy(); };
    QCOMPARE(source_column(shown().pixel(0, 0)), 9);
    const uchar *bits = shown().constBits();
    // Same flips, other keys: no rebuild.
    w.set_config(Json{{"flip_horizontal", 1}, {"protocol", "rtsp"}});
    QCOMPARE(shown().constBits(), bits);
    w.set_config(Json{{"flip_horizontal", ""}});
    QCOMPARE(source_column(shown().pixel(0, 0)), 0);
    w.set_config(Json{{"flip_vertical", "false"}}); // a non-empty text is true
    QCOMPARE(qBlue(shown().pixel(0, 0)), 1);
}

void TstFeedWidget::config_logs_protocol_changes() {
    sv::test::LogCapture log("video.feed_widget");
    VideoFeedPreviewWidget w;
    const auto count = [&](const char *text) { return log.count(spdlog::level::info, text); };
    w.set_config(Json::object());
    QCOMPARE(count("Video feed protocol changed: none"), 1);
    w.set_config(Json(nullptr));
    QCOMPARE(count("Video feed protocol changed: none"), 1);
    w.set_config(Json{{"protocol", "NDI"}});
    w.set_config(Json{{"protocol", "ndi"}, {"ndi", {{"source_name", "A"}}}});
    QCOMPARE(count("Video feed protocol changed: ndi"), 1);
    w.set_config(Json{{"protocol", "rtsp"}});
    QCOMPARE(count("Video feed protocol changed: rtsp"), 1);
    QCOMPARE(log.entries().size(), std::size_t(3));

    VideoFeedPreviewWidget other;
    other.set_config(Json{{"protocol", "rtsp"}}); // every widget logs its first configuration
    QCOMPARE(count("Video feed protocol changed: rtsp"), 2);
}

void TstFeedWidget::status_lines_data() {
    QTest::addColumn<QString>("cfg");    // JSON text
    QTest::addColumn<QString>("status"); // the receiver's status text; null: never attached
    QTest::addColumn<QString>("remote"); // remote status; null: local mode
    QTest::addColumn<QStringList>("lines");

    const QString none;
    const QString flips_off = "Flip H: off | Flip V: off";
    QTest::addRow("remote, no status") << "{}"
                                       << ""
                                       << "" << QStringList{"Waiting for remote video stream..."};
    QTest::addRow("remote with status") << R"({"protocol":"rtsp","rtsp":{"url":"rtsp://cam"}})"
                                        << "Live"
                                        << "Relay on" << QStringList{"Relay on"};
    QTest::addRow("empty config") << "{}"
                                  << "Live" << none << QStringList{"No video feed configured."};
    QTest::addRow("no protocol") << R"({"flip_horizontal":true})"
                                 << "" << none
                                 << QStringList{"Protocol: none", "Not implemented yet."};
    QTest::addRow("protocol with blanks")
        << R"({"protocol":" ndi"})"
        << "" << none << QStringList{"Protocol:  ndi", "Not implemented yet."};
    QTest::addRow("unknown protocol ignores status")
        << R"({"protocol":"WebRTC"})"
        << "Live" << none << QStringList{"Protocol: webrtc", "Not implemented yet."};
    QTest::addRow("ndi without stream")
        << R"({"protocol":"ndi","ndi":{"source_name":"Cam"}})"
        << "Live" << none << QStringList{"Select NDI source and stream."};
    QTest::addRow("ndi blank source")
        << R"({"protocol":"ndi","ndi":{"source_name":"  ","stream_name":"s"}})"
        << "" << none << QStringList{"Select NDI source and stream."};
    QTest::addRow("ndi details")
        << R"({"protocol":"NDI","ndi":{"source_name":" Cam ","stream_name":"Main"}})"
        << "" << none
        << QStringList{"NDI Source: Cam", "Stream: Main | Bandwidth: high", flips_off};
    QTest::addRow("ndi bandwidth lower-cased")
        << R"({"protocol":"ndi","flip_vertical":true,"ndi":{"source_name":"Cam","stream_name":"Main","bandwidth":" LOW "}})"
        << "" << none
        << QStringList{"NDI Source: Cam", "Stream: Main | Bandwidth: low",
                       "Flip H: off | Flip V: on"};
    QTest::addRow("ndi blank bandwidth")
        << R"({"protocol":"ndi","ndi":{"source_name":"Cam","stream_name":"Main","bandwidth":"  "}})"
        << "" << none
        << QStringList{"NDI Source: Cam", "Stream: Main | Bandwidth: high", flips_off};
    QTest::addRow("ndi status replaces details")
        << R"({"protocol":"ndi","ndi":{"source_name":"Cam","stream_name":"Main"}})"
        << "Receiving" << none << QStringList{"Receiving"};
    QTest::addRow("never attached shows initial status")
        << R"({"protocol":"ndi","ndi":{"source_name":"Cam","stream_name":"Main"}})" << none << none
        << QStringList{"No video feed configured."};
    QTest::addRow("rtsp no url, disabled") << R"({"protocol":"rtsp","rtsp":{"enabled":false}})"
                                           << "" << none << QStringList{"Enter RTSP URL."};
    QTest::addRow("rtsp disabled")
        << R"({"protocol":"rtsp","rtsp":{"url":"u","enabled":false}})"
        << "Live" << none << QStringList{"RTSP configured.", "Click Connect to start preview."};
    QTest::addRow("rtsp enabled null")
        << R"({"protocol":"rtsp","rtsp":{"url":"u","enabled":null}})"
        << "" << none << QStringList{"RTSP configured.", "Click Connect to start preview."};
    QTest::addRow("rtsp details")
        << R"({"protocol":"rtsp","flip_horizontal":"yes","rtsp":{"url":" rtsp://10.0.0.2/s "}})"
        << "" << none << QStringList{"RTSP: rtsp://10.0.0.2/s", "Flip H: on | Flip V: off"};
    QTest::addRow("rtsp status") << R"({"protocol":"rtsp","rtsp":{"url":"u"}})"
                                 << "Buffering" << none << QStringList{"Buffering"};
    QTest::addRow("srt without section")
        << R"({"protocol":"srt"})"
        << "" << none << QStringList{"SRT (caller): :9000", flips_off};
    QTest::addRow("srt port zero") << R"({"protocol":"srt","srt":{"host":"h","port":0}})"
                                   << "" << none << QStringList{"SRT (caller): h:9000", flips_off};
    QTest::addRow("srt port empty") << R"({"protocol":"srt","srt":{"host":"h","port":""}})"
                                    << "" << none << QStringList{"SRT (caller): h:9000", flips_off};
    QTest::addRow("srt port blanks") << R"({"protocol":"srt","srt":{"host":"h","port":"  "}})"
                                     << "" << none << QStringList{"SRT (caller): h:", flips_off};
    QTest::addRow("srt integer port")
        << R"({"protocol":"srt","srt":{"host":" h ","port":9100}})"
        << "" << none << QStringList{"SRT (caller): h:9100", flips_off};
    QTest::addRow("srt listener")
        << R"({"protocol":"srt","srt":{"host":"h","mode":"listener","port":"7000"}})"
        << "" << none << QStringList{"SRT (listener): 0.0.0.0:7000", flips_off};
    QTest::addRow("srt Listener is caller")
        << R"({"protocol":"srt","srt":{"host":"h","mode":"Listener"}})"
        << "" << none << QStringList{"SRT (Listener): h:9000", flips_off};
    QTest::addRow("srt empty mode") << R"({"protocol":"srt","srt":{"host":"h","mode":""}})"
                                    << "" << none << QStringList{"SRT (): h:9000", flips_off};
    QTest::addRow("srt disabled") << R"({"protocol":"srt","srt":{"enabled":0}})"
                                  << "Live" << none
                                  << QStringList{"SRT configured.",
                                                 "Click Connect to start preview."};
    QTest::addRow("srt status") << R"({"protocol":"srt"})"
                                << "Waiting for caller" << none
                                << QStringList{"Waiting for caller"};
    QTest::addRow("camera device only")
        << R"({"protocol":"camera","camera":{"device_id":"/dev/video0"}})"
        << "" << none << QStringList{"Device: Local video input", flips_off};
    QTest::addRow("camera name only") << R"({"protocol":"camera","camera":{"name":" USB Cam "}})"
                                      << "" << none << QStringList{"Device: USB Cam", flips_off};
    QTest::addRow("camera blank device")
        << R"({"protocol":"camera","camera":{"device_id":"  "}})"
        << "Live" << none << QStringList{"Select local video device."};
    QTest::addRow("camera status") << R"({"protocol":"camera","camera":{"device_id":3}})"
                                   << "Opened" << none << QStringList{"Opened"};

    // Stream addresses are shown without their user info, wherever they come from.
    QTest::addRow("rtsp url with password")
        << R"({"protocol":"rtsp","rtsp":{"url":"rtsp://admin:s3cret@cam/stream"}})"
        << "" << none << QStringList{"RTSP: rtsp://cam/stream", flips_off};
    QTest::addRow("rtsp url, '@' in the password")
        << R"({"protocol":"rtsp","rtsp":{"url":"rtsp://admin:p@ss@cam:554/s?tag=a@b"}})"
        << "" << none << QStringList{"RTSP: rtsp://cam:554/s?tag=a@b", flips_off};
    QTest::addRow("rtsp url, user name only")
        << R"({"protocol":"rtsp","rtsp":{"url":"RTSP://admin@[fd00::5]:554/s"}})"
        << "" << none << QStringList{"RTSP: RTSP://[fd00::5]:554/s", flips_off};
    QTest::addRow("srt host with user info")
        << R"({"protocol":"srt","srt":{"host":"admin:s3cret@cam","port":9100}})"
        << "" << none << QStringList{"SRT (caller): cam:9100", flips_off};
    QTest::addRow("receiver status naming the stream")
        << R"({"protocol":"rtsp","rtsp":{"url":"rtsp://admin:s3cret@cam/stream"}})"
        << "Cannot open rtsp://admin:s3cret@cam/stream" << none
        << QStringList{"Cannot open rtsp://cam/stream"};
    QTest::addRow("remote status naming the stream")
        << "{}"
        << ""
        << "Relaying srt://user:pw@relay:9000 to rtsp://a:b@c/d"
        << QStringList{"Relaying srt://relay:9000 to rtsp://c/d"};

    // Numbers and truth values read the way a person writes them.
    QTest::addRow("srt port as a whole float")
        << R"({"protocol":"srt","srt":{"host":"h","port":9000.0}})"
        << "" << none << QStringList{"SRT (caller): h:9000", flips_off};
    QTest::addRow("srt port with a fraction")
        << R"({"protocol":"srt","srt":{"host":"h","port":9000.5}})"
        << "" << none << QStringList{"SRT (caller): h:9000.5", flips_off};
    QTest::addRow("srt mode true") << R"({"protocol":"srt","srt":{"host":"h","mode":true}})"
                                   << "" << none << QStringList{"SRT (true): h:9000", flips_off};
    QTest::addRow("camera name numbers") << R"({"protocol":"camera","camera":{"name":2.0}})"
                                         << "" << none << QStringList{"Device: 2", flips_off};
    QTest::addRow("ndi names of other kinds")
        << R"({"protocol":"ndi","ndi":{"source_name":true,"stream_name":1e20,"bandwidth":-0.0}})"
        << "" << none << QStringList{"NDI Source: true", "Stream: 1e+20 | Bandwidth: 0", flips_off};
    QTest::addRow("protocol given as a number")
        << R"({"protocol":1.5})"
        << "" << none << QStringList{"Protocol: 1.5", "Not implemented yet."};
}

void TstFeedWidget::status_lines() {
    QFETCH(QString, cfg);
    QFETCH(QString, status);
    QFETCH(QString, remote);
    QFETCH(QStringList, lines);

    const auto parsed = sv::json::parse(sv::utf8::encode(cfg));
    QVERIFY(parsed.has_value());
    FakeReceiver receiver;
    VideoFeedPreviewWidget w;
    set_up(w);
    if (!status.isNull()) {
        // Shown once it has arrived (an empty one gives the stream's own lines).
        w.attach_receiver(&receiver);
        if (status.isEmpty()) // a receiver announces only a change, and starts out empty
            receiver.set_status(QStringLiteral("Starting"));
        receiver.set_status(status);
        const QStringList arrived =
            status.isEmpty() ? QStringList{"RTSP: rtsp://cam", "Flip H: off | Flip V: off"}
                             : QStringList{sv::video::without_url_user_info(status)};
        QTRY_COMPARE(status_lines_mismatch(w, arrived), QString());
    }
    w.set_config(*parsed);
    if (!remote.isNull())
        w.set_remote_mode(true, remote);
    QCOMPARE(status_lines_mismatch(w, lines), QString());
}

void TstFeedWidget::status_lines_from_qvariant_map() {
    FakeReceiver receiver;
    VideoFeedPreviewWidget w;
    w.resize(900, 230);
    w.attach_receiver(&receiver);
    w.set_config(QVariantMap{{"protocol", "rtsp"},
                             {"flip_vertical", true},
                             {"rtsp", QVariantMap{{"url", "rtsp://cam"}}}});
    QCOMPARE(status_lines_mismatch(w, {"Connecting..."}), QString());
    // A null status reads as the empty one: the stream's own lines show.
    receiver.set_status(QStringLiteral("Starting"));
    receiver.set_status(QString());
    QTRY_COMPARE(status_lines_mismatch(w, {"RTSP: rtsp://cam", "Flip H: off | Flip V: on"}),
                 QString());
}

void TstFeedWidget::url_user_info_removed_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::addRow("user and password") << "rtsp://admin:s3cret@cam/stream"
                                       << "rtsp://cam/stream";
    QTest::addRow("no path") << "srt://u:p@10.0.0.2:9000"
                             << "srt://10.0.0.2:9000";
    QTest::addRow("percent-encoded password") << "rtsp://admin:a%40b@cam"
                                              << "rtsp://cam";
    QTest::addRow("two addresses in a sentence") << "from rtsp://a:b@one/x to rtmp://c@two/y."
                                                 << "from rtsp://one/x to rtmp://two/y.";
    QTest::addRow("'@' only in the path") << "rtsp://cam/live@main"
                                          << "rtsp://cam/live@main";
    QTest::addRow("no scheme") << "mail admin@cam"
                               << "mail admin@cam";
    QTest::addRow("nothing to remove") << "Connecting..."
                                       << "Connecting...";
}

void TstFeedWidget::url_user_info_removed() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(sv::video::without_url_user_info(text), shown);
}

QTEST_MAIN(TstFeedWidget)
#include "tst_feed_widget.moc"
