// Timed driver: frames per second through a VideoReceiver into VideoFeedPreviewWidget's paint.
// A receiver decodes 1920x1080 JPEG frames on its own thread and publishes each one; the GUI
// thread polls the widget as its 33 ms timer would, but woken by each new frame instead of the
// timer, and paints every frame it takes into a 1280x720 content area. Printed beside the
// decode-only rate of the same JPEGs on one thread, and the widget's paint alone, measured in the
// same run. Latest frame wins, so the pipeline runs at the slower of decoding and painting; frames
// it skips are counted.
//
// Usage: bench_feed_preview [frames]   (default 240; QT_QPA_PLATFORM defaults to offscreen)

#include "common/machine_load.h"
#include "shared/video_feed/feed_widget.h"
#include "shared/video_feed/receiver_base.h"

#include "support/video_sender.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace sv::video {

// The widget's poll step and timer, for this driver only.
struct FeedWidgetTestAccess {
    static void poll(VideoFeedPreviewWidget &w) { w._poll_frame(); }
    static qint64 last_seq(const VideoFeedPreviewWidget &w) { return w._last_seq; }
    static void stop_timer(VideoFeedPreviewWidget &w) { w._frame_poll_timer->stop(); }
};

} // namespace sv::video

namespace {

using sv::video::FeedWidgetTestAccess;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Decodes the JPEGs in turn and publishes each frame, as fast as it can.
class JpegReceiver : public sv::video::VideoReceiver {
public:
    JpegReceiver(const std::vector<QByteArray> &jpegs, int frames)
        : _jpegs(jpegs)
        , _frames(frames) {}
    ~JpegReceiver() override { stop(true); }

    void set_config(const QVariantMap &) override {}
    void stop(bool wait) override {
        requestInterruption();
        if (wait)
            this->wait();
    }
    bool failed() const { return _failed.load(); }
    // Publishes on the calling thread, for the paint-only pass.
    void publish(const QImage &frame) { _publish_frame(frame); }

protected:
    void run() override {
        _set_status(QStringLiteral("Receiving"));
        for (int i = 0; i < _frames && !isInterruptionRequested(); ++i) {
            const QImage frame = QImage::fromData(_jpegs[std::size_t(i) % _jpegs.size()], "JPG");
            if (frame.isNull())
                _failed.store(true);
            _publish_frame(frame);
        }
    }

private:
    const std::vector<QByteArray> &_jpegs;
    const int _frames;
    std::atomic<bool> _failed{false};
};

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

void report(const char *name, double fps, double baseline_fps) {
    std::printf("%-40s %8.1f fps %7.2f ms/frame  (%.2fx decode-only rate)\n", name, fps,
                1000.0 / fps, fps / baseline_fps);
}

} // namespace

int main(int argc, char **argv) {
    const sv::bench::MachineLoadReport machine;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 240;

    std::vector<QByteArray> jpegs;
    for (int i = 0; i < 8; ++i)
        jpegs.push_back(sv::test::VideoSender::make_scene_jpeg(QSize(kWidth, kHeight), i));
    std::printf("feed_preview: %dx%d JPEG frames into a 1280x720 preview, %d frames\n", kWidth,
                kHeight, frames);

    // Baseline: the same JPEGs decoded on one thread (after a warm-up decode that loads the JPEG
    // plug-in; the faster of two passes).
    if (QImage::fromData(jpegs[0], "JPG").isNull()) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    double decode_s = 1e9;
    QElapsedTimer timer;
    std::vector<QImage> decoded; // one of each, for the paint-only pass
    for (int pass = 0; pass < 2; ++pass) {
        timer.start();
        for (int i = 0; i < frames; ++i) {
            const QImage image = QImage::fromData(jpegs[std::size_t(i) % jpegs.size()], "JPG");
            if (image.isNull()) {
                std::fprintf(stderr, "decode failed\n");
                return 1;
            }
            if (decoded.size() < jpegs.size())
                decoded.push_back(image);
        }
        decode_s = std::min(decode_s, timer.nsecsElapsed() / 1e9);
    }
    const double decode_fps = frames / decode_s;
    double paint_fps = 0.0;

    // The preview as its owner sets it up: a 1284x724 widget (1280x720 inside its frame).
    sv::video::VideoFeedPreviewWidget widget;
    widget.resize(1284, 724);
    PaintCounter paints;
    widget.installEventFilter(&paints);
    widget.show();
    while (widget.windowHandle() == nullptr || !widget.windowHandle()->isExposed())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);

    // The widget's poll and paint alone: frames decoded beforehand, published on this thread.
    {
        JpegReceiver local(jpegs, 0);
        widget.attach_receiver(&local);
        FeedWidgetTestAccess::stop_timer(widget);
        paints.count = 0;
        timer.restart();
        for (int i = 0; i < frames; ++i) {
            local.publish(decoded[std::size_t(i) % decoded.size()]);
            FeedWidgetTestAccess::poll(widget);
            widget.repaint();
        }
        const double elapsed_s = timer.nsecsElapsed() / 1e9;
        widget.detach_receiver();
        if (paints.count < frames) {
            std::fprintf(stderr, "paint-only pass painted %d of %d frames\n", paints.count, frames);
            return 1;
        }
        paint_fps = frames / elapsed_s;
    }

    // Receiver to paint: the receiver decodes on its thread while the GUI thread takes the latest
    // frame and paints it, so decoding and painting overlap.
    JpegReceiver receiver(jpegs, frames);
    widget.attach_receiver(&receiver);
    FeedWidgetTestAccess::stop_timer(widget); // this loop polls in its place, without waiting
    // Each published frame wakes this thread, so it neither spins nor sleeps between frames.
    QObject::connect(
        &receiver, &sv::video::VideoReceiver::frame_ready, &app, [] {}, Qt::QueuedConnection);
    paints.count = 0;
    int painted = 0;
    qint64 shown = 0;
    timer.restart();
    receiver.start_receiving();
    while (shown < frames) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        FeedWidgetTestAccess::poll(widget);
        const qint64 seq = FeedWidgetTestAccess::last_seq(widget);
        if (seq != shown) {
            shown = seq;
            widget.repaint();
            ++painted;
        } else if (receiver.isFinished()) {
            break;
        }
    }
    const double pipeline_s = timer.nsecsElapsed() / 1e9;
    receiver.stop(true);
    widget.detach_receiver();
    if (receiver.failed() || shown != frames || paints.count < painted) {
        std::fprintf(stderr, "pipeline failed: %lld of %d frames\n", static_cast<long long>(shown),
                     frames);
        return 1;
    }

    report("decode only (baseline)", decode_fps, decode_fps);
    report("widget poll + paint only (pre-decoded)", paint_fps, decode_fps);
    report("receiver -> widget paint", painted / pipeline_s, decode_fps);
    std::printf("%-40s %8d of %d frames painted, %d skipped (latest frame wins)\n",
                "frames through the pipeline", painted, frames, frames - painted);
    return 0;
}
