// Timed driver: how much of a 60 fps frame budget one pushFrame + paint of a 1920x1080 frame into
// a 1280x720 VideoPreviewItem costs, through the item's paint alone and through a whole Quick
// window render (software scene graph, offscreen). Baseline: QImage::scaled of the same frames
// with smooth scaling, the plain Qt way to fit a frame. Run with QT_QPA_PLATFORM=offscreen.
#include "common/machine_load.h"
#include "video/preview_item.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QQuickWindow>

#include <array>
#include <cstdio>
#include <functional>

namespace {

constexpr double kBudgetMs = 1000.0 / 60.0;

std::array<QImage, 4> make_frames() {
    std::array<QImage, 4> frames;
    for (int i = 0; i < 4; ++i) {
        QImage frame(1920, 1080, QImage::Format_RGB32); // what the JPEG decoder gives
        QPainter p(&frame);
        QLinearGradient gradient(0, 0, 1920, 1080);
        gradient.setColorAt(0, QColor::fromHsv(i * 80, 200, 220));
        gradient.setColorAt(1, QColor::fromHsv(i * 80 + 40, 180, 60));
        p.fillRect(frame.rect(), gradient);
        p.setPen(Qt::white);
        for (int y = 0; y < 1080; y += 24)
            p.drawLine(0, y, 1920, 1080 - y);
        frames[i] = frame;
    }
    return frames;
}

// Runs `step` for at least `min_ms` (and 30 iterations), returns milliseconds per iteration.
double measure(const std::function<void(int)> &step, double min_ms = 1500) {
    for (int i = 0; i < 5; ++i)
        step(i); // warm-up
    QElapsedTimer timer;
    timer.start();
    int n = 0;
    while (n < 30 || timer.nsecsElapsed() < min_ms * 1e6)
        step(n++);
    return timer.nsecsElapsed() / 1e6 / n;
}

void report(const char *name, double ms, double baseline_ms) {
    std::printf("%-44s %8.3f ms/frame %8.1f fps %6.1f %% of 60 fps budget  (%.2fx baseline)\n",
                name, ms, 1000.0 / ms, 100.0 * ms / kBudgetMs, ms / baseline_ms);
}

} // namespace

int main(int argc, char **argv) {
    const sv::bench::MachineLoadReport machine;
    qputenv("QT_QUICK_BACKEND", qgetenv("QT_QUICK_BACKEND").isEmpty()
                                    ? QByteArray("software")
                                    : qgetenv("QT_QUICK_BACKEND"));
    QGuiApplication app(argc, argv);
    const auto frames = make_frames();
    QImage sink;

    const double baseline = measure([&](int i) {
        sink = frames[i % 4].scaled(1280, 720, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    });

    sv::video::VideoPreviewItem item;
    item.setSize(QSizeF(1280, 720));
    QImage canvas(1280, 720, QImage::Format_RGB32);
    const double paint_only = measure([&](int i) {
        item.pushFrame(frames[i % 4]);
        QPainter painter(&canvas);
        item.paint(&painter);
    });

    QQuickWindow window;
    window.resize(1280, 720);
    auto *shown = new sv::video::VideoPreviewItem(window.contentItem());
    shown->setSize(QSizeF(1280, 720));
    window.show();
    const double window_render = measure([&](int i) {
        shown->pushFrame(frames[i % 4]);
        sink = window.grabWindow();
    });

    std::printf("1920x1080 frames into a 1280x720 VideoPreviewItem\n");
    report("baseline: QImage::scaled (smooth)", baseline, baseline);
    report("pushFrame + paint", paint_only, baseline);
    report("pushFrame + window render and read-back", window_render, baseline);
    return 0;
}
