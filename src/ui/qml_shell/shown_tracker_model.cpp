/*
 * Feeds tracker records to QML as a flat list, keeping rows alive while names and their order stay
 * the same. show() splits the updates: pure position changes are parked in _pending and applied by
 * one queued flush(), everything else is applied at once. Both paths end in _apply, which either
 * signals the changed roles row by row or replaces all rows.
 */
#include "shown_tracker_model.h"

#include "core/display_text.h"

#include <QMetaObject>

namespace sv::ui {

namespace {

// Rows are matched by name and position in the list, so the same trackers in another order count
// as different rows.
bool same_rows(const canvas::TrackerList &a, const canvas::TrackerList &b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name)
            return false;
    }
    return true;
}

// The two lists differ in nothing but positions.
bool only_moved(const canvas::TrackerList &before, const canvas::TrackerList &after) {
    if (!same_rows(before, after))
        return false;
    for (std::size_t i = 0; i < before.size(); ++i) {
        // Copying the new position into the old record and comparing the whole lets a difference
        // in any other compared field rule out a mere move.
        canvas::TrackerRecord moved = before[i];
        moved.nx = after[i].nx;
        moved.ny = after[i].ny;
        if (!(moved == after[i]))
            return false;
    }
    return true;
}

} // namespace

ShownTrackerModel::ShownTrackerModel(QObject *parent)
    : QAbstractListModel(parent) {}

int ShownTrackerModel::rowCount(const QModelIndex &parent) const {
    // A valid parent is a row, and rows of a flat list have no children.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant ShownTrackerModel::data(const QModelIndex &index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const canvas::TrackerRecord &record = _rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case NameRole:
        return record.name;
    case LabelRole:
        return display_text(record.name, kMaxShownName);
    case NxRole:
        return record.nx;
    case NyRole:
        return record.ny;
    case ColorRole:
        return record.color();
    case RiseRole:
        return record.rise;
    case VisibleRole:
        return record.visible;
    case FreeMoveRole:
        return record.free_move;
    case RiseTextRole:
        return QString::number(record.rise);
    default:
        return {};
    }
}

QHash<int, QByteArray> ShownTrackerModel::roleNames() const {
    // QML sees some roles under other names: the colour as "tint" and the visibility as "shown".
    return {{NameRole, "name"},     {LabelRole, "label"},       {NxRole, "nx"},
            {NyRole, "ny"},         {ColorRole, "tint"},        {RiseRole, "rise"},
            {VisibleRole, "shown"}, {FreeMoveRole, "freeMove"}, {RiseTextRole, "riseText"}};
}

void ShownTrackerModel::show(const canvas::TrackerList &records) {
    if (only_moved(latest(), records)) {
        if (records == latest())
            return;
        // A later move overwrites the parked one, so five moves before the event loop runs end in
        // one flush with the last positions.
        _pending = records;
        _has_pending = true;
        if (!_flush_posted) {
            _flush_posted = true;
            QMetaObject::invokeMethod(this, &ShownTrackerModel::flush, Qt::QueuedConnection);
        }
        return;
    }
    // The new records supersede any parked move; a flush still queued then finds nothing pending
    // and returns.
    _has_pending = false;
    _pending.clear();
    _apply(records);
}

void ShownTrackerModel::flush() {
    // Cleared before applying, so that a show() called from a handler of the model's signals can
    // queue a flush of its own.
    _flush_posted = false;
    if (!_has_pending)
        return;
    _has_pending = false;
    const canvas::TrackerList records = std::move(_pending);
    _pending.clear();
    _apply(records);
}

void ShownTrackerModel::_apply(const canvas::TrackerList &records) {
    if (same_rows(_rows, records)) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            // Compared before the row is overwritten, and signalled after, so that views reading
            // data() in response get the new values.
            const QList<int> roles = _changed_roles(_rows[i], records[i]);
            _rows[i] = records[i];
            if (!roles.isEmpty()) {
                const QModelIndex at = index(static_cast<int>(i));
                emit dataChanged(at, at, roles);
            }
        }
        return;
    }
    // Another tracker: its marker is made anew.
    if (!_rows.empty()) {
        // Row ranges include their last row, hence the minus one; the emptiness checks keep an
        // empty list from giving the range 0 to -1.
        beginRemoveRows(QModelIndex(), 0, static_cast<int>(_rows.size()) - 1);
        _rows.clear();
        endRemoveRows();
    }
    if (!records.empty()) {
        beginInsertRows(QModelIndex(), 0, static_cast<int>(records.size()) - 1);
        _rows = records;
        endInsertRows();
    }
}

QList<int> ShownTrackerModel::_changed_roles(const canvas::TrackerRecord &before,
                                             const canvas::TrackerRecord &after) {
    // Names need no check, as _apply calls this only for rows whose names match.
    QList<int> roles;
    if (before.nx != after.nx)
        roles << NxRole;
    if (before.ny != after.ny)
        roles << NyRole;
    if (before.r != after.r || before.g != after.g || before.b != after.b)
        roles << ColorRole;
    // The text role is derived from the same number, so both must be signalled together.
    if (before.rise != after.rise)
        roles << RiseRole << RiseTextRole;
    if (before.visible != after.visible)
        roles << VisibleRole;
    if (before.free_move != after.free_move)
        roles << FreeMoveRole;
    return roles;
}

} // namespace sv::ui
