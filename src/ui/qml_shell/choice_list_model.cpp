/*
 * Serves a list of items to views as ready-made label rows and tracks one selected row. Display
 * texts are made once, when an item arrives, and data only reads them. A new list is compared with
 * the rows by key: matching ends stay, the middle is rewritten in place, and the rest is removed
 * or inserted, so views are told of small changes and never of a reset. The selection is held as a
 * row and as a key, since a key can outlive its row; each has its own signal, sent once the rows
 * are final.
 */
#include "choice_list_model.h"

#include "core/display_text.h"

#include <algorithm>

namespace sv::ui {

namespace {

constexpr QChar kEllipsis(0x2026);

// The shown form of one text of a label; `cut` is set when its length had to be cut. A cut
// form ends with the ellipsis at the bound (a unit short of it where a surrogate pair would
// have been split).
QString shown_part(const QString &text, bool &cut) {
    QString shown = display_text(text, kMaxShownName);
    // All three tests are needed: a short name may end with an ellipsis of its own, and a name of
    // full length may do so and still be shown unchanged. `cut` is set but never cleared, so one
    // flag can gather the result of several parts.
    if (shown.size() >= kMaxShownName - 1 && shown.endsWith(kEllipsis) && shown != text)
        cut = true;
    return shown;
}

} // namespace

ChoiceListModel::ChoiceListModel(QObject *parent)
    : QAbstractListModel(parent) {}

int ChoiceListModel::rowCount(const QModelIndex &parent) const {
    // The list is flat, so a valid parent, which is one of the rows, has no children.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant ChoiceListModel::data(const QModelIndex &index, int role) const {
    // This turns away indexes that are invalid, out of range or from another model, which the
    // subscript below relies on.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = _rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case LabelRole:
        return row.label;
    case LockOwnerRole:
        return row.lock_owner;
    case SelectedRole:
        // Worked out from _selected_row rather than stored in the row, so whoever moves the
        // selection must announce SelectedRole; _replace does not report it.
        return index.row() == _selected_row;
    case CutRole:
        return row.cut;
    case TitleRole:
        return row.title;
    case DetailRole:
        return row.detail;
    case SameNameRole:
        return row.item.same_name;
    default:
        return {};
    }
}

QHash<int, QByteArray> ChoiceListModel::roleNames() const {
    return {{LabelRole, "label"},      {LockOwnerRole, "lockOwner"}, {SelectedRole, "selected"},
            {CutRole, "cut"},          {TitleRole, "title"},         {DetailRole, "detail"},
            {SameNameRole, "sameName"}};
}

// Name "Hall", place "stage", port 7000 and owner "desk" give title "Hall", detail "stage:7000"
// and label "Hall (stage:7000) - locked by desk". Without a place, title and detail stay empty and
// the port is not shown.
ChoiceListModel::Row ChoiceListModel::_build(const Item &item) {
    Row row;
    row.item = item;
    row.label = shown_part(item.name, row.cut);
    if (!item.place.isEmpty()) {
        // Plain concatenation: a name may itself hold "%1".
        row.title = row.label;
        row.detail = shown_part(item.place, row.cut);
        // The port is added after the place has been cut to its bound, so a long place cannot push
        // it out. A negative port means none; 0 is shown.
        if (item.port >= 0)
            row.detail += QLatin1Char(':') + QString::number(item.port);
        row.label += QStringLiteral(" (") + row.detail + QLatin1Char(')');
    }
    if (!item.lock_owner.isEmpty()) {
        const QString owner = shown_part(item.lock_owner, row.cut);
        row.label += QStringLiteral(" - locked by ") + owner;
        // An owner made of format characters only still marks the item as held.
        row.lock_owner = owner.isEmpty() ? QString(QChar(u'\uFFFD')) : owner;
    }
    return row;
}

// Stores the new row and returns the roles whose values differ. The list may be empty although the
// item changed, for instance when only its key did; the row is stored all the same.
QList<int> ChoiceListModel::_replace(int at, Row row) {
    Row &current = _rows[static_cast<std::size_t>(at)];
    QList<int> roles;
    if (current.label != row.label)
        roles << LabelRole;
    if (current.lock_owner != row.lock_owner)
        roles << LockOwnerRole;
    if (current.cut != row.cut)
        roles << CutRole;
    if (current.title != row.title)
        roles << TitleRole;
    if (current.detail != row.detail)
        roles << DetailRole;
    if (current.item.same_name != row.item.same_name)
        roles << SameNameRole;
    current = std::move(row);
    return roles;
}

