/*
 * Runs PTZ requests on a worker thread and brings their results back, each packed as a function
 * object on a relay queue. A controller method queues a call of the matching worker method; the
 * worker runs it against its backend and emits signals, which direct connections turn into reports
 * that the controller re-emits as its own signals. Move speeds travel beside the request queue, in
 * a list under a mutex, so a waiting move can still be changed or emptied. Closing raises the
 * shared flag first and then queues a last disconnect and the end of the event loop.
 */
#include "shared/ptz/ptz_controller.h"

#include "core/logging.h"
#include "core/loose_values.h"
#include "core/result.h"
#include "core/thread_start.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstring>

#include <cmath>

namespace sv::video {

namespace {

// Created on first use. C++ guards that initialisation against concurrent callers, which matters
// because both threads log through it.
const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("video.ptz_controller");
    return instance;
}

} // namespace

PtzWorker::PtzWorker(AbortFlag abort)
    : _abort(std::move(abort)) {}

PtzWorker::~PtzWorker() = default;

// Reads the flag that close() raises from the controller's thread. A worker made without a flag
// never counts as closing.
bool PtzWorker::_closing() const {
    return _abort != nullptr && _abort->load();
}

// A null string goes out as an empty one, so receivers never see a null QString.
void PtzWorker::_emit_status(const QString &msg) {
    emit status(msg.isNull() ? QString("") : msg);
}

// Resets the listeners as well as the backend: connected(false) and an empty preset list go out
// even when there was no backend. An exception from the backend is only logged, so the reset still
// happens. Callers that emit a status of their own pass false.
void PtzWorker::_disconnect_backend(bool notify) {
    if (_backend) {
        try {
            _backend->disconnect();
        } catch (const std::exception &error) {
            logger()->debug("backend.disconnect failed: {}",
                            log::escaped(std::string_view(error.what())));
        }
    }
    _backend.reset();
    emit connected(false);
    emit presets(QVariantList());
    if (notify)
        _emit_status(QStringLiteral("PTZ disconnected."));
}

// Only stores the settings; connect_backend() reads them later. A backend made from earlier
// settings is dropped, so the camera in use never differs from the stored configuration.
void PtzWorker::configure(const QVariantMap &cfg) {
    if (_closing())
        return;
    _cfg = cfg;
    const QString kind =
        sv::values::plain_text(_cfg.value(QStringLiteral("backend"))).trimmed().toLower();
    // The value must itself be text; case and surrounding blanks do not matter, so " ONVIF "
    // selects the backend.
    const bool onvif = sv::values::is_text(_cfg.value(QStringLiteral("backend"))) &&
                       kind == QLatin1String("onvif");
    _backend_kind = onvif ? QStringLiteral("onvif") : QStringLiteral("none");
    if (!onvif) {
        _disconnect_backend(false);
        _emit_status(QStringLiteral("PTZ disabled."));
        return;
    }
    if (_backend)
        _disconnect_backend(false);
    _emit_status(QStringLiteral("ONVIF configured. Click Connect."));
}

// Drops the old backend before trying the new one, so after a failure there is no backend at all
// and moves or stops return quietly.
void PtzWorker::connect_backend() {
    if (_closing())
        return;
    _disconnect_backend(false);
    if (_backend_kind != QLatin1String("onvif")) {
        _emit_status(QStringLiteral("PTZ disabled."));
        return;
    }
    const QVariant onvif_value = _cfg.value(QStringLiteral("onvif"));
    // An entry of any other type is treated as an empty map instead of being converted.
    const QVariantMap onvif =
        onvif_value.metaType().id() == QMetaType::QVariantMap ? onvif_value.toMap() : QVariantMap();
    const QString host = sv::values::plain_text(onvif.value(QStringLiteral("host"))).trimmed();
    if (host.isEmpty()) {
        _emit_status(QStringLiteral("ONVIF host/IP is required."));
        return;
    }
    // 80 stands when the setting is absent or does not convert. A converted number is not checked
    // for its range here; the OnvifCamera constructor refuses anything outside 1..65535.
    int port = 80;
    if (onvif.contains(QStringLiteral("port"))) {
        const auto value = sv::values::to_plain_int32(onvif.value(QStringLiteral("port")));
        if (value)
            port = *value;
        else
            logger()->debug("invalid ONVIF port value, defaulting to 80");
    }
    auto backend = std::make_unique<OnvifBackend>(
        host, port, sv::values::plain_text_of(onvif.value("username")),
        sv::values::plain_text_of(onvif.value("password")), _abort);
    // PtzBackendError is itself a std::exception, so its handler has to come first. Its text is
    // already worded for the operator, while other errors get a prefix naming the step that
    // failed.
    try {
        backend->connect();
    } catch (const PtzBackendError &error) {
        emit connected(false);
        _emit_status(QString::fromUtf8(error.what()));
        return;
    } catch (const std::exception &error) {
        emit connected(false);
        _emit_status("PTZ connect failed: " + QString::fromUtf8(error.what()));
        return;
    }
    // Kept only after connect() has returned, so _backend never holds an object whose connection
    // failed.
    _backend = std::move(backend);
    emit connected(true);
    _emit_status(QStringLiteral("Connected to ONVIF camera %1:%2.").arg(host).arg(port));
    // A direct call, as this already is the worker thread. If reading the presets fails, a status
    // says so and the connection stays up.
    refresh_presets();
}

