#pragma once
// Base of threaded video receivers. A derived receiver produces frames on this QThread and hands
// each one to _publish_frame; the base keeps only the latest frame with its sequence number, so a
// slow consumer skips frames instead of queueing them. Consumers on any thread poll peek_frame
// or listen to frame_ready. One plain mutex guards the frame and its number together; it is held
// only for the update and the read (and once as the thread ends and as the receiver goes away),
// never while a signal is emitted.

#include <QImage>
#include <QString>
#include <QThread>
#include <QVariant>
#include <QVariantMap>

#include <mutex>
#include <optional>
#include <utility>

namespace sv::video {

class VideoReceiver : public QThread {
    Q_OBJECT

signals:
    void frame_ready(qint64 seq, const QImage &frame);
    void status_changed(const QString &msg);
    void runtime_event(const QVariantMap &event);

public:
    explicit VideoReceiver(QObject *parent = nullptr);
    ~VideoReceiver() override;

    // Applies a receiver-specific configuration map.
    virtual void set_config(const QVariantMap &cfg) = 0;
    // Stops producing frames. A receiver that waits bounds the wait and never terminates the
    // thread.
    virtual void stop(bool wait = false) = 0;

    // Starts the receiver's thread on the owner's thread: owners call this rather than
    // QThread::start, which reports a refused thread to nobody. When the system refuses the
    // thread, the status says so and the refusal is logged; the receiver stays stopped and may be
    // started again.
    void start_receiving(Priority priority = InheritPriority);

    // The current frame sequence number, with the latest frame when that number is above
    // last_seq (else no frame). Any thread.
    std::pair<qint64, std::optional<QImage>> peek_frame(qint64 last_seq) const;

protected:
    // Producing thread only.
    void _publish_frame(const QImage &img);
    void _set_status(const QString &msg);
    // Maps only; any other value is ignored.
    void _emit_runtime_event(const QVariant &event);

private:
    mutable std::mutex _frame_lock;
    std::optional<QImage> _cached_frame;
    qint64 _cached_seq = 0;
    QString _last_status;
};

} // namespace sv::video
