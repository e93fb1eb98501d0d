#include "client_canvas_bridge.h"

#include "client_app/session.h"
#include "client_app/video_receiver.h"
#include "core/display_text.h"
#include "core/json_util.h"
#include "core/log_config.h"
#include "core/logging.h"
#include "core/loose_values.h"
#include "remote/protocol.h"
#include "video/preview_item.h"
#include "video/video_tile.h"

#include <QHash>
#include <QMetaObject>
#include <QScopeGuard>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace sv::ui {

namespace {

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("ui.qml_shell.client_canvas_bridge");
    return instance;
}

const QString kWaitingStatus = QStringLiteral("Waiting for remote canvas...");

// A server state that cannot be read past some field: the update stops there.
class MalformedServerState : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using sv::values::is_list;
using sv::values::is_map;
using sv::values::is_real;
using sv::values::truth;

// One colour component: cut toward zero and limited to 0..255. Reals are limited before they
// are cut, so a huge value needs no integer conversion.
std::optional<int> colour_component(const QVariant &value) {
    if (is_real(value)) {
        const double number = value.toDouble();
        if (!std::isfinite(number))
            return std::nullopt;
        return static_cast<int>(std::trunc(std::clamp(number, 0.0, 255.0)));
    }
    const auto integer = sv::values::to_int(value);
    if (!integer)
        return std::nullopt;
    return static_cast<int>(std::clamp<qint64>(*integer, 0, 255));
}

// A tracker name as a log line quotes it: escaped, and only its start when it is long.
std::string quoted_name(const QString &name) {
    return "'" + sv::log::capped(sv::log::escaped(name), sv::log::kMaxQuotedBytes) + "'";
}

// A map-valued field of the message. A value that is neither a map nor false is malformed,
// which matters only once a tracker consults the field.
class MapField {
public:
    MapField(const QVariantMap &msg, const char *key)
        : _key(key) {
        const auto it = msg.constFind(QString::fromLatin1(key));
        if (it == msg.cend() || !truth(*it))
            return;
        if (is_map(*it))
            _map = it->toMap();
        else
            _malformed = true;
    }

    // The entry of `name`, or nothing when the field has none.
    std::optional<QVariant> find(const QString &name) const {
        if (_malformed)
            throw MalformedServerState(std::string("'") + _key + "' is not a map");
        const auto it = _map.constFind(name);
        if (it == _map.cend())
            return std::nullopt;
        return *it;
    }

private:
    const char *_key;
    QVariantMap _map;
    bool _malformed = false;
};

// The largest rise magnitude the client keeps: its negation must fit the wire's integer too.
constexpr qint64 kMaxRise = INT_MAX;

int saturated_rise(qint64 value) {
    return static_cast<int>(std::clamp(value, -kMaxRise, kMaxRise));
}

} // namespace

// --- TrackerRecord ----------------------------------------------------------------------------

QString ClientCanvasBridge::TrackerRecord::color() const {
    return QStringLiteral("#%1%2%3")
        .arg(r, 2, 16, QLatin1Char('0'))
        .arg(g, 2, 16, QLatin1Char('0'))
        .arg(b, 2, 16, QLatin1Char('0'));
}

QVariantMap ClientCanvasBridge::TrackerRecord::to_variant() const {
    return QVariantMap{
        {QStringLiteral("name"), name},
        {QStringLiteral("label"), label},
        {QStringLiteral("nx"), nx},
        {QStringLiteral("ny"), ny},
        {QStringLiteral("color"), color()},
        {QStringLiteral("rgb"), QVariantList{r, g, b}},
        {QStringLiteral("rise"), rise},
        {QStringLiteral("visible"), visible},
        {QStringLiteral("free_move"), free_move},
        {QStringLiteral("lock_owner"), lock_owner},
        {QStringLiteral("locked_by_me"), locked_by_me},
        {QStringLiteral("index"), index},
    };
}

// --- Object -----------------------------------------------------------------------------------