// Has no _closing() test, unlike the other requests: close() queues it after raising the flag and
// relies on it to run.
void PtzWorker::disconnect_backend() {
    _disconnect_backend(true);
}

// Success is silent and only a failure gives a status. The backend is kept after a failure, so the
// next move or stop is still sent.
void PtzWorker::continuous_move(double pan_speed, double tilt_speed, double zoom_speed) {
    if (_closing())
        return;
    if (!_backend)
        return;
    try {
        _backend->continuous_move(pan_speed, tilt_speed, zoom_speed);
    } catch (const std::exception &error) {
        _emit_status(QString::fromUtf8(error.what()));
    }
}

void PtzWorker::stop() {
    if (_closing())
        return;
    if (!_backend)
        return;
    try {
        _backend->stop();
    } catch (const std::exception &error) {
        _emit_status(QString::fromUtf8(error.what()));
    }
}

// Without a backend an empty list clears what listeners show. A failed read emits no list, only a
// status.
void PtzWorker::refresh_presets() {
    if (_closing())
        return;
    if (!_backend) {
        emit presets(QVariantList());
        return;
    }
    try {
        QVariantList entries;
        for (const auto &preset : _backend->get_presets())
            entries.append(QVariantMap{{QStringLiteral("token"), preset.token},
                                       {QStringLiteral("name"), preset.name}});
        emit presets(entries);
        _emit_status(QStringLiteral("Loaded %1 camera preset(s).").arg(entries.size()));
    } catch (const std::exception &error) {
        _emit_status(QString::fromUtf8(error.what()));
    }
}

// A token that is blank after trimming is answered here, without a camera call.
void PtzWorker::goto_preset(const QString &preset_token) {
    if (_closing())
        return;
    if (!_backend)
        return;
    const QString token = preset_token.trimmed();
    if (token.isEmpty()) {
        _emit_status(QStringLiteral("Select a preset first."));
        return;
    }
    try {
        _backend->goto_preset(token);
        _emit_status("Recalled preset " + token + ".");
    } catch (const std::exception &error) {
        _emit_status(QString::fromUtf8(error.what()));
    }
}

// The token counts only together with overwrite. Token "3" with overwrite false reaches the
// backend as nullopt, and so does a blank token with overwrite true.
void PtzWorker::store_preset(const QString &name, const QString &preset_token, bool overwrite) {
    if (_closing())
        return;
    if (!_backend)
        return;
    const QString preset_name = name.trimmed();
    if (preset_name.isEmpty()) {
        _emit_status(QStringLiteral("Preset name is required."));
        return;
    }
    const QString token = overwrite ? preset_token.trimmed() : QString();
    QString stored;
    try {
        stored = _backend->set_preset(preset_name, token.isEmpty() ? std::nullopt
                                                                   : std::optional<QString>(token));
    } catch (const std::exception &error) {
        _emit_status(QString::fromUtf8(error.what()));
        return;
    }
    // An empty returned token still means success and is shown as "ok". Name "Gate" and token "7"
    // give: Stored preset 'Gate' (7).
    _emit_status("Stored preset '" + preset_name + "' (" +
                 (stored.isEmpty() ? QStringLiteral("ok") : stored) + ").");
    // Reads the list again, so it shows the new or changed entry.
    refresh_presets();
}

