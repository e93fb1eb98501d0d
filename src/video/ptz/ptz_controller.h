#pragma once
// PTZ control of one camera without blocking the caller. PtzController lives on the thread that
// created it and owns a QThread on which its PtzWorker runs every backend call, one at a time.
// Requests travel as private queued signals; only the latest continuous move waits for the
// worker (guarded by one mutex). close() ends the thread cooperatively within a bounded time.

#include "video/ptz/ptz_backends.h"

#include <QObject>
#include <QThread>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

namespace sv::video {

// How long close() waits for the worker thread: one ONVIF operation's time limit plus 2 s.
inline constexpr int _SHUTDOWN_WAIT_MS = int((ONVIF_TIMEOUT_SECONDS + 2.0) * 1000);

// Owns the backend; lives on the controller's worker thread and reports every outcome through
// its three signals. No error leaves a slot.
class PtzWorker : public QObject {
    Q_OBJECT
public:
    // `abort` ends a camera transfer in progress when raised (used by the controller's close).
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

    void _configure_req(const QVariantMap &cfg);
    void _connect_req();
    void _disconnect_req();
    void _move_req();
    void _stop_req();
    void _refresh_presets_req();
    void _goto_req(const QString &preset_token);
    void _store_req(const QString &name, const QString &preset_token, bool overwrite);

private:
    void _drain_move();

    bool _closed = false;
    std::optional<std::tuple<double, double, double>> _pending_move;
    std::mutex _pending_move_lock;
    std::shared_ptr<std::atomic<bool>> _abort = std::make_shared<std::atomic<bool>>(false);
    QThread *_thread = nullptr;
    PtzWorker *_worker = nullptr;
};

} // namespace sv::video
