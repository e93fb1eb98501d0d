#pragma once
// A receiver that publishes what the test hands it, either directly on the calling thread or
// from its own thread body (a fixed run of frames and status texts).

#include "shared/video_feed/receiver_base.h"

#include <QColor>
#include <QDeadlineTimer>
#include <QImage>

namespace sv::test {

class FakeReceiver : public sv::video::VideoReceiver {
    Q_OBJECT

public:
    using VideoReceiver::VideoReceiver;
    ~FakeReceiver() override { stop(true); }

    void set_config(const QVariantMap &cfg) override { config = cfg; }
    void stop(bool wait = false) override {
        requestInterruption();
        if (wait)
            this->wait(QDeadlineTimer(5000));
    }

    void publish(const QImage &img) { _publish_frame(img); }
    void set_status(const QString &msg) { _set_status(msg); }
    void runtime(const QVariant &event) { _emit_runtime_event(event); }

    // Frames produced by run(): `frames_to_send` solid images, then the status "Streaming".
    int frames_to_send = 0;
    QVariantMap config;

protected:
    void run() override {
        _set_status(QStringLiteral("Starting"));
        for (int i = 0; i < frames_to_send && !isInterruptionRequested(); ++i) {
            QImage img(8, 4, QImage::Format_RGB32);
            img.fill(QColor(i % 256, 0, 0));
            _publish_frame(img);
        }
        _set_status(QStringLiteral("Streaming"));
        _set_status(QStringLiteral("Streaming"));
    }
};

inline QImage solid_image(int w, int h, QColor colour) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(colour);
    return img;
}

} // namespace sv::test