// Connects both directions and prepares the clean-up before the thread starts. The worker gets no
// parent, because Qt does not move an object that has one to another thread.
PtzController::PtzController(QObject *parent)
    : QObject(parent) {
    _thread = new QThread(this);
    // The flag pointer shares ownership of the whole Shared block, so the worker can still read it
    // after the controller is gone.
    _worker = new PtzWorker(AbortFlag(_shared, &_shared->closing));
    _worker->moveToThread(_thread);

    // Reports: the worker's signals are emitted on its thread and relayed to this one, in order.
    const std::shared_ptr<Shared> shared = _shared;
    // The direct connection runs the lambda inside the emit, on the worker's thread. It holds the
    // shared block and not the controller, so a late report only lands in the queue.
    connect(
        _worker, &PtzWorker::status, _worker,
        [shared](const QString &text) {
            shared->reports.push([text](PtzController &c) { emit c.status_changed(text); });
        },
        Qt::DirectConnection);
    connect(
        _worker, &PtzWorker::connected, _worker,
        [shared](bool value) {
            shared->reports.push([value](PtzController &c) { emit c.connected_changed(value); });
        },
        Qt::DirectConnection);
    connect(
        _worker, &PtzWorker::presets, _worker,
        [shared](const QVariantList &entries) {
            shared->reports.push([entries](PtzController &c) { emit c.presets_changed(entries); });
        },
        Qt::DirectConnection);
    // Capturing this is fine here, since the notifier is a member and ends with the controller.
    _reports_notifier = _shared->reports.attach([this](Report &report) { report(*this); });

    // Requests: taken on the worker thread, from its start until its end. Locking the shared
    // mutex last thing on that thread lets close() see everything the thread did.
    PtzWorker *worker = _worker;
    // Attached from inside the thread, because a socket notifier belongs to the event loop of the
    // thread that creates it.
    connect(
        _thread, &QThread::started, _worker,
        [shared, worker] {
            shared->request_notifier =
                shared->requests.attach([worker](Request &request) { request(*worker); });
        },
        Qt::DirectConnection);
    // The notifier must also be destroyed on its own thread, which the direct connection ensures.
    connect(
        _thread, &QThread::finished, _worker,
        [shared] {
            shared->request_notifier.reset();
            std::lock_guard lock(shared->pending.lock);
        },
        Qt::DirectConnection);
    // A worker left behind by close() is deleted on its thread as the thread ends.
    _thread_stop.emplace(*_thread, [worker] { delete worker; });
    if (!_shared->requests.valid() || !_shared->reports.valid())
        logger()->warn("PTZ requests cannot be relayed: {}", system_error_text(errno));

    // Comes after the connections above, or the thread could emit started before anyone listens.
    _start_worker();
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &PtzController::close);
}

PtzController::~PtzController() {
    // The owner should have closed; a running QThread must never be destroyed.
    close();
    if (_thread == nullptr)
        return; // handed over to its own clean-up in close()
    // Reached only when close() saw the thread end, so the worker can be deleted from this thread.
    delete _worker;
}

// Runs once; the application's end and the destructor can both call it, and the second call
// returns at once.
void PtzController::close() {
    if (_closed)
        return;
    _closed = true;
    {
        // The requests belonging to the cleared moves stay queued; each finds the list empty in
        // _drain_move() and returns.
        std::lock_guard lock(_shared->pending.lock);
        _shared->pending.moves.clear();
        _shared->pending.newest_open = false;
    }
    // Cuts the camera call in progress and makes the worker skip everything still queued except
    // the disconnect below, which stops a camera that may be moving; then the thread's loop ends.
    _shared->closing.store(true);
    // Pushed directly, because _request() refuses everything once _closed is set.
    _shared->requests.push([](PtzWorker &w) { w.disconnect_backend(); });
    _shared->requests.push([](PtzWorker &) { QThread::currentThread()->quit(); });
    // Never terminate(): a thread that overstays is left, and cleans up after itself once its
    // call returns.
    if (_thread_stop->stop(kShutdownWait)) {
        std::lock_guard lock(_shared->pending.lock); // pairs with the thread's last lock
        return;
    }
    logger()->warn("PTZ worker did not stop within {} ms", kShutdownWait.count());
    // A null _thread tells the destructor that the worker is no longer its to delete.
    _thread = nullptr;
    _worker = nullptr;
}

