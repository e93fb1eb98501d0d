/*
 * Drives a PTZ camera from a thread of its own, so that a slow camera call does not hold up
 * whoever gives a command. The controller's methods emit queued requests to the worker, which owns
 * the backend and answers with signals. Moves take a side path: their speeds wait in a locked list
 * both threads use, where a newer move may overwrite one not yet taken. Closing raises an abort
 * flag, lets a last disconnect through and waits a limited time for the thread.
 */
#include "video/ptz/ptz_controller.h"

#include "core/logging.h"

#include <QCoreApplication>

#include <cmath>

namespace sv::video {

namespace {

const sv::log::Logger &controller_log() {
    static const sv::log::Logger logger = sv::log::get("video.ptz_controller");
    return logger;
}

bool is_number(const QVariant &value) {
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

QString text_form(const QVariant &value) {
    if (!value.isValid() || value.isNull())
        return {};
    return value.toString();
}

// Empty for values that count as "nothing" (absent, null, false, zero, empty).
QString credential_text(const QVariant &value) {
    if (!value.isValid() || value.isNull())
        return {};
    // A false, or a zero of numeric type, counts as no credential, while the text "0" stays and 42
    // becomes "42".
    if (value.metaType().id() == QMetaType::Bool && !value.toBool())
        return {};
    if (is_number(value) && value.toDouble() == 0.0)
        return {};
    return value.toString();
}

// Reads a port leniently: 554.9 becomes 554, " 8080 " becomes 8080 and true becomes 1, while "80a"
// and 3e9 give no value. Sign and zero are not tested here; the backend's connect() rejects a port
// that is not positive.
std::optional<int> port_value(const QVariant &value) {
    if (value.metaType().id() == QMetaType::Bool)
        return value.toBool() ? 1 : 0;
    if (is_number(value)) {
        const double number = value.toDouble();
        if (!std::isfinite(number) || std::abs(number) > 2147483647.0)
            return std::nullopt;
        return value.metaType().id() == QMetaType::Double ||
                       value.metaType().id() == QMetaType::Float
                   ? int(std::trunc(number))
                   : value.toInt();
    }
    if (value.metaType().id() == QMetaType::QString) {
        bool ok = false;
        const int port = value.toString().trimmed().toInt(&ok, 10);
        if (ok)
            return port;
    }
    return std::nullopt;
}

} // namespace

PtzWorker::PtzWorker(AbortFlag abort)
    : _abort(std::move(abort)) {}

PtzWorker::~PtzWorker() = default;

// Read at the start of each slot but disconnect_backend(): once the flag is up, requests still in
// the queue return at once. Without a flag the worker never counts as closing.
bool PtzWorker::_closing() const {
    return _abort != nullptr && _abort->load();
}

void PtzWorker::_emit_status(const QString &msg) {
    emit status(msg.isNull() ? QString("") : msg);
}

// Ends the same way whether or not a backend was there: none held, connected(false) and an empty
// preset list sent. A failing disconnect is only logged, so it cannot keep the old backend in
// place.
void PtzWorker::_disconnect_backend(bool notify) {
    if (_backend) {
        try {
            _backend->disconnect();
        } catch (const std::exception &error) {
            controller_log()->debug("backend.disconnect failed: {}", error.what());
        }
    }
    _backend.reset();
    emit connected(false);
    emit presets(QVariantList());
    if (notify)
        _emit_status(QStringLiteral("PTZ disconnected."));
}

// Stores the settings and drops a connection made with earlier ones, but opens nothing:
// connect_backend() reads the stored map later. Any backend value other than the text "onvif", in
// whatever case and with outer spaces ignored, turns PTZ off.
void PtzWorker::configure(const QVariantMap &cfg) {
    if (_closing())
        return;
    _cfg = cfg;
    const QString kind = text_form(_cfg.value(QStringLiteral("backend"))).trimmed().toLower();
    const bool onvif =
        _cfg.value(QStringLiteral("backend")).metaType().id() == QMetaType::QString &&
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

void PtzWorker::connect_backend() {
    if (_closing())
        return;
    // The old connection goes first, so that each failing way out below leaves no backend held.
    _disconnect_backend(false);
    if (_backend_kind != QLatin1String("onvif")) {
        _emit_status(QStringLiteral("PTZ disabled."));
        return;
    }
    const QVariant onvif_value = _cfg.value(QStringLiteral("onvif"));
    const QVariantMap onvif =
        onvif_value.metaType().id() == QMetaType::QVariantMap ? onvif_value.toMap() : QVariantMap();
    const QString host = text_form(onvif.value(QStringLiteral("host"))).trimmed();
    if (host.isEmpty()) {
        _emit_status(QStringLiteral("ONVIF host/IP is required."));
        return;
    }
    int port = 80;
    if (onvif.contains(QStringLiteral("port"))) {
        const auto value = port_value(onvif.value(QStringLiteral("port")));
        if (value)
            port = *value;
        else
            controller_log()->debug("invalid ONVIF port value, defaulting to 80");
    }
    // Kept local until connect() has returned: only a connected backend becomes _backend, so the
    // other slots need to test just the pointer.
    auto backend =
        std::make_unique<OnvifBackend>(host, port, credential_text(onvif.value("username")),
                                       credential_text(onvif.value("password")), _abort);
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
    _backend = std::move(backend);
    emit connected(true);
    _emit_status(QStringLiteral("Connected to ONVIF camera %1:%2.").arg(host).arg(port));
    refresh_presets();
}

// Has no test for closing, since close() queues this slot after raising the flag and counts on it
// running.
void PtzWorker::disconnect_backend() {
    _disconnect_backend(true);
}

// Failures end here as a status text, because an exception must not leave a slot and enter the
// event loop. The backend is kept, so the next command can try again.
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

// Without a backend an empty list is sent; when the camera call fails no list is sent, only the
// error text.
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
    // Without overwrite the given token is ignored, and the backend is asked to store the name
    // with no token.
    const QString token = overwrite ? preset_token.trimmed() : QString();
    QString stored;
    try {
        stored = _backend->set_preset(preset_name, token.isEmpty() ? std::nullopt
                                                                   : std::optional<QString>(token));
    } catch (const std::exception &error) {
        _emit_status(QString::fromUtf8(error.what()));
        return;
    }
    _emit_status("Stored preset '" + preset_name + "' (" +
                 (stored.isEmpty() ? QStringLiteral("ok") : stored) + ").");
    refresh_presets();
}

// Starts the worker thread and wires both directions. The commands are queued to one receiver and
// so run in the order they were emitted, which the handling of moves builds on.
PtzController::PtzController(QObject *parent)
    : QObject(parent) {
    _thread = new QThread(this);
    // Created without a parent, as an object with one cannot be moved to another thread; hence the
    // explicit delete in the destructor.
    _worker = new PtzWorker(_abort);
    _worker->moveToThread(_thread);

    connect(this, &PtzController::_configure_req, _worker, &PtzWorker::configure,
            Qt::QueuedConnection);
    connect(this, &PtzController::_connect_req, _worker, &PtzWorker::connect_backend,
            Qt::QueuedConnection);
    connect(this, &PtzController::_disconnect_req, _worker, &PtzWorker::disconnect_backend,
            Qt::QueuedConnection);
    // The lambda runs on the worker's thread because the worker is its context object. It does not
    // capture the controller, so a wake-up still queued after a timed-out close() does not reach
    // into a destroyed one.
    connect(
        this, &PtzController::_move_req, _worker,
        [pending = _pending, worker = _worker] { _drain_move(*pending, *worker); },
        Qt::QueuedConnection);
    connect(this, &PtzController::_stop_req, _worker, &PtzWorker::stop, Qt::QueuedConnection);
    connect(this, &PtzController::_refresh_presets_req, _worker, &PtzWorker::refresh_presets,
            Qt::QueuedConnection);
    connect(this, &PtzController::_goto_req, _worker, &PtzWorker::goto_preset,
            Qt::QueuedConnection);
    connect(this, &PtzController::_store_req, _worker, &PtzWorker::store_preset,
            Qt::QueuedConnection);

    connect(_worker, &PtzWorker::status, this, &PtzController::status_changed);
    connect(_worker, &PtzWorker::connected, this, &PtzController::connected_changed);
    connect(_worker, &PtzWorker::presets, this, &PtzController::presets_changed);

    _thread->start();
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &PtzController::close);
}

PtzController::~PtzController() {
    // The owner should have closed; a running QThread must never be destroyed.
    close();
    if (_thread == nullptr)
        return; // handed over to its own clean-up in close()
    delete _worker;
}

// Later calls return at once, as both aboutToQuit and the destructor lead here. The first blocks
// its caller for up to _SHUTDOWN_WAIT_MS.
void PtzController::close() {
    if (_closed)
        return;
    _closed = true;
    {
        std::lock_guard lock(_pending->lock);
        _pending->moves.clear();
        _pending->newest_open = false;
    }
    // Cuts the camera call in progress and makes the worker skip everything still queued except
    // the disconnect below, which stops a camera that may be moving. The thread's loop ends from
    // the queue, right after that disconnect: quitting it from here would drop the disconnect.
    _abort->store(true);
    disconnect_backend();
    QMetaObject::invokeMethod(
        _worker, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    if (_thread->wait(_SHUTDOWN_WAIT_MS))
        return;
    controller_log()->warn("PTZ worker did not stop within {} ms", _SHUTDOWN_WAIT_MS);
    // Never terminate(): leave the thread, which cleans up after itself once its call returns.
    QThread *thread = _thread;
    PtzWorker *worker = _worker;
    _thread = nullptr;
    _worker = nullptr;
    // Otherwise the controller's destructor would delete its child thread while that still runs.
    thread->setParent(nullptr);
    // Direct, so the worker is deleted on the ending thread it belongs to, not on the one that
    // owns the QThread object.
    connect(
        thread, &QThread::finished, thread, [worker] { delete worker; }, Qt::DirectConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
}

// Called before any other command is emitted. With newest_open off, a later move gets an entry and
// a wake-up of its own behind that command instead of overwriting one ahead of it: move A, goto,
// move B run in that order. A stop also blanks the waiting entries but leaves them in place,
// because each still has a wake-up queued; removing them would let an old wake-up take a move made
// after the stop.
void PtzController::_close_pending_moves(bool superseded) {
    std::lock_guard lock(_pending->lock);
    _pending->newest_open = false;
    if (superseded)
        for (auto &move : _pending->moves)
            move.reset();
}

void PtzController::configure(const QVariantMap &cfg) {
    _close_pending_moves(false);
    emit _configure_req(cfg);
}

void PtzController::connect_backend() {
    _close_pending_moves(false);
    emit _connect_req();
}

void PtzController::disconnect_backend() {
    _close_pending_moves(false);
    emit _disconnect_req();
}

void PtzController::continuous_move(double pan_speed, double tilt_speed, double zoom_speed) {
    bool wake = false;
    {
        std::lock_guard lock(_pending->lock);
        // While the newest entry is open its wake-up is still to come, so overwriting is enough:
        // pans of 0.1, 0.2 and 0.3 before the worker gets there cost one camera call, with 0.3.
        if (_pending->newest_open) {
            _pending->moves.back() = Speeds{pan_speed, tilt_speed, zoom_speed};
        } else {
            _pending->moves.emplace_back(Speeds{pan_speed, tilt_speed, zoom_speed});
            _pending->newest_open = true;
            wake = true;
        }
    }
    if (wake)
        emit _move_req();
}

// Runs on the worker's thread, once for each wake-up, and takes the oldest entry. The lock covers
// only the taking; the camera call comes after it, so continuous_move() on the controller does not
// wait for the camera.
void PtzController::_drain_move(PendingMoves &pending, PtzWorker &worker) {
    std::optional<Speeds> move;
    {
        std::lock_guard lock(pending.lock);
        if (pending.moves.empty())
            return;
        move = pending.moves.front();
        pending.moves.pop_front();
        // The worker has taken the newest move: a later one needs a wake-up of its own.
        if (pending.moves.empty())
            pending.newest_open = false;
    }
    // A stop blanked this entry; all it still had to do was use up its wake-up.
    if (!move)
        return;
    const auto [pan, tilt, zoom] = *move;
    worker.continuous_move(pan, tilt, zoom);
}

void PtzController::stop() {
    _close_pending_moves(true);
    emit _stop_req();
}

void PtzController::refresh_presets() {
    _close_pending_moves(false);
    emit _refresh_presets_req();
}

void PtzController::goto_preset(const QString &preset_token) {
    _close_pending_moves(false);
    emit _goto_req(preset_token.isNull() ? QString("") : preset_token);
}

void PtzController::store_preset(const QString &name, const QString &preset_token, bool overwrite) {
    _close_pending_moves(false);
    emit _store_req(name.isNull() ? QString("") : name,
                    preset_token.isNull() ? QString("") : preset_token, overwrite);
}

} // namespace sv::video
