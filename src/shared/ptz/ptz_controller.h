#pragma once
// PTZ control of one camera without blocking the caller. PtzController lives on the thread that
// created it and owns a QThread on which its PtzWorker runs every backend call, one at a time.
// Requests reach the worker in the order they were made and the worker's reports come back in
// the order it made them, both through relay queues (a std::mutex and a wake-up): no Qt event
// crosses between the two threads, so the race detector sees every hand-over. Moves requested
// back to back are coalesced so that only the latest waits for the worker, and a stop drops the
// moves still waiting before it. close() aborts the camera call in progress, stops a camera that
// may be moving and ends the thread within about a second; nothing still queued runs after it.
// A worker thread that the system refuses is reported as a status text; each later request tries
// to start it again and is dropped while it cannot.

#include "core/platform/stoppable_worker.h"
#include "core/relay_queue.h"
#include "shared/ptz/ptz_backends.h"

#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

namespace sv::video {

// How long close() waits for the worker thread. The camera call in progress is aborted as close
// begins, so the wait covers the final best-effort Stop and the thread's exit.
inline constexpr std::chrono::milliseconds kShutdownWait{1000};
static_assert(std::chrono::duration<double>(kOnvifDisconnectStopSeconds) +
                  std::chrono::milliseconds(250) <
              kShutdownWait);

// Owns the backend; lives on the controller's worker thread and reports every outcome through
// its three signals. No error leaves a slot.
class PtzWorker : public QObject {
    Q_OBJECT
public:
    // `abort`, raised by the controller's close, ends a camera transfer in progress; from then on
    // every request but a disconnect is skipped.
    explicit PtzWorker(AbortFlag abort = {});
    ~PtzWorker() override;

signals:
    void status(const QString &text);
    void connected(bool value);
    void presets(const QVariantList &entries);

public slots:
    void configure(const QVariantMap &cfg);
    void connect_backend();
    void disconnect_backend();
    void continuous_move(double pan_speed, double tilt_speed, double zoom_speed);
    void stop();
    void refresh_presets();
    void goto_preset(const QString &preset_token);
    void store_preset(const QString &name, const QString &preset_token, bool overwrite);

private:
    void _emit_status(const QString &msg);
    void _disconnect_backend(bool notify = true);
    bool _closing() const;

    QVariantMap _cfg;
    QString _backend_kind = QStringLiteral("none");
    std::unique_ptr<PtzBackend> _backend;
    AbortFlag _abort;
};

class PtzController : public QObject {
    Q_OBJECT
public:
    explicit PtzController(QObject *parent = nullptr);
    ~PtzController() override;

    void close();
    void configure(const QVariantMap &cfg);
    void connect_backend();
    void disconnect_backend();
    void continuous_move(double pan_speed, double tilt_speed, double zoom_speed);
    void stop();
    void refresh_presets();
    void goto_preset(const QString &preset_token);
    void store_preset(const QString &name, const QString &preset_token = QString(),
                      bool overwrite = false);

signals:
    void status_changed(const QString &text);
    void connected_changed(bool value);
    void presets_changed(const QVariantList &entries);

private:
    using Speeds = std::tuple<double, double, double>;
    using Request = std::function<void(PtzWorker &)>;
    using Report = std::function<void(PtzController &)>;
    // One entry per queued move request, oldest first; an entry emptied by a stop is skipped.
    // Only the newest entry takes further moves, and only while nothing else was requested after
    // it.
    struct PendingMoves {
        std::mutex lock;
        std::deque<std::optional<Speeds>> moves;
        bool newest_open = false;
    };
    // What the controller shares with its worker thread. It outlives a controller whose thread
    // had to be left behind, so a late worker never touches a destroyed controller.
    struct Shared {
        RelayQueue<Request> requests;
        RelayQueue<Report> reports;
        PendingMoves pending;
        // Raised by close(): cuts the camera call in progress and makes the worker skip what is
        // still queued.
        std::atomic<bool> closing{false};
        // Worker thread only: delivers the requests there.
        std::unique_ptr<QSocketNotifier> request_notifier;
    };

    // True when the worker thread runs, after starting it if the system refused it before; a
    // refusal is logged and reported through status_changed.
    bool _start_worker();
    void _request(Request request);
    static void _drain_move(PendingMoves &pending, PtzWorker &worker);
    // Called before any other request is queued: later moves queue behind it. A stop also drops
    // the moves still waiting, which it supersedes.
    void _close_pending_moves(bool superseded);

    bool _closed = false;
    bool _worker_started = false;
    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
    std::unique_ptr<QSocketNotifier> _reports_notifier; // goes before the queue it watches
    QThread *_thread = nullptr;
    PtzWorker *_worker = nullptr;
    std::optional<platform::QThreadStop> _thread_stop; // made before _thread starts
};

} // namespace sv::video
