#pragma once
// The canvas page's tracker model as plain values: tracker records read from a server state,
// and the rules that decide the operator's selection after a new state, a pick from the list or
// a tracker error. No Qt object, no signal, no I/O: the canvas bridge holds the state, asks
// these functions what follows, and does the emitting and sending itself. Safe on any thread.

#include "remote/server_state.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <spdlog/common.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sv::ui::canvas {

// One tracker of the latest server state, with the local changes made since.
struct TrackerRecord {
    QString name;
    QString label;
    double nx = 0.5;
    double ny = 0.5;
    int r = 34;
    int g = 211;
    int b = 238;
    // No range of its own: whatever the server holds, read whole up to the 64-bit bounds.
    qint64 rise = 0;
    bool visible = true;
    bool free_move = false;
    QString lock_owner;
    bool locked_by_me = false;
    int index = 0;

    // "#rrggbb", lower-case hexadecimal.
    QString color() const;
    // Another operator holds the tracker.
    bool locked_by_other() const { return !lock_owner.isEmpty() && !locked_by_me; }
    // The map QML reads: name, label, nx, ny, color, rgb, rise, visible, free_move,
    // lock_owner, locked_by_me, index.
    QVariantMap to_variant() const;

    bool operator==(const TrackerRecord &) const = default;
};

using TrackerList = std::vector<TrackerRecord>;

// A value in 0..1 (NaN gives 1.0), and the same for a value from the server (one that cannot be
// read as a number gives 0.0): the rule of the state message's positions.
using remote::clamp_unit;

// A rise after a step, and the step that takes a rise back to 0: at the 64-bit bounds they
// stop there rather than wrap.
qint64 add_rise(qint64 rise, qint64 step);
qint64 reset_step(qint64 rise);

// The first record named `name` exactly, or null.
const TrackerRecord *find_tracker(const TrackerList &trackers, const QString &name);
TrackerRecord *find_tracker(TrackerList &trackers, const QString &name);
// The position of that record, -1 when there is none.
int index_of(const TrackerList &trackers, const QString &name);

// --- Reading a server state -------------------------------------------------------------------

// The state's "remote_enabled": true when missing, else its truth.
using remote::remote_enabled_of;

// The records a server state describes, or why it could not be read (the update then stops
// and the previous records stay). The session folds states that wait for the canvas by the same
// rules (remote::fold_server_states), so the records and the selection come out as if each state
// had been applied.
struct StateReading {
    std::optional<TrackerList> trackers;
    std::string malformed; // set exactly when `trackers` is empty
    // Where the reading found the fault. A log line telling it is of that kind, so a flood of
    // one fault (a name at a time) cannot keep another out of the log.
    spdlog::source_loc cause;
};

// One record per named tracker of `msg`, in the server's order, read by the state message's rules
// (remote::read_state_trackers). A field the state leaves out for a tracker keeps its value from
// the first of `previous` of that name (the last one where the name repeats), else the default.
// `own_name` is the operator's trimmed name (a lock held under it is the operator's own); the
// record named `free_move_tracker` is marked in free move.
StateReading read_trackers(const QVariantMap &msg, const TrackerList &previous,
                           const QString &own_name, const QString &free_move_tracker);

// --- What the page shows ----------------------------------------------------------------------

// Each record's label as the list shows it: both names bounded, so a long name leaves the lock
// readable.
QStringList shown_labels(const TrackerList &trackers);

// --- Selection rules --------------------------------------------------------------------------

// What becomes of the selection. The bridge applies it in this order: the selection (`kind`),
// the end of free move, the status message, then the select_tracker message.
struct SelectionChange {
    enum class Kind {
        Keep,   // the selection stays
        Select, // `name` becomes the selection
        Clear,  // nothing is selected
    };
    Kind kind = Kind::Keep;
    QString name;               // for Select
    bool end_free_move = false; // free move ends, whichever tracker it was on
    QString status;             // a tracker message for the status line; empty for none
    bool tell_server = false;   // select_tracker with `name` (empty when cleared) follows

    bool operator==(const SelectionChange &) const = default;
};

// After a new state: `previous_name`, `previous_index` and `previous_count` describe the
// selection and the model before it, `trackers` is the model built from it. A selected
// tracker that is gone is followed to the record now at its place when the count stayed and
// nobody else holds that one, else dropped (the server hears either, while connected); one
// that another operator now holds is dropped quietly.
SelectionChange selection_after_state(const QString &previous_name, int previous_index,
                                      std::size_t previous_count, const TrackerList &trackers);

// The operator picks entry `index` of the list: outside the list or a record without a name
// clears the selection, a tracker another operator holds is refused with the reason, any other
// is selected; the server hears every pick but a refused one.
SelectionChange selection_for_index(const TrackerList &trackers, int index);

// A server error: "tracker_locked" and "unknown_tracker" (exactly) drop the selection and end
// free move; the locked one shows the server's text when it is not blank.
SelectionChange selection_after_error(const QString &msg, const QString &code);

// A tracker list without names empties a model that holds records; any other list changes
// nothing (the records come from server states only).
bool tracker_list_empties_model(const QStringList &names, const TrackerList &trackers);

// The tracker a rise reset acts on: the first non-empty of the tracker in free move, the one
// dragged, the one under the pointer and the selected one; empty for none.
QString rise_reset_target(const QString &free_move, const QString &drag, const QString &active,
                          const QString &selected);

} // namespace sv::ui::canvas