bool PtzController::_start_worker() {
    if (_worker_started)
        return true;
    const Outcome<> started = threads::start(*_thread);
    if (started.ok()) {
        _worker_started = true;
        return true;
    }
    // Reported like every outcome, after the caller's call has returned; the request that
    // found no worker is dropped, and the next one tries to start the thread again.
    const std::string &reason = started.reason;
    logger()->warn("PTZ worker could not start: {}", reason);
    const QString text =
        QStringLiteral("PTZ worker could not start: ") + QString::fromStdString(reason);
    _shared->reports.push([text](PtzController &c) { emit c.status_changed(text); });
    return false;
}

// Entries are emptied in place and not erased, because each one pairs with a request already
// queued and _drain_move() pops one per request. With move A, stop, move B, the first drain pops
// the emptied A, then the stop runs, and the second drain runs B.
void PtzController::_close_pending_moves(bool superseded) {
    std::lock_guard lock(_shared->pending.lock);
    _shared->pending.newest_open = false;
    if (superseded)
        for (auto &move : _shared->pending.moves)
            move.reset();
}

// Closing the newest move first keeps the order: for move 1, goto_preset, move 2, the second move
// gets its own entry and cannot change the first, which is queued ahead of the recall.
void PtzController::_request(Request request) {
    if (_closed || !_start_worker())
        return;
    _close_pending_moves(false);
    _shared->requests.push(std::move(request));
}

void PtzController::configure(const QVariantMap &cfg) {
    _request([cfg](PtzWorker &w) { w.configure(cfg); });
}

void PtzController::connect_backend() {
    _request([](PtzWorker &w) { w.connect_backend(); });
}

void PtzController::disconnect_backend() {
    _request([](PtzWorker &w) { w.disconnect_backend(); });
}

// Three calls with pan 0.1, 0.2 and 0.3 before the worker takes the move leave one entry holding
// 0.3 and one request.
void PtzController::continuous_move(double pan_speed, double tilt_speed, double zoom_speed) {
    if (_closed || !_start_worker())
        return;
    bool wake = false;
    {
        std::lock_guard lock(_shared->pending.lock);
        // An open newest entry implies a list that is not empty, since _drain_move() clears the
        // mark when it pops the last entry; back() relies on that.
        if (_shared->pending.newest_open) {
            _shared->pending.moves.back() = Speeds{pan_speed, tilt_speed, zoom_speed};
        } else {
            _shared->pending.moves.emplace_back(Speeds{pan_speed, tilt_speed, zoom_speed});
            _shared->pending.newest_open = true;
            wake = true;
        }
    }
    // One request per new entry; the entry's speeds may still change until the worker takes it.
    if (wake) {
        // Captures the shared block and not the controller, which may be gone when the request
        // runs.
        _shared->requests.push(
            [shared = _shared](PtzWorker &w) { _drain_move(shared->pending, w); });
    }
}

// Takes the oldest entry under the lock but calls the camera after releasing it, so the
// controller's thread never waits for the network to add a move.
void PtzController::_drain_move(PendingMoves &pending, PtzWorker &worker) {
    std::optional<Speeds> move;
    {
        std::lock_guard lock(pending.lock);
        if (pending.moves.empty())
            return;
        move = pending.moves.front();
        pending.moves.pop_front();
        // The worker has taken the newest move: a later one needs a request of its own.
        if (pending.moves.empty())
            pending.newest_open = false;
    }
    if (!move)
        return;
    const auto [pan, tilt, zoom] = *move;
    worker.continuous_move(pan, tilt, zoom);
}

// Empties the waiting moves before queuing, so the worker goes on to the stop once its current
// call returns.
void PtzController::stop() {
    if (_closed || !_start_worker())
        return;
    _close_pending_moves(true);
    _shared->requests.push([](PtzWorker &w) { w.stop(); });
}

void PtzController::refresh_presets() {
    _request([](PtzWorker &w) { w.refresh_presets(); });
}

void PtzController::goto_preset(const QString &preset_token) {
    const QString token = preset_token.isNull() ? QString("") : preset_token;
    _request([token](PtzWorker &w) { w.goto_preset(token); });
}

void PtzController::store_preset(const QString &name, const QString &preset_token, bool overwrite) {
    const QString preset_name = name.isNull() ? QString("") : name;
    const QString token = preset_token.isNull() ? QString("") : preset_token;
    _request([preset_name, token, overwrite](PtzWorker &w) {
        w.store_preset(preset_name, token, overwrite);
    });
}

} // namespace sv::video