ClientCanvasBridge::ClientCanvasBridge(RemoteClientSession *session, QObject *parent)
    : QObject(parent)
    , _session(session)
    , _status_text(kWaitingStatus) {
    connect(_session, &RemoteClientSession::authenticated_changed, this,
            &ClientCanvasBridge::_on_authenticated_changed);
    connect(_session, &RemoteClientSession::connected_changed, this,
            &ClientCanvasBridge::_on_connected_changed);
    connect(_session, &RemoteClientSession::server_state_received, this,
            &ClientCanvasBridge::_on_server_state);
    connect(_session, &RemoteClientSession::trackers_received, this,
            &ClientCanvasBridge::_on_trackers_received);
    connect(_session, &RemoteClientSession::error, this, &ClientCanvasBridge::_on_session_error);
}

ClientCanvasBridge::~ClientCanvasBridge() {
    // A relay still running (no shutdown) ends without a message: the session may be gone.
    if (UdpVideoReceiver *receiver = _video_receiver.data()) {
        _video_receiver.clear();
        receiver->stop();
    }
}

QVariantList ClientCanvasBridge::trackers() const {
    QVariantList list;
    for (const TrackerRecord &record : _visible_trackers)
        list.append(record.to_variant());
    return list;
}

QString ClientCanvasBridge::statusText() const {
    return display_text(_status_text, kMaxShownLine);
}

QStringList ClientCanvasBridge::trackerOptions() const {
    QStringList labels;
    labels.reserve(static_cast<qsizetype>(_trackers.size()));
    // The label's two names are bounded each, so a long name leaves the lock readable.
    for (const TrackerRecord &record : _trackers) {
        QString label = display_text(record.name, kMaxShownName);
        if (!record.lock_owner.isEmpty() && !record.locked_by_me)
            label +=
                QStringLiteral(" - locked by ") + display_text(record.lock_owner, kMaxShownName);
        labels.append(label);
    }
    return labels;
}

QStringList ClientCanvasBridge::trackerLockOwners() const {
    QStringList owners;
    owners.reserve(static_cast<qsizetype>(_trackers.size()));
    for (const TrackerRecord &record : _trackers) {
        if (record.locked_by_me || record.lock_owner.isEmpty()) {
            owners.append(QString());
            continue;
        }
        // An owner made of format characters only still marks the tracker as locked.
        const QString shown = display_text(record.lock_owner, kMaxShownName);
        owners.append(shown.isEmpty() ? QString(QChar(u'\uFFFD')) : shown);
    }
    return owners;
}

int ClientCanvasBridge::selectedTrackerIndex() const {
    for (std::size_t i = 0; i < _trackers.size(); ++i) {
        if (_trackers[i].name == _selected_tracker_name)
            return static_cast<int>(i);
    }
    return -1;
}

QString ClientCanvasBridge::selectedTrackerLabel() const {
    return display_text(_selected_tracker_name, kMaxShownName);
}

bool ClientCanvasBridge::trackersInteractive() const {
    return _session->is_authenticated() && _remote_enabled && !_selected_tracker_name.isEmpty();
}

void ClientCanvasBridge::shutdown() {
    _stop_video_relay();
}

void ClientCanvasBridge::unsubscribe_video() {
    if (UdpVideoReceiver *receiver = _video_receiver.data())
        _send_unsubscribe(*receiver);
}

void ClientCanvasBridge::_set_status(const QString &value) {
    _message_hold = QDeadlineTimer(); // any other status ends the hold of a tracker message
    // A null text is stored as the empty one.
    if (value == _status_text)
        return;
    _status_text = value.isNull() ? QString(QLatin1String("")) : value;
    emit statusChanged();
}

void ClientCanvasBridge::_show_tracker_message(const QString &value) {
    _set_status(value);
    _message_hold = QDeadlineTimer(kMessageHoldMs, Qt::PreciseTimer);
}

void ClientCanvasBridge::_operator_acts() {
    _message_hold = QDeadlineTimer();
}

void ClientCanvasBridge::_set_remote_enabled(bool value) {
    if (value == _remote_enabled)
        return;
    _remote_enabled = value;
    emit remoteEnabledChanged();
    emit trackersInteractiveChanged();
}

void ClientCanvasBridge::_set_has_frame(bool value) {
    if (value == _has_frame)
        return;
    _has_frame = value;
    emit hasFrameChanged();
}

void ClientCanvasBridge::_on_connected_changed(bool connected) {
    if (connected)
        return;
    _set_remote_enabled(true);
    _set_status(QStringLiteral("Disconnected."));
    _trackers.clear();
    _refresh_visible_trackers();
    _set_selected_tracker(QString());
    _active_tracker.clear();
    _drag_tracker.clear();
    _drag_wheel_tracker.clear();
    _exit_free_move();
    emit trackersChanged();
    emit trackerOptionsChanged();
    _stop_video_relay();
}

