/*
 * Joins a remote session to the page that shows its canvas. Session signals update the tracker
 * list, the selection, the status line and the video relay; the operator's actions change the
 * local record and go out through the session. _trackers is the source: the visible copy and the
 * option rows are derived from it, so a changed record needs _refresh_visible_trackers, and a
 * replaced or emptied list also needs _tracker_rows_due set before the rows are updated. The
 * selected name is stored in the option model alone. A send can disconnect inside the call and
 * empty _trackers, so no record pointer is used after one.
 */
#include "client_canvas_bridge.h"

#include "canvas_video_relay.h"
#include "choice_list_model.h"
#include "shown_tracker_model.h"

#include "client_app/session.h"
#include "core/display_text.h"
#include "core/log_config.h"
#include "core/logging.h"
#include "core/loose_values.h"
#include "core/utf8.h"
#include "remote/protocol.h"

#include <QScopeGuard>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sv::ui {

namespace {

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("ui.qml_shell.client_canvas_bridge");
    return instance;
}

const QString kWaitingStatus = QStringLiteral("Waiting for remote canvas...");

// 2^53: below it every whole number is exact as a double.
constexpr double kExactWhole = 9007199254740992.0;

// The list's rows for `trackers`: each keyed and labelled by its name, with the lock owner
// when it is another operator.
std::vector<ChoiceListModel::Item> rows_of(const canvas::TrackerList &trackers) {
    // Place, port and same_name keep their defaults, so a tracker's label is its name, plus the
    // lock part when there is one.
    std::vector<ChoiceListModel::Item> items;
    items.reserve(trackers.size());
    for (const canvas::TrackerRecord &record : trackers) {
        ChoiceListModel::Item item;
        item.key = record.name;
        item.name = record.name;
        // A lock that locked_by_other does not report leaves lock_owner empty, and the row then
        // reads as an unlocked one.
        if (record.locked_by_other())
            item.lock_owner = record.lock_owner;
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace

// --- Object -----------------------------------------------------------------------------------

ClientCanvasBridge::ClientCanvasBridge(RemoteClientSession *session, QObject *parent)
    : QObject(parent)
    , _session(session)
    , _status_text(kWaitingStatus)
    , _shown_trackers(new ShownTrackerModel(this))
    , _video_relay(new CanvasVideoRelay(session, this))
    , _tracker_options_model(new ChoiceListModel(this)) {
    connect(_video_relay, &CanvasVideoRelay::frame_available, this,
            &ClientCanvasBridge::_on_video_frame_available);
    connect(_video_relay, &CanvasVideoRelay::has_frame_changed, this,
            &ClientCanvasBridge::hasFrameChanged);
    connect(_video_relay, &CanvasVideoRelay::frame_taken, this,
            &ClientCanvasBridge::_on_video_frame_taken);
    // Only changes are followed: the session's state at construction is not read, so the relay
    // starts with the next authenticated_changed that carries true.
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

// Deleting a child takes it off its parent's list, so ~QObject does not delete it a second time.
ClientCanvasBridge::~ClientCanvasBridge() {
    // A relay still running (no shutdown) ends here, while the bridge it tells is whole.
    delete _video_relay;
}

bool ClientCanvasBridge::hasFrame() const {
    return _video_relay->has_frame();
}

QImage ClientCanvasBridge::last_video_frame() const {
    return _video_relay->last_frame();
}

// Built anew on every read, and holds one tracker at most: the selected one, as
// _refresh_visible_trackers last copied it.
QVariantList ClientCanvasBridge::trackers() const {
    QVariantList list;
    for (const TrackerRecord &record : _visible_trackers)
        list.append(record.to_variant());
    return list;
}

QAbstractItemModel *ClientCanvasBridge::shownTrackers() const {
    return _shown_trackers;
}

QString ClientCanvasBridge::statusText() const {
    return display_text(_status_text, kMaxShownLine);
}

QStringList ClientCanvasBridge::trackerOptions() const {
    return canvas::shown_labels(_trackers);
}

// Looked up in _trackers, not taken from the option model's selected row, because the rows may lag
// behind the list while _tracker_rows_due is set.
int ClientCanvasBridge::selectedTrackerIndex() const {
    return canvas::index_of(_trackers, selectedTrackerName());
}

QString ClientCanvasBridge::selectedTrackerName() const {
    return _tracker_options_model->selected_key();
}

QString ClientCanvasBridge::selectedTrackerLabel() const {
    return display_text(selectedTrackerName(), kMaxShownName);
}

// Computed on each read from three conditions, so code that changes one of them has to emit
// trackersInteractiveChanged itself, or the page keeps the old answer.
bool ClientCanvasBridge::trackersInteractive() const {
    return _session->is_authenticated() && _remote_enabled && !selectedTrackerName().isEmpty();
}

void ClientCanvasBridge::shutdown() {
    _stop_video_relay();
}

void ClientCanvasBridge::unsubscribe_video() {
    _video_relay->unsubscribe();
}

// The hold is dropped before the comparison, so setting the same text again also ends it. Qt
// compares a null string equal to an empty one, so a null value on an already empty status emits
// nothing.
void ClientCanvasBridge::_set_status(const QString &value) {
    // Any other status ends the hold of a tracker message.
    _message_hold_until.reset();
    // A null text is stored as the empty one.
    if (value == _status_text)
        return;
    _status_text = value.isNull() ? QString(QLatin1String("")) : value;
    emit statusChanged();
}

void ClientCanvasBridge::_show_tracker_message(const QString &value) {
    _set_status(value);
    // Set after _set_status, which clears the hold; the other way round the message would have
    // none.
    _message_hold_until = clock_now(_clock) + kMessageHold;
}

// Ends the hold but leaves the text: the message stays until the next taken frame replaces it with
// "Connected.".
void ClientCanvasBridge::_operator_acts() {
    _message_hold_until.reset();
}

void ClientCanvasBridge::_set_remote_enabled(bool value) {
    if (value == _remote_enabled)
        return;
    _remote_enabled = value;
    emit remoteEnabledChanged();
    emit trackersInteractiveChanged();
}

// A new connection needs nothing here, since the work starts with authentication. On a loss the
// list is emptied before the selection goes, so that with a tracker selected _set_selected_tracker
// clears the rows and the selection in one change of the model.
void ClientCanvasBridge::_on_connected_changed(bool connected) {
    if (connected)
        return;
    // The flag comes from the server's states, so it returns to its default until the next
    // connection's first state sets it.
    _set_remote_enabled(true);
    _set_status(QStringLiteral("Disconnected."));
    _trackers.clear();
    _tracker_rows_due = true;
    _refresh_visible_trackers();
    _set_selected_tracker(QString());
    // Does the work only when nothing was selected: _set_selected_tracker then returned early and
    // left the rows due.
    _update_tracker_rows();
    // Cleared outright because _set_selected_tracker drops only names equal to the previous
    // selection, while the hovered name may be another tracker's. Without _drag_wheel_tracker the
    // next wheel event starts with empty remainders.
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
        // Set before the relay starts, so that a failed bind can replace it with its own message.
        _set_status(QStringLiteral("Connected. Waiting for remote canvas stream..."));
        _start_video_relay();
        emit trackersInteractiveChanged();
        return;
    }
    // Losing authentication drops the selection but keeps the list and its rows; those are emptied
    // when the connection ends.
    _set_selected_tracker(QString());
    _exit_free_move();
    emit trackersInteractiveChanged();
    _stop_video_relay();
}

// --- Tracker model ----------------------------------------------------------------------------

double ClientCanvasBridge::_clamp(double value) {
    return canvas::clamp_unit(value);
}

double ClientCanvasBridge::_clamp(const QVariant &value) {
    return canvas::clamp_unit(value);
}

// The pointer leads into _trackers and is valid only until the list is next replaced or cleared.
ClientCanvasBridge::TrackerRecord *ClientCanvasBridge::_tracker_by_name(const QString &name) {
    return canvas::find_tracker(_trackers, name);
}

// The visible list holds a copy, so an edit to a record in _trackers reaches the page only after
// this has run. With no selection, or a selected name that is not in the list, it shows no
// tracker.
void ClientCanvasBridge::_refresh_visible_trackers() {
    _visible_trackers.clear();
    if (const TrackerRecord *record = _tracker_by_name(selectedTrackerName()))
        _visible_trackers.push_back(*record);
    _shown_trackers->show(_visible_trackers);
}

void ClientCanvasBridge::_exit_free_move() {
    if (_free_move_tracker.isEmpty())
        return;
    // The record may already be gone, after a disconnect for example; the mode still ends and is
    // still announced.
    if (TrackerRecord *record = _tracker_by_name(_free_move_tracker))
        record->free_move = false;
    _free_move_tracker.clear();
    _refresh_visible_trackers();
    emit trackersChanged();
    emit freeMoveActiveChanged();
}

// The model takes the new selection first, so everything after it that asks for
// selectedTrackerName, such as the refresh, sees the new name. That is why the old name is copied
// beforehand. A name that trims to the current one changes nothing and emits nothing.
void ClientCanvasBridge::_set_selected_tracker(const QString &name) {
    const QString new_name = sv::utf8::trim(name);
    const QString previous = selectedTrackerName();
    if (new_name == previous)
        return;
    // The rows the selection is among come up to date with it, in one change of the list.
    if (_tracker_rows_due) {
        // Cleared before set_items sends its row signals, so a slot that calls back in does not
        // set the same rows again.
        _tracker_rows_due = false;
        _tracker_options_model->set_items(rows_of(_trackers), new_name);
    } else {
        _tracker_options_model->select_key(new_name);
    }
    // Gestures end with the selection they belonged to. When nothing was selected, an empty name
    // matches here too, and clearing it or leaving free move then does nothing.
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

// Keep leaves the selection alone but can still end free move, show a status or send. With
// may_send false the server hears nothing, which is how _on_session_error avoids answering an
// error with another message.
void ClientCanvasBridge::_apply_selection_change(const canvas::SelectionChange &change,
                                                 bool may_send) {
    using Kind = canvas::SelectionChange::Kind;
    if (change.kind != Kind::Keep)
        _set_selected_tracker(change.kind == Kind::Select ? change.name : QString());
    if (change.end_free_move)
        _exit_free_move();
    // The status goes before the message: a failing send disconnects inside the call and
    // reports that.
    if (!change.status.isEmpty())
        _show_tracker_message(change.status);
    // Any kind but Select sends an empty name, the same value that clears the selection locally.
    if (change.tell_server && may_send)
        _session->select_tracker(change.kind == Kind::Select ? change.name : QString());
}

void ClientCanvasBridge::selectTrackerIndex(int index) {
    _operator_acts();
    // The server hears every pick, in every connection state (the session drops it unsent).
    _apply_selection_change(canvas::selection_for_index(_trackers, index), true);
}

// Reads the name as a property of the parent object, so the parent's type need not be known here.
// It is read for each state, so a changed name counts from the next one. Without a parent, or when
// the parent has no such property, the result is empty.
QString ClientCanvasBridge::_operator_name() const {
    const QObject *owner = parent();
    if (owner == nullptr)
        return QString();
    const QVariant value = owner->property("operatorName");
    if (!value.isValid() || value.isNull())
        return QString();
    return sv::utf8::trim(sv::values::wire_text(value));
}

void ClientCanvasBridge::_on_server_state(const QVariantMap &msg) {
    // However this state ends, the model's change notifications go out with the last state of
    // a run that the session delivers at once.
    const auto notify = qScopeGuard([this] { _notify_tracker_model(); });
    // Applied before the trackers are read, so it takes effect even when the tracker part of the
    // message turns out malformed.
    _set_remote_enabled(canvas::remote_enabled_of(msg));

    // Taken before the list is replaced: the index is looked up in _trackers, and
    // selection_after_state needs the place and count from the old list to set against the new
    // one.
    const QString previous_name = selectedTrackerName();
    const int previous_index = selectedTrackerIndex();
    const std::size_t previous_count = _trackers.size();
    canvas::StateReading reading;
    try {
        reading = canvas::read_trackers(msg, _trackers, _operator_name(), _free_move_tracker);
    } catch (const std::exception &) {
        // A fault of this program, not of the peer: the crash report, without ending the run.
        sv::log_unhandled_exception(std::current_exception());
        return;
    }
    if (!reading.trackers) {
        // The update stops where the message could not be read; what came before it stays.
        // A peer's fault, not ours: a warning on this logger, never the crash report. Each
        // cause is a kind of its own.
        logger()->log(reading.cause, spdlog::level::warn,
                      "Malformed server_state, trackers not updated: {}", reading.malformed);
        return;
    }

    _trackers = std::move(*reading.trackers);
    // The rows are only marked here. In a run of states they are rebuilt once at the end, unless a
    // selection change brings them up to date earlier.
    _tracker_rows_due = true;
    _refresh_visible_trackers();
    // The select_tracker of a followed or dropped tracker goes out only while connected.
    _apply_selection_change(
        canvas::selection_after_state(previous_name, previous_index, previous_count, _trackers),
        _session->is_connected());
    _tracker_model_notice_due = true;
}

// Sends the held-back notifications once no further state follows. With three states delivered at
// once, the first two store their trackers and leave the notice due, and the third sends it. If
// the third is malformed, its scope guard still gets here and announces what the first two
// changed.
void ClientCanvasBridge::_notify_tracker_model() {
    if (!_tracker_model_notice_due || _session->server_state_follows())
        return;
    _tracker_model_notice_due = false;
    _update_tracker_rows();
    emit trackersChanged();
    emit trackerOptionsChanged();
    emit selectedTrackerIndexChanged();
    emit trackersInteractiveChanged();
}

// The names never fill the list; they only decide whether it is emptied. The rows are marked due
// first, so they go together with the selection, or in _update_tracker_rows when nothing was
// selected. The server is not told of the dropped selection.
void ClientCanvasBridge::_on_trackers_received(const QStringList &trackers) {
    if (!canvas::tracker_list_empties_model(trackers, _trackers))
        return;
    _trackers.clear();
    _tracker_rows_due = true;
    _refresh_visible_trackers();
    _set_selected_tracker(QString());
    _update_tracker_rows();
    emit trackersChanged();
    emit trackerOptionsChanged();
    emit selectedTrackerIndexChanged();
    emit trackersInteractiveChanged();
}

void ClientCanvasBridge::_update_tracker_rows() {
    if (!_tracker_rows_due)
        return;
    _tracker_rows_due = false;
    // The selected name goes in with the rows, so the selection stays on its tracker even when
    // that tracker's row number changes.
    _tracker_options_model->set_items(rows_of(_trackers), selectedTrackerName());
}

void ClientCanvasBridge::_on_session_error(const QString &msg, const QString &code) {
    _apply_selection_change(canvas::selection_after_error(msg, code), false);
}

// --- Pointer interaction ----------------------------------------------------------------------

void ClientCanvasBridge::setViewportSize(double width, double height) {
    // A NaN fails the comparison as well, so both sizes are at least 1 whatever the page reports.
    _viewport_width = width > 1.0 ? width : 1.0;
    _viewport_height = height > 1.0 ? height : 1.0;
}

void ClientCanvasBridge::setTrackerHover(const QString &name) {
    _active_tracker = name;
}

// Measures in viewport units rather than normalized ones, so the hit area is a circle on a
// viewport that is not square. On 800 by 400, an offset of 0.01 on both axes is 8 and 4 units, and
// 64 + 16 = 80 is compared with the squared limit, which saves a square root. Only the selected
// tracker can be hit.
QString ClientCanvasBridge::hitTrackerAt(double nx, double ny) {
    const TrackerRecord *record = _tracker_by_name(selectedTrackerName());
    if (record == nullptr || !record->visible)
        return QString();
    const double dx = (record->nx - _clamp(nx)) * _viewport_width;
    const double dy = (record->ny - _clamp(ny)) * _viewport_height;
    return dx * dx + dy * dy <= kHitDistanceSquared ? selectedTrackerName() : QString();
}

void ClientCanvasBridge::startTrackerDrag(const QString &name) {
    _operator_acts();
    // trackersInteractive is false without a selection, so an empty name cannot start a drag.
    if (name != selectedTrackerName() || !trackersInteractive())
        return;
    _drag_tracker = selectedTrackerName();
    _active_tracker = selectedTrackerName();
    // A part of a notch left from earlier scrolling must not count towards the first notch turned
    // during this drag.
    _drag_wheel_accum = 0;
    _pixel_wheel_accum = 0.0;
    _drag_wheel_tracker.clear();
}

void ClientCanvasBridge::updateTrackerDrag(const QString &name, double nx, double ny) {
    // A selection change in the middle of a drag clears _drag_tracker, so the rest of that pointer
    // gesture is dropped here.
    if (_drag_tracker.isEmpty() || name != _drag_tracker)
        return;
    const double cx = _clamp(nx);
    const double cy = _clamp(ny);
    // The record moves first, the server hears it next, and only then is the page told, so
    // the redraw never holds the message up. A send that fails disconnects inside the call;
    // the page is then told of the emptied model instead, which changes nothing more.
    const bool moved = _move_tracker_record(_drag_tracker, cx, cy);
    // The call names no tracker. Position and tracker agree because startTrackerDrag accepts only
    // the selected tracker and a change of selection ends the drag.
    _session->send_tracker_move(cx, cy);
    if (moved)
        _tracker_record_changed();
}

void ClientCanvasBridge::endTrackerDrag() {
    _drag_tracker.clear();
}

void ClientCanvasBridge::_apply_tracker_pos(const QString &name, double nx, double ny) {
    if (_move_tracker_record(name, nx, ny))
        _tracker_record_changed();
}

bool ClientCanvasBridge::_move_tracker_record(const QString &name, double nx, double ny) {
    TrackerRecord *record = _tracker_by_name(name);
    if (record == nullptr)
        return false;
    record->nx = nx;
    record->ny = ny;
    // Keeps the position that tickFreeMove repeats in step with the record; otherwise the next
    // tick would send the tracker back to where it was before this move.
    if (name == _free_move_tracker)
        _free_move_pos = {nx, ny};
    return true;
}

void ClientCanvasBridge::_tracker_record_changed() {
    _refresh_visible_trackers();
    emit trackersChanged();
}

// Turns wheel movement into whole notches and keeps the rest for the next event, so slow scrolling
// adds up instead of being lost. A pixel delta is used when there is one, the angle otherwise, and
// each has its own remainder because their units differ.
void ClientCanvasBridge::adjustTrackerRise(const QString &name, double angle_delta_y,
                                           double pixel_delta_y) {
    _operator_acts();
    if (name != selectedTrackerName() || !trackersInteractive())
        return;
    // Wheel deltas are whole numbers of modest size; anything else is not a wheel event.
    if (!std::isfinite(angle_delta_y) || !std::isfinite(pixel_delta_y))
        return;
    // The remainders belong to one tracker: half a notch scrolled over one must not move the next
    // one.
    if (name != _drag_wheel_tracker) {
        _drag_wheel_accum = 0;
        _pixel_wheel_accum = 0.0;
        _drag_wheel_tracker = name;
    }
    // Qt's wheel deltas are whole numbers of modest size. Beyond what a step can hold, an event
    // turns as many notches as it can and leaves no remainder, so nothing overflows.
    const qint64 max_notches = std::numeric_limits<qint64>::max() / _rise_sensitivity;
    qint64 notches = 0;
    if (pixel_delta_y != 0.0) {
        const double sum = _pixel_wheel_accum + pixel_delta_y;
        const double whole = std::trunc(sum / kScrollPixelsPerNotch);
        if (std::fabs(sum) < kExactWhole) {
            // If a notch were 40 pixels, a remainder of 30 and an event of 25 would give 55: one
            // notch, with 15 kept. Scrolling the other way mirrors this, since trunc cuts toward
            // zero: -55 gives -1 and keeps -15.
            _pixel_wheel_accum = sum - whole * kScrollPixelsPerNotch;
            notches = static_cast<qint64>(whole);
        } else {
            _pixel_wheel_accum = 0.0;
            notches = whole > 0 ? max_notches : -max_notches;
        }
    } else {
        const double sum = static_cast<double>(_drag_wheel_accum) + std::trunc(angle_delta_y);
        if (std::fabs(sum) < kExactWhole) {
            // The check above keeps the sum within what qint64 can hold; converting a double
            // outside that range is undefined. If a notch were 120 units, a remainder of 90 and an
            // event of 60 would give 150: one notch, with 30 kept.
            const auto units = static_cast<qint64>(sum);
            notches = units / kWheelUnitsPerNotch; // cut toward zero, remainder signed
            _drag_wheel_accum = units % kWheelUnitsPerNotch;
        } else {
            _drag_wheel_accum = 0;
            notches = sum > 0 ? max_notches : -max_notches;
        }
    }
    // The event's movement is already stored in the remainder, so nothing is lost by sending
    // nothing.
    if (notches == 0)
        return;
    const qint64 step = notches * _rise_sensitivity;
    TrackerRecord *record = _tracker_by_name(name);
    if (record == nullptr)
        return;
    record->rise = canvas::add_rise(record->rise, step);
    _refresh_visible_trackers();
    emit trackersChanged();
    // Sends the change, not the new rise, and comes last because a failing send can empty the list
    // that record points into.
    _session->send_tracker_rise(step);
}

void ClientCanvasBridge::resetTrackerRise(const QString &name) {
    _operator_acts();
    if (name != selectedTrackerName())
        return;
    _reset_tracker_rise(name);
}

void ClientCanvasBridge::resetActiveTrackerRise() {
    _operator_acts();
    const QString target = canvas::rise_reset_target(_free_move_tracker, _drag_tracker,
                                                     _active_tracker, selectedTrackerName());
    if (!target.isEmpty())
        _reset_tracker_rise(target);
}

void ClientCanvasBridge::_reset_tracker_rise(const QString &name) {
    TrackerRecord *record = _tracker_by_name(name);
    if (record == nullptr)
        return;
    // Copied before it is zeroed, because the session is sent a step worked out from the old rise
    // rather than an absolute value. A rise that is already 0 sends nothing.
    const qint64 current = record->rise;
    if (current == 0)
        return;
    record->rise = 0;
    _refresh_visible_trackers();
    emit trackersChanged();
    _session->send_tracker_rise(canvas::reset_step(current));
}

void ClientCanvasBridge::toggleFreeMove(const QString &name) {
    _operator_acts();
    if (name != selectedTrackerName() || !trackersInteractive())
        return;
    // While free move is on, a toggle only ends it; starting it again takes another call.
    if (!_free_move_tracker.isEmpty()) {
        _exit_free_move();
        return;
    }
    TrackerRecord *record = _tracker_by_name(name);
    if (record == nullptr)
        return;
    _free_move_tracker = name;
    // Starts from the tracker's present place, so ticks that come before any pointer movement
    // repeat that place and not the one left from an earlier free move.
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

// Sends the latest position on every call, moved or not. updateFreeMovePosition changes only local
// state, so the rate of these calls, not that of pointer events, sets how many messages go out.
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
    // Stored here as well because _move_tracker_record returns before storing it when the tracker
    // has no record.
    _free_move_pos = {cx, cy};
    _apply_tracker_pos(_free_move_tracker, cx, cy);
}

// --- Video relay ------------------------------------------------------------------------------

void ClientCanvasBridge::_start_video_relay() {
    // Only a failed bind changes the status; any other result leaves the text set before the call.
    if (_video_relay->start() == CanvasVideoRelay::Start::BindFailed)
        _set_status(QStringLiteral("Video relay bind failed."));
}

void ClientCanvasBridge::_stop_video_relay() {
    _video_relay->stop();
}

void ClientCanvasBridge::_on_video_frame_available(const QImage &frame) {
    _video_relay->take_frame(frame);
}

// Runs for each taken frame, but _set_status returns early on an unchanged text, so a steady
// stream emits statusChanged once. If a message shown at 10 s had a hold of 4 s, a frame at 12 s
// would leave it and one at 14 s would replace it.
void ClientCanvasBridge::_on_video_frame_taken() {
    // A frame ends the waiting and the states of a lost connection; a tracker message stays
    // readable for its hold.
    if (!_message_hold_until || clock_now(_clock) >= *_message_hold_until)
        _set_status(QStringLiteral("Connected."));
}

void ClientCanvasBridge::registerVideoSurface(const QVariant &item) {
    _video_relay->register_surface(item);
}

void ClientCanvasBridge::unregisterVideoSurface() {
    _video_relay->unregister_surface();
}

} // namespace sv::ui
