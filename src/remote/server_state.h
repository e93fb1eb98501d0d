#pragma once
// What the server's state message says about its trackers, in the loose Qt form a receiver gets
// it in (server_state_received): the trackers in the server's order and, for each, the position,
// colour, rise and lock the state gives. A field the state leaves out for a tracker falls back
// to what the receiver had for it; a field that cannot be read stops the reading there. From
// that follows when two states that wait together may be taken as one (fold_server_states): the
// session's hand-over folds by it, and the canvas reads by the same rules. No Qt object, no I/O;
// safe on any thread.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <vector>

namespace sv::remote {

// A value in 0..1; NaN gives 1.0.
double clamp_unit(double value);
// The same for a value from the server: one that cannot be read as a number gives 0.0.
double clamp_unit(const QVariant &value);

// The state's "remote_enabled": true when missing, else its truth.
bool remote_enabled_of(const QVariantMap &msg);

// One named tracker of a state. Where the state gives no value the receiver keeps the one it had
// for a tracker of that name (its default for a new one), except where said otherwise.
struct StateTracker {
    struct Position {
        double nx = 0.5; // both in 0..1
        double ny = 0.5;
    };
    struct Colour {
        int r = 0; // each in 0..255
        int g = 0;
        int b = 0;
    };

    QString name;  // trimmed, never empty
    int index = 0; // its place among the state's "trackers", unnamed entries counted
    std::optional<Position> position;
    // Given (a true entry) but unreadable, the colour is the default one, not the earlier one.
    bool colour_given = false;
    std::optional<Colour> colour; // when given and readable
    // A false entry gives 0.
    std::optional<qint64> rise;
    // Who holds the tracker, empty for nobody; never kept from an earlier state.
    QString lock_owner;
};

// The trackers a state names, or why it could not be read (a receiver then takes nothing of
// them: the update stops).
struct StateTrackers {
    std::optional<std::vector<StateTracker>> trackers;
    std::string malformed; // set exactly when `trackers` is empty
    // Where the reading found the fault. A log line telling it is of that kind, so a flood of
    // one fault (a name at a time) cannot keep another out of the log.
    spdlog::source_loc cause;
};

StateTrackers read_state_trackers(const QVariantMap &msg);

// The state's per-tracker maps ("tracker_positions", ...) in the order a reading consults them:
// every field a tracker is read from, and so every field a fold must carry. Reading and folding
// both go by the one list behind it.
QStringList state_tracker_fields();

// Two states that wait together for their receivers, folded into `waiting`: taking the result
// alone leaves every tracker, and the remote switch, as taking `waiting` and then `newer` would.
// Only states that name the same trackers with the same locks fold (a rename, a tracker gone or
// a lock taken between them is a change a receiver acts on: the operator's selection follows
// it); a field that `newer` leaves out for a tracker keeps the entry `waiting` had, and a state
// that cannot be read changes only the remote switch. False leaves `waiting` as it was.
bool fold_server_states(QVariantMap &waiting, const QVariantMap &newer);

} // namespace sv::remote