void ClientCanvasBridge::_on_authenticated_changed(bool authenticated) {
    if (authenticated) {
        _set_status(QStringLiteral("Connected. Waiting for remote canvas stream..."));
        _start_video_relay();
        emit trackersInteractiveChanged();
        return;
    }
    _set_selected_tracker(QString());
    _exit_free_move();
    emit trackersInteractiveChanged();
    _stop_video_relay();
}

// --- Tracker model ----------------------------------------------------------------------------

double ClientCanvasBridge::_clamp(double value) {
    // NaN is not less than 1.0, so it stays 1.0.
    const double upper = value < 1.0 ? value : 1.0;
    return upper > 0.0 ? upper : 0.0;
}

double ClientCanvasBridge::_clamp(const QVariant &value) {
    const auto number = sv::values::to_number(value);
    return number ? _clamp(*number) : 0.0;
}

ClientCanvasBridge::TrackerRecord *ClientCanvasBridge::_tracker_by_name(const QString &name) {
    for (TrackerRecord &record : _trackers) {
        if (record.name == name)
            return &record;
    }
    return nullptr;
}

void ClientCanvasBridge::_refresh_visible_trackers() {
    _visible_trackers.clear();
    if (const TrackerRecord *record = _tracker_by_name(_selected_tracker_name))
        _visible_trackers.push_back(*record);
}

void ClientCanvasBridge::_exit_free_move() {
    if (_free_move_tracker.isEmpty())
        return;
    if (TrackerRecord *record = _tracker_by_name(_free_move_tracker))
        record->free_move = false;
    _free_move_tracker.clear();
    _refresh_visible_trackers();
    emit trackersChanged();
    emit freeMoveActiveChanged();
}

void ClientCanvasBridge::_set_selected_tracker(const QString &name) {
    const QString new_name = sv::json::trim(name);
    if (new_name == _selected_tracker_name)
        return;
    const QString previous = _selected_tracker_name;
    _selected_tracker_name = new_name;
    if (_drag_tracker == previous)
        _drag_tracker.clear();
    if (_active_tracker == previous)
        _active_tracker.clear();
    if (_free_move_tracker == previous)
        _exit_free_move();
    _refresh_visible_trackers();
    emit selectedTrackerNameChanged();
    emit selectedTrackerIndexChanged();
    emit trackersInteractiveChanged();
    emit trackersChanged();
}

void ClientCanvasBridge::selectTrackerIndex(int index) {
    _operator_acts();
    if (index < 0 || static_cast<std::size_t>(index) >= _trackers.size()) {
        _set_selected_tracker(QString());
        _session->select_tracker(QString());
        return;
    }
    const TrackerRecord &record = _trackers[static_cast<std::size_t>(index)];
    const QString name = sv::json::trim(record.name);
    if (name.isEmpty()) {
        _set_selected_tracker(QString());
        _session->select_tracker(QString());
        return;
    }
    if (!record.lock_owner.isEmpty() && !record.locked_by_me) {
        _show_tracker_message(QStringLiteral("Tracker locked by ") + record.lock_owner +
                              QStringLiteral("."));
        return;
    }
    _set_selected_tracker(name);
    _session->select_tracker(name);
}

QString ClientCanvasBridge::_operator_name() const {
    const QObject *owner = parent();
    if (owner == nullptr)
        return QString();
    const QVariant value = owner->property("operatorName");
    if (!value.isValid() || value.isNull())
        return QString();
    return sv::json::trim(sv::values::wire_text(value));
}