void ChoiceListModel::_emit_changed(int first, int last, const QList<int> &roles) {
    if (first > last || roles.isEmpty())
        return;
    QList<int> changed = roles;
    // data answers DisplayRole with the label too, so a view reading that role must hear of a
    // label change.
    if (changed.contains(LabelRole))
        changed << Qt::DisplayRole;
    emit dataChanged(index(first), index(last), changed);
}

void ChoiceListModel::_remove_rows(int first, int last) {
    beginRemoveRows(QModelIndex(), first, last);
    _rows.erase(_rows.begin() + first, _rows.begin() + last + 1);
    // Removing rows 2 to 4 moves a selection on row 6 to row 3, and one on row 3 to -1. This is
    // done before endRemoveRows, because views may read the model as soon as it signals. Telling
    // of the moved selection is left to the callers of _update_rows.
    if (_selected_row > last)
        _selected_row -= last - first + 1;
    else if (_selected_row >= first)
        _selected_row = -1;
    endRemoveRows();
}

void ChoiceListModel::_insert_rows(int first, int last, const std::vector<Item> &items) {
    std::vector<Row> added;
    added.reserve(static_cast<std::size_t>(last - first + 1));
    for (int i = first; i <= last; ++i)
        added.push_back(_build(items[static_cast<std::size_t>(i)]));
    beginInsertRows(QModelIndex(), first, last);
    _rows.insert(_rows.begin() + first, std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
    // A selection on the insertion point moves down with its item: inserting rows 2 and 3 moves a
    // selection on row 2 to row 4.
    if (_selected_row >= first)
        _selected_row += last - first + 1;
    endInsertRows();
}

// Example: keys A, B, C, D become A, X, D. Prefix and suffix are 1 each, leaving an old middle of
// two rows and a new one of one; row 1 is rewritten from B to X, and row 2 is removed. `followed`,
// when given, receives the new key of a selected row that is rewritten.
void ChoiceListModel::_update_rows(const std::vector<Item> &items, QString *followed) {
    const int old_count = static_cast<int>(_rows.size());
    const int new_count = static_cast<int>(items.size());

    // Rows that keep their item at both ends; between them, the part that differs.
    int prefix = 0;
    while (prefix < old_count && prefix < new_count &&
           _rows[static_cast<std::size_t>(prefix)].item.key ==
               items[static_cast<std::size_t>(prefix)].key)
        ++prefix;
    int suffix = 0;
    // The prefix is taken off both counts so that no row is matched from both ends: A, A becoming
    // A has prefix 1 and suffix 0, and row 1 is removed.
    while (suffix < old_count - prefix && suffix < new_count - prefix &&
           _rows[static_cast<std::size_t>(old_count - 1 - suffix)].item.key ==
               items[static_cast<std::size_t>(new_count - 1 - suffix)].key)
        ++suffix;
    const int old_middle = old_count - prefix - suffix;
    const int new_middle = new_count - prefix - suffix;
    const int in_place = std::min(old_middle, new_middle);

    // Rows changed in place, told as runs of neighbouring rows.
    int run_first = -1;
    int run_last = -1;
    QList<int> run_roles;
    const auto flush = [&] {
        _emit_changed(run_first, run_last, run_roles);
        run_first = run_last = -1;
        run_roles.clear();
    };
    const auto update = [&](int at, const Item &item) {
        if (_rows[static_cast<std::size_t>(at)].item == item)
            return;
        // A row renamed in place is still the row the selection is on: should the owner keep
        // the selection there, it has not gone to another item.
        if (at == _selected_row && followed != nullptr)
            *followed = item.key;
        const QList<int> roles = _replace(at, _build(item));
        if (roles.isEmpty())
            return;
        // A row that does not follow the last changed one ends the run. The run carries the roles
        // of all its rows together, so a row may be announced with a role that did not change for
        // it, which costs only a fresh read.
        if (run_last != at - 1)
            flush();
        if (run_first < 0)
            run_first = at;
        run_last = at;
        for (int role : roles) {
            if (!run_roles.contains(role))
                run_roles << role;
        }
    };

    // Prefix rows match by key only, so their other fields are still compared and updated here.
    for (int i = 0; i < prefix + in_place; ++i)
        update(i, items[static_cast<std::size_t>(i)]);
    flush();

    if (old_middle > in_place)
        _remove_rows(prefix + in_place, prefix + old_middle - 1);
    else if (new_middle > in_place)
        _insert_rows(prefix + in_place, prefix + new_middle - 1, items);

    // The suffix rows wait until the removal or insertion is done, because only then do their
    // indexes agree with those of the new list.
    for (int i = new_count - suffix; i < new_count; ++i)
        update(i, items[static_cast<std::size_t>(i)]);
    flush();

    if (old_count != new_count)
        emit countChanged();
}

void ChoiceListModel::set_items(const std::vector<Item> &items) {
    const int selected_before = _selected_row;
    // _selected_key itself is handed over, so a rename in place rewrites it without a
    // selectedItemChanged.
    _update_rows(items, _has_selected_key ? &_selected_key : nullptr);
    if (_selected_row != selected_before)
        emit selectedRowChanged();
}

void ChoiceListModel::set_items(const std::vector<Item> &items, const QString &selected_key) {
    const int row_before = _selected_row;
    const bool had_key = _has_selected_key;
    // The key of the item the selection was on, carried through a rename in place: a selection
    // kept on that row has not gone to another item.
    QString followed = _selected_key;
    _has_selected_key = !selected_key.isEmpty();
    _selected_key = _has_selected_key ? selected_key : QString();
    // `followed` is a copy because _selected_key already holds the new choice. If the selected
    // item "a" is renamed to "b" in place and "b" is the key asked for, `followed` becomes "b" as
    // well and selectedItemChanged stays silent.
    _update_rows(items, had_key ? &followed : nullptr);
    _select_row_of(_selected_key);
    _selection_changed(row_before, had_key, followed);
}

void ChoiceListModel::select_key(const QString &key) {
    const int row_before = _selected_row;
    const bool had_key = _has_selected_key;
    const QString key_before = _selected_key;
    _has_selected_key = !key.isEmpty();
    _selected_key = _has_selected_key ? key : QString();
    // A key that no row has is still kept, with the selected row at -1.
    _select_row_of(_selected_key);
    _selection_changed(row_before, had_key, key_before);
}

void ChoiceListModel::_select_row_of(const QString &key) {
    int row = -1;
    if (_has_selected_key) {
        const auto found = std::find_if(_rows.begin(), _rows.end(),
                                        [&key](const Row &r) { return r.item.key == key; });
        if (found != _rows.end())
            row = static_cast<int>(found - _rows.begin());
    }
    _move_selected_row(row);
}

bool ChoiceListModel::_move_selected_row(int row) {
    if (row == _selected_row)
        return false;
    const int before = _selected_row;
    // Assigned before the signals, since data compares against _selected_row when views read the
    // old and the new row again.
    _selected_row = row;
    if (before >= 0)
        emit dataChanged(index(before), index(before), {SelectedRole});
    if (row >= 0)
        emit dataChanged(index(row), index(row), {SelectedRole});
    return true;
}

// Row and key are judged apart: a reordered list can move the row under the same key, and a change
// between two keys without rows alters the key alone.
void ChoiceListModel::_selection_changed(int row_before, bool had_key, const QString &key_before) {
    if (_selected_row != row_before)
        emit selectedRowChanged();
    if (had_key != _has_selected_key || key_before != _selected_key)
        emit selectedItemChanged();
}

void ChoiceListModel::set_selected_row(int row) {
    if (row < 0 || row >= static_cast<int>(_rows.size()))
        row = -1;
    if (_move_selected_row(row))
        emit selectedRowChanged();
    const bool has_key = row >= 0;
    const QString key = has_key ? _rows[static_cast<std::size_t>(row)].item.key : QString();
    // The key is compared even when the row did not move: clearing a held key that has no row
    // leaves the row at -1 but still changes the selected item.
    if (has_key == _has_selected_key && key == _selected_key)
        return;
    _has_selected_key = has_key;
    _selected_key = key;
    emit selectedItemChanged();
}

int ChoiceListModel::findRow(const QString &prefix, int from) const {
    const int count = static_cast<int>(_rows.size());
    if (prefix.isEmpty() || count == 0)
        return -1;
    if (from < 0 || from >= count)
        from = 0;
    // Starts at `from` itself and wraps once round: with 5 rows and `from` 3 the order is 3, 4, 0,
    // 1, 2. To step past a match, the caller passes the row after it; one past the end starts
    // again at 0.
    for (int step = 0; step < count; ++step) {
        const int at = (from + step) % count;
        if (_rows[static_cast<std::size_t>(at)].label.startsWith(prefix, Qt::CaseInsensitive))
            return at;
    }
    return -1;
}

QStringList ChoiceListModel::labels() const {
    QStringList out;
    out.reserve(static_cast<qsizetype>(_rows.size()));
    for (const Row &row : _rows)
        out.append(row.label);
    return out;
}

// Has one entry for each row, in the order of labels(), with an empty string for an item nobody
// holds.
QStringList ChoiceListModel::lock_owners() const {
    QStringList out;
    out.reserve(static_cast<qsizetype>(_rows.size()));
    for (const Row &row : _rows)
        out.append(row.lock_owner);
    return out;
}

} // namespace sv::ui
