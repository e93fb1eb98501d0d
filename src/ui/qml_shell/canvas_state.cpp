/*
 * Turns a server state message into tracker records and answers, as plain values, what becomes of
 * the selection. read_trackers leaves parsing to the remote layer, then build_records merges the
 * result with the previous list, so that a field the message leaves out keeps its earlier value.
 * The selection functions only return a SelectionChange; nothing happens until the caller applies
 * it. No state is shared beyond the arguments, and lookups in a finished list go through one
 * linear scan that takes the first match.
 */
#include "canvas_state.h"

#include "core/display_text.h"
#include "core/logging.h"
#include "core/loose_values.h"
#include "core/utf8.h"
#include "remote/protocol.h"

#include <QHash>

#include <algorithm>
#include <limits>

namespace sv::ui::canvas {

namespace {

// The records of a state that could be read, built on those of the state before.
TrackerList build_records(const std::vector<remote::StateTracker> &read,
                          const TrackerList &previous, const QString &own_name,
                          const QString &free_move_tracker) {
    // The map holds pointers into `previous`, so that list must not change while the records are
    // built. insert overwrites, so of several records with one name the last stays.
    QHash<QString, const TrackerRecord *> previous_by_name;
    for (const TrackerRecord &record : previous)
        previous_by_name.insert(record.name, &record);

    TrackerList trackers;
    trackers.reserve(read.size());
    for (const remote::StateTracker &tracker : read) {
        const TrackerRecord *before = previous_by_name.value(tracker.name, nullptr);
        TrackerRecord record;
        record.name = tracker.name;
        if (tracker.position) {
            record.nx = tracker.position->nx;
            record.ny = tracker.position->ny;
        } else if (before != nullptr) {
            record.nx = before->nx;
            record.ny = before->ny;
        }
        // Three cases: a colour that was read is taken; one left out is carried over from the
        // record before; one given without a readable value (colour_given set, no colour) matches
        // neither branch and falls back to the default 34, 211, 238.
        if (tracker.colour) {
            record.r = tracker.colour->r;
            record.g = tracker.colour->g;
            record.b = tracker.colour->b;
        } else if (!tracker.colour_given && before != nullptr) {
            record.r = before->r;
            record.g = before->g;
            record.b = before->b;
        }
        record.lock_owner = tracker.lock_owner;
        // Without the empty test, an empty own_name would equal the empty owner of a free tracker
        // and mark it as the operator's own lock.
        record.locked_by_me = !record.lock_owner.isEmpty() && record.lock_owner == own_name;
        record.label = record.name;
        // locked_by_other reads lock_owner and locked_by_me, so both must be set before the label
        // is made.
        if (record.locked_by_other())
            record.label = record.name + QStringLiteral(" - locked by ") + record.lock_owner;
        if (tracker.rise)
            record.rise = *tracker.rise;
        else if (before != nullptr)
            record.rise = before->rise;
        // Visibility is not carried over from the record before: a new state shows the tracker
        // again.
        record.visible = true;
        record.free_move = record.name == free_move_tracker;
        record.index = tracker.index;
        trackers.push_back(std::move(record));
    }
    return trackers;
}

} // namespace

// --- Records ----------------------------------------------------------------------------------

QString TrackerRecord::color() const {
    // Each part is padded to two hexadecimal digits, so the default 34, 211, 238 gives "#22d3ee".
    // The width is a minimum only, so the form holds for values in 0..255.
    return QStringLiteral("#%1%2%3")
        .arg(r, 2, 16, QLatin1Char('0'))
        .arg(g, 2, 16, QLatin1Char('0'))
        .arg(b, 2, 16, QLatin1Char('0'));
}

QVariantMap TrackerRecord::to_variant() const {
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

qint64 add_rise(qint64 rise, qint64 step) {
    qint64 sum = 0;
    // The builtin reports an overflow instead of wrapping. A sum can only overflow in the
    // direction of the step, so the sign of the step picks the bound: the highest value plus 1
    // stays the highest.
    if (__builtin_add_overflow(rise, step, &sum))
        return step > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

qint64 reset_step(qint64 rise) {
    // The lowest 64-bit value has no positive counterpart, and negating it would overflow, so it
    // gives the highest value instead.
    return rise == std::numeric_limits<qint64>::min() ? std::numeric_limits<qint64>::max() : -rise;
}

const TrackerRecord *find_tracker(const TrackerList &trackers, const QString &name) {
    const auto it = std::find_if(trackers.cbegin(), trackers.cend(),
                                 [&](const TrackerRecord &record) { return record.name == name; });
    return it == trackers.cend() ? nullptr : &*it;
}

TrackerRecord *find_tracker(TrackerList &trackers, const QString &name) {
    // as_const selects the const overload; without it this function would call itself for ever.
    // Casting the const away is allowed because the list came in as non-const.
    return const_cast<TrackerRecord *>(find_tracker(std::as_const(trackers), name));
}

int index_of(const TrackerList &trackers, const QString &name) {
    const TrackerRecord *record = find_tracker(trackers, name);
    // The record lies inside the vector's contiguous storage, so its distance from the first
    // element is its index.
    return record == nullptr ? -1 : static_cast<int>(record - trackers.data());
}

// --- Reading a server state -------------------------------------------------------------------

StateReading read_trackers(const QVariantMap &msg, const TrackerList &previous,
                           const QString &own_name, const QString &free_move_tracker) {
    remote::StateTrackers read = remote::read_state_trackers(msg);
    StateReading reading;
    // `trackers` stays unset here, which is how the caller tells an unreadable message from a
    // state with no trackers.
    if (!read.trackers) {
        reading.malformed = std::move(read.malformed);
        reading.cause = read.cause;
        return reading;
    }
    reading.trackers = build_records(*read.trackers, previous, own_name, free_move_tracker);
    return reading;
}

// --- What the page shows ----------------------------------------------------------------------

QStringList shown_labels(const TrackerList &trackers) {
    QStringList labels;
    labels.reserve(static_cast<qsizetype>(trackers.size()));
    for (const TrackerRecord &record : trackers) {
        QString label = display_text(record.name, kMaxShownName);
        if (record.locked_by_other())
            label +=
                QStringLiteral(" - locked by ") + display_text(record.lock_owner, kMaxShownName);
        labels.append(label);
    }
    return labels;
}

// --- Selection rules --------------------------------------------------------------------------

SelectionChange selection_after_state(const QString &previous_name, int previous_index,
                                      std::size_t previous_count, const TrackerList &trackers) {
    using Kind = SelectionChange::Kind;
    if (previous_name.isEmpty())
        return {};
    // The name is tried before the index, so a selection survives trackers being reordered.
    if (const TrackerRecord *record = find_tracker(trackers, previous_name)) {
        if (!record->locked_by_other())
            return {};
        return {Kind::Clear, QString(), true,
                QStringLiteral("Tracker locked by ") + record->lock_owner + QStringLiteral("."),
                false};
    }
    // An equal count is taken as a rename. With A, B, C and B selected at index 1, a new A, X, C
    // selects X, while A, C clears the selection. The equal count also keeps the index in range,
    // provided previous_index was below previous_count.
    if (previous_index >= 0 && trackers.size() == previous_count) {
        const TrackerRecord &at = trackers[static_cast<std::size_t>(previous_index)];
        if (!at.locked_by_other())
            return {Kind::Select, at.name, false,
                    QStringLiteral("Tracker renamed to '") + at.name + QStringLiteral("'."), true};
    }
    return {Kind::Clear, QString(), false,
            QStringLiteral("Tracker '") + previous_name +
                QStringLiteral("' is no longer available."),
            true};
}

SelectionChange selection_for_index(const TrackerList &trackers, int index) {
    using Kind = SelectionChange::Kind;
    const SelectionChange clear{Kind::Clear, QString(), false, QString(), true};
    if (index < 0 || static_cast<std::size_t>(index) >= trackers.size())
        return clear;
    const TrackerRecord &record = trackers[static_cast<std::size_t>(index)];
    // A name made of whitespace only counts as no name, and a selected name is handed on trimmed.
    const QString name = sv::utf8::trim(record.name);
    if (name.isEmpty())
        return clear;
    // Keep leaves the earlier selection standing, so a refused pick costs the operator nothing but
    // the message.
    if (record.locked_by_other())
        return {Kind::Keep, QString(), false,
                QStringLiteral("Tracker locked by ") + record.lock_owner + QStringLiteral("."),
                false};
    return {Kind::Select, name, false, QString(), true};
}

SelectionChange selection_after_error(const QString &msg, const QString &code) {
    using Kind = SelectionChange::Kind;
    using remote::ErrorCode;
    if (code == QLatin1String(ErrorCode::UNKNOWN_TRACKER))
        return {Kind::Clear, QString(), true,
                QStringLiteral("Selected tracker is no longer available."), false};
    // Other error codes return the default change, which keeps the selection and says nothing.
    if (code != QLatin1String(ErrorCode::TRACKER_LOCKED))
        return {};
    // A blank server text trims to an empty status, which means no message is shown.
    return {Kind::Clear, QString(), true, sv::utf8::trim(msg), false};
}

bool tracker_list_empties_model(const QStringList &names, const TrackerList &trackers) {
    // An already empty model gives false, so repeated empty lists cause no further work.
    return names.isEmpty() && !trackers.empty();
}

QString rise_reset_target(const QString &free_move, const QString &drag, const QString &active,
                          const QString &selected) {
    // The order of this list is the order of precedence.
    for (const QString *candidate : {&free_move, &drag, &active, &selected}) {
        if (!candidate->isEmpty())
            return *candidate;
    }
    return QString();
}

} // namespace sv::ui::canvas