void ClientCanvasBridge::_on_server_state(const QVariantMap &msg) {
    // However this state ends, the model's change notifications go out with the last state of
    // a run that the session delivers at once.
    const auto notify = qScopeGuard([this] { _notify_tracker_model(); });
    const auto enabled = msg.constFind(QStringLiteral("remote_enabled"));
    _set_remote_enabled(enabled == msg.cend() || truth(*enabled));

    const QString previous_name = _selected_tracker_name;
    const int previous_index = selectedTrackerIndex();
    const std::size_t previous_count = _trackers.size();

    std::vector<TrackerRecord> rebuilt;
    try {
        QVariantList names;
        const auto trackers = msg.constFind(QStringLiteral("trackers"));
        if (trackers != msg.cend() && truth(*trackers)) {
            if (!is_list(*trackers))
                throw MalformedServerState("'trackers' is not a list");
            names = trackers->toList();
        }
        const MapField positions(msg, "tracker_positions");
        const MapField colours(msg, "tracker_colors");
        const MapField rises(msg, "tracker_rises");
        const MapField locks(msg, "tracker_locks");
        const QString own_name = _operator_name();

        QHash<QString, const TrackerRecord *> previous_by_name;
        for (const TrackerRecord &record : _trackers)
            previous_by_name.insert(record.name, &record);

        rebuilt.reserve(static_cast<std::size_t>(names.size()));
        for (qsizetype p = 0; p < names.size(); ++p) {
            const QVariant &element = names[p];
            const QString name =
                truth(element) ? sv::json::trim(sv::values::wire_text(element)) : QString();
            if (name.isEmpty())
                continue;
            const TrackerRecord *before = previous_by_name.value(name, nullptr);
            TrackerRecord record;
            record.name = name;

            const auto position = positions.find(name);
            if (position && truth(*position)) {
                if (!is_list(*position))
                    throw MalformedServerState("position of " + quoted_name(name) +
                                               " is not a list");
                const QVariantList pair = position->toList();
                record.nx = _clamp(pair.value(0));
                record.ny = pair.size() > 1 ? _clamp(pair.value(1)) : 0.5;
            } else if (before != nullptr) {
                record.nx = before->nx;
                record.ny = before->ny;
            }

            const auto colour = colours.find(name);
            bool colour_read = false;
            if (colour && truth(*colour)) {
                if (is_list(*colour)) {
                    const QVariantList parts = colour->toList();
                    if (parts.size() >= 3) {
                        const auto r = colour_component(parts[0]);
                        const auto g = colour_component(parts[1]);
                        const auto b = colour_component(parts[2]);
                        if (r && g && b) {
                            record.r = *r;
                            record.g = *g;
                            record.b = *b;
                        }
                    }
                }
                colour_read = true; // an unreadable colour keeps the default
            }
            if (!colour_read && before != nullptr) {
                record.r = before->r;
                record.g = before->g;
                record.b = before->b;
            }

            const auto lock = locks.find(name);
            if (lock && truth(*lock))
                record.lock_owner = sv::values::wire_text(*lock);
            record.locked_by_me = !record.lock_owner.isEmpty() && record.lock_owner == own_name;
            record.label = name;
            if (!record.lock_owner.isEmpty() && !record.locked_by_me)
                record.label = name + QStringLiteral(" - locked by ") + record.lock_owner;

            const auto rise = rises.find(name);
            if (rise) {
                if (truth(*rise)) {
                    const auto value = sv::values::to_int(*rise);
                    if (!value || *value < -kMaxRise || *value > kMaxRise)
                        throw MalformedServerState("rise of " + quoted_name(name) +
                                                   " is not an integer");
                    record.rise = static_cast<int>(*value);
                }
            } else if (before != nullptr) {
                record.rise = before->rise;
            }

            record.visible = true;
            record.free_move = name == _free_move_tracker;
            record.index = static_cast<int>(p);
            rebuilt.push_back(std::move(record));
        }
    } catch (const MalformedServerState &error) {
        // The update stops where the message could not be read; what came before it stays.
        // A peer's fault, not ours: a warning on this logger, never the crash report.
        logger()->warn("Malformed server_state, trackers not updated: {}", error.what());
        return;
    } catch (const std::exception &) {
        // Anything else is a fault of this program: the crash report, without ending the run.
        sv::log_unhandled_exception(std::current_exception());
        return;
    }

    _trackers = std::move(rebuilt);
    _refresh_visible_trackers();

    if (!previous_name.isEmpty() && _tracker_by_name(previous_name) == nullptr) {
        const TrackerRecord *candidate = nullptr;
        if (previous_index >= 0 && _trackers.size() == previous_count) {
            const TrackerRecord &at = _trackers[static_cast<std::size_t>(previous_index)];
            if (at.lock_owner.isEmpty() || at.locked_by_me)
                candidate = &at;
        }
        // The status goes first: a failing send disconnects inside the call and reports that.
        if (candidate != nullptr) {
            const QString renamed = candidate->name;
            _set_selected_tracker(renamed);
            _show_tracker_message(QStringLiteral("Tracker renamed to '") + renamed +
                                  QStringLiteral("'."));
            if (_session->is_connected())
                _session->select_tracker(renamed);
        } else {
            _set_selected_tracker(QString());
            _show_tracker_message(QStringLiteral("Tracker '") + previous_name +
                                  QStringLiteral("' is no longer available."));
            if (_session->is_connected())
                _session->select_tracker(QString());
        }
    } else if (!previous_name.isEmpty()) {
        const TrackerRecord *record = _tracker_by_name(previous_name);
        if (!record->lock_owner.isEmpty() && !record->locked_by_me) {
            const QString owner = record->lock_owner;
            _set_selected_tracker(QString());
            _exit_free_move();
            _show_tracker_message(QStringLiteral("Tracker locked by ") + owner +
                                  QStringLiteral("."));
        }
    }

    _tracker_model_notice_due = true;
}

