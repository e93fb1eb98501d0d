#include "receiver_base.h"

#include "core/logging.h"
#include "core/thread_start.h"

#include <QMetaType>

namespace sv::video {

namespace {

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("video.base");
    return instance;
}

} // namespace

VideoReceiver::VideoReceiver(QObject *parent)
    : QThread(parent) {
    // Qt ends a thread out of the race detector's sight (Qt is not instrumented): the thread's
    // last act and the destructor meet on the frame lock, so everything the thread did is seen
    // to happen before the receiver goes away.
    connect(
        this, &QThread::finished, this, [this] { std::lock_guard lock(_frame_lock); },
        Qt::DirectConnection);
}

VideoReceiver::~VideoReceiver() {
    std::lock_guard lock(_frame_lock);
}

void VideoReceiver::start_receiving(Priority priority) {
    const Outcome<> started = threads::start(*this, priority);
    if (started.ok())
        return;
    const std::string &reason = started.reason;
    logger()->warn("Video receiver could not start: {}", reason);
    // No producing thread runs now; the lock orders this after everything an earlier run did.
    { std::lock_guard lock(_frame_lock); }
    _set_status(QStringLiteral("Video receiver could not start: ") +
                QString::fromStdString(reason));
}

std::pair<qint64, std::optional<QImage>> VideoReceiver::peek_frame(qint64 last_seq) const {
    std::lock_guard lock(_frame_lock);
    if (_cached_seq > last_seq)
        return {_cached_seq, _cached_frame};
    return {_cached_seq, std::nullopt};
}

void VideoReceiver::_publish_frame(const QImage &img) {
    qint64 seq = 0;
    {
        std::lock_guard lock(_frame_lock);
        seq = ++_cached_seq;
        _cached_frame = img;
    }
    emit frame_ready(seq, img);
}

void VideoReceiver::_set_status(const QString &msg) {
    const QString text = msg.isNull() ? QString(QLatin1String("")) : msg;
    if (text == _last_status)
        return;
    _last_status = text;
    emit status_changed(text);
}

void VideoReceiver::_emit_runtime_event(const QVariant &event) {
    if (event.metaType() != QMetaType::fromType<QVariantMap>())
        return;
    // A value copy: later changes to the caller's map do not reach the signal's receivers.
    const QVariantMap copy = event.toMap();
    emit runtime_event(copy);
}

} // namespace sv::video