void ClientCanvasBridge::_notify_tracker_model() {
    if (!_tracker_model_notice_due || _session->server_state_follows())
        return;
    _tracker_model_notice_due = false;
    emit trackersChanged();
    emit trackerOptionsChanged();
    emit selectedTrackerIndexChanged();
    emit trackersInteractiveChanged();
}

void ClientCanvasBridge::_on_trackers_received(const QStringList &trackers) {
    if (!trackers.isEmpty() || _trackers.empty())
        return;
    _trackers.clear();
    _refresh_visible_trackers();
    _set_selected_tracker(QString());
    emit trackersChanged();
    emit trackerOptionsChanged();
    emit selectedTrackerIndexChanged();
    emit trackersInteractiveChanged();
}

void ClientCanvasBridge::_on_session_error(const QString &msg, const QString &code) {
    const bool locked = code == QLatin1String("tracker_locked");
    const bool unknown = code == QLatin1String("unknown_tracker");
    if (locked || unknown) {
        _set_selected_tracker(QString());
        _exit_free_move();
    }
    const QString text = sv::json::trim(msg);
    if (locked && !text.isEmpty())
        _show_tracker_message(text);
    else if (unknown)
        _show_tracker_message(QStringLiteral("Selected tracker is no longer available."));
}

// --- Pointer interaction ----------------------------------------------------------------------

void ClientCanvasBridge::setViewportSize(double width, double height) {
    _viewport_width = width > 1.0 ? width : 1.0;
    _viewport_height = height > 1.0 ? height : 1.0;
}

void ClientCanvasBridge::setTrackerHover(const QString &name) {
    _active_tracker = name;
}

QString ClientCanvasBridge::hitTrackerAt(double nx, double ny) {
    const TrackerRecord *record = _tracker_by_name(_selected_tracker_name);
    if (record == nullptr || !record->visible)
        return QString();
    const double dx = (record->nx - _clamp(nx)) * _viewport_width;
    const double dy = (record->ny - _clamp(ny)) * _viewport_height;
    return dx * dx + dy * dy <= kHitDistanceSquared ? _selected_tracker_name : QString();
}

void ClientCanvasBridge::startTrackerDrag(const QString &name) {
    _operator_acts();
    if (name != _selected_tracker_name || !trackersInteractive())
        return;
    _drag_tracker = _selected_tracker_name;
    _active_tracker = _selected_tracker_name;
    _drag_wheel_accum = 0;
    _pixel_wheel_accum = 0.0;
    _drag_wheel_tracker.clear();
}

void ClientCanvasBridge::updateTrackerDrag(const QString &name, double nx, double ny) {
    if (_drag_tracker.isEmpty() || name != _drag_tracker)
        return;
    const double cx = _clamp(nx);
    const double cy = _clamp(ny);
    _apply_tracker_pos(_drag_tracker, cx, cy);
    _session->send_tracker_move(cx, cy);
}

void ClientCanvasBridge::endTrackerDrag() {
    _drag_tracker.clear();
}

void ClientCanvasBridge::_apply_tracker_pos(const QString &name, double nx, double ny) {
    TrackerRecord *record = _tracker_by_name(name);
    if (record == nullptr)
        return;
    record->nx = nx;
    record->ny = ny;
    if (name == _free_move_tracker)
        _free_move_pos = {nx, ny};
    _refresh_visible_trackers();
    emit trackersChanged();
}

void ClientCanvasBridge::adjustTrackerRise(const QString &name, double angle_delta_y,
                                           double pixel_delta_y) {
    _operator_acts();
    if (name != _selected_tracker_name || !trackersInteractive())
        return;
    // Wheel deltas are whole numbers of modest size; anything else is not a wheel event.
    if (!std::isfinite(angle_delta_y) || !std::isfinite(pixel_delta_y))
        return;
    if (name != _drag_wheel_tracker) {
        _drag_wheel_accum = 0;
        _pixel_wheel_accum = 0.0;
        _drag_wheel_tracker = name;
    }
    // An event whose step would not fit the wire's integer is refused before any conversion.
    const double max_notches = static_cast<double>(INT_MAX / _rise_sensitivity);
    qint64 notches = 0;
    if (pixel_delta_y != 0.0) {
        const double sum = _pixel_wheel_accum + pixel_delta_y;
        const double whole = std::trunc(sum / kScrollPixelsPerNotch);
        if (std::fabs(whole) > max_notches)
            return;
        _pixel_wheel_accum = sum - whole * kScrollPixelsPerNotch;
        notches = static_cast<qint64>(whole);
    } else {
        const double sum = static_cast<double>(_drag_wheel_accum) + std::trunc(angle_delta_y);
        const double whole = std::trunc(sum / kWheelUnitsPerNotch);
        if (std::fabs(whole) > max_notches)
            return;
        notches = static_cast<qint64>(whole);
        _drag_wheel_accum = static_cast<qint64>(sum) - notches * kWheelUnitsPerNotch;
    }
    if (notches == 0)
        return;
    const int step = static_cast<int>(notches * _rise_sensitivity);
    TrackerRecord *record = _tracker_by_name(name);
    if (record == nullptr)
        return;
    record->rise = saturated_rise(static_cast<qint64>(record->rise) + step);
    _refresh_visible_trackers();
    emit trackersChanged();
    _session->send_tracker_rise(step);
}

void ClientCanvasBridge::resetTrackerRise(const QString &name) {
    _operator_acts();
    if (name != _selected_tracker_name)
        return;
    _reset_tracker_rise(name);
}

void ClientCanvasBridge::resetActiveTrackerRise() {
    _operator_acts();
    for (const QString *candidate :
         {&_free_move_tracker, &_drag_tracker, &_active_tracker, &_selected_tracker_name}) {
        if (!candidate->isEmpty()) {
            _reset_tracker_rise(*candidate);
            return;
        }
    }
}

void ClientCanvasBridge::_reset_tracker_rise(const QString &name) {
    TrackerRecord *record = _tracker_by_name(name);
    if (record == nullptr)
        return;
    const int current = record->rise;
    if (current == 0)
        return;
    record->rise = 0;
    _refresh_visible_trackers();
    emit trackersChanged();
    _session->send_tracker_rise(-current);
}

void ClientCanvasBridge::toggleFreeMove(const QString &name) {
    _operator_acts();
    if (name != _selected_tracker_name || !trackersInteractive())
        return;
    if (!_free_move_tracker.isEmpty()) {
        _exit_free_move();
        return;
    }
    TrackerRecord *record = _tracker_by_name(name);
    if (record == nullptr)
        return;
    _free_move_tracker = name;
    _free_move_pos = {record->nx, record->ny};
    record->free_move = true;
    _refresh_visible_trackers();
    emit trackersChanged();
    emit freeMoveActiveChanged();
}

void ClientCanvasBridge::exitFreeMove(const QString &_reason) {
    Q_UNUSED(_reason);
    _operator_acts();
    _exit_free_move();
}

void ClientCanvasBridge::tickFreeMove() {
    if (_free_move_tracker.isEmpty() || !trackersInteractive())
        return;
    _session->send_tracker_move(_free_move_pos.first, _free_move_pos.second);
}

void ClientCanvasBridge::updateFreeMovePosition(double nx, double ny) {
    if (_free_move_tracker.isEmpty())
        return;
    const double cx = _clamp(nx);
    const double cy = _clamp(ny);
    _free_move_pos = {cx, cy};
    _apply_tracker_pos(_free_move_tracker, cx, cy);
}

// --- Video relay ------------------------------------------------------------------------------

void ClientCanvasBridge::_start_video_relay() {
    if (!_session->is_authenticated())
        return;
    if (_video_receiver && _video_receiver->is_running())
        return;
    auto *receiver = new UdpVideoReceiver(this);
    // Frames still queued from a receiver that has since been stopped or replaced are dropped:
    // only the current relay may reach the surface and the status.
    const QPointer<UdpVideoReceiver> source(receiver);
    connect(
        receiver, &UdpVideoReceiver::frame_available, this,
        [this, source](const QImage &frame) {
            if (source && source == _video_receiver)
                _on_video_frame_available(frame);
        },
        Qt::QueuedConnection);
    connect(receiver, &UdpVideoReceiver::status_changed, this,
            &ClientCanvasBridge::_on_video_status, Qt::QueuedConnection);
    // The relay binds in the control connection's address family; any source may feed it.
    const int port = receiver->start(QStringLiteral("0.0.0.0"), 0, _session->peer_address());
    if (port <= 0) {
        receiver->deleteLater();
        _set_status(QStringLiteral("Video relay bind failed."));
        return;
    }
    if (UdpVideoReceiver *stale = _video_receiver.data())
        stale->deleteLater();
    // Stored before the subscribe: a failing send stops this relay from inside the call.
    _video_receiver = receiver;
    _session->set_video_subscribe(port, true);
}

void ClientCanvasBridge::_stop_video_relay() {
    _set_has_frame(false);
    UdpVideoReceiver *receiver = _video_receiver.data();
    _video_receiver.clear();
    if (receiver == nullptr)
        return;
    _send_unsubscribe(*receiver);
    receiver->stop();
    receiver->deleteLater();
    _call_surface("clearFrame", nullptr);
}

void ClientCanvasBridge::_send_unsubscribe(UdpVideoReceiver &receiver) {
    if (!_session->is_connected())
        return;
    const int port = receiver.local_port();
    if (port > 0)
        _session->set_video_subscribe(port, false);
}

void ClientCanvasBridge::_on_video_frame_available(const QImage &frame) {
    if (frame.isNull())
        return;
    _last_video_frame = frame;
    _set_has_frame(true);
    // A frame ends the waiting and the states of a lost connection; a tracker message stays
    // readable for its hold.
    if (_message_hold.hasExpired())
        _set_status(QStringLiteral("Connected."));
    _call_surface("pushFrame", &frame);
}

void ClientCanvasBridge::_on_video_status(const QString &msg) {
    const QString text = sv::json::trim(msg);
    if (!text.isEmpty())
        logger()->info("Client canvas video: {}", text);
}

void ClientCanvasBridge::registerVideoSurface(const QVariant &item) {
    // Anything but a Qt object (null included) leaves no surface registered.
    _video_surface = item.value<QObject *>();
    if (_video_surface && !_last_video_frame.isNull())
        _call_surface("pushFrame", &_last_video_frame);
}

void ClientCanvasBridge::unregisterVideoSurface() {
    _video_surface.clear();
}

void ClientCanvasBridge::_call_surface(const char *method, const QImage *frame) {
    QObject *item = _video_surface.data();
    if (item == nullptr) {
        _video_surface.clear();
        return;
    }
    // The relay decodes no larger than the canvas's video item paints the picture; any other
    // surface gets whole frames.
    QSize painted;
    // The two video items are called directly; any other object by slot name.
    if (auto *preview = qobject_cast<sv::video::VideoPreviewItem *>(item)) {
        frame ? preview->pushFrame(*frame) : preview->clearFrame();
        painted = preview->painted_pixel_size();
    } else if (auto *tile = qobject_cast<sv::video::HomeVideoTile *>(item)) {
        frame ? tile->pushFrame(*frame) : tile->clearFrame();
    } else if (frame != nullptr) {
        QMetaObject::invokeMethod(item, method, Qt::DirectConnection, Q_ARG(QImage, *frame));
    } else {
        QMetaObject::invokeMethod(item, method, Qt::DirectConnection);
    }
    if (UdpVideoReceiver *receiver = _video_receiver.data())
        receiver->set_painted_size(painted);
}

} // namespace sv::ui
