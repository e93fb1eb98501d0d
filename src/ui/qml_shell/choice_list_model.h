#pragma once
// The rows of a list the operator picks one item from (the servers heard on the LAN, the
// trackers of the server), as the page shows them: each row's label, its name and the place
// shown apart from it, the operator who holds its item when that is someone else, whether its
// name reads like another row's, whether it is the selected one, and whether its label was cut
// to a readable length. A row's texts are built only when what it is made of changes;
// an update with the same items touches no row, and a changed set changes only the rows that
// differ (inserted, removed or changed in place), so the view keeps its place, its keyboard
// row and an open tooltip. Lives on the GUI thread, owned by the bridge whose list it shows.

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <vector>

namespace sv::ui {

class ChoiceListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged FINAL)
    // The selected row, -1 for none.
    Q_PROPERTY(int selectedRow READ selected_row NOTIFY selectedRowChanged FINAL)

public:
    enum Role {
        LabelRole = Qt::UserRole + 1, // name, place and lock, each in its shown form
        LockOwnerRole,                // the other operator who holds the item; empty for none
        SelectedRole,
        CutRole,      // a text of the label was cut to its readable length
        TitleRole,    // a row with a place: its name alone, shown apart; empty otherwise
        DetailRole,   // "place:port" in its shown form; empty for an item without a place
        SameNameRole, // the item's name reads like another row's (Item::same_name)
    };

    // What one row is made of. Its label reads "name (place:port) - locked by owner", each part
    // only where it is given, every text in its shown form.
    struct Item {
        QString key;        // the same item across updates: a tracker's name, a server's host
        QString name;       // the label's start
        QString place;      // in brackets after the name (a server's host); empty for none
        qint64 port = -1;   // after the place, as ":port"; negative for none
        QString lock_owner; // another operator who holds the item; empty for none
        // Another item's name reads the same: the page marks both, since only their places
        // tell them apart.
        bool same_name = false;

        bool operator==(const Item &) const = default;
    };

    explicit ChoiceListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Makes the rows show `items`, in order. Rows are matched by key from both ends; what lies
    // between is changed in place as far as both lists reach, then removed or inserted. A row
    // whose item is unchanged is not touched.
    void set_items(const std::vector<Item> &items);
    // The selected row (-1, or a row outside the list, for none).
    void set_selected_row(int row);
    int selected_row() const { return _selected_row; }

    // For an owner that selects by key rather than by row, and keeps its selection here: the
    // selected row is then the first whose key is `key` (none for an empty key, or while no
    // row has it), and it stays on that key through later updates. The selection is already
    // the new one when the row signals of the same update go out.
    void set_items(const std::vector<Item> &items, const QString &selected_key);
    void select_key(const QString &key);
    // The key of the selected item; empty for none.
    QString selected_key() const { return _has_selected_key ? _selected_key : QString(); }

    // The first row at or after `from` (wrapping round) whose label starts with `prefix`,
    // ignoring case; -1 when none does. How the keyboard finds a row by its first letters.
    Q_INVOKABLE int findRow(const QString &prefix, int from) const;

    // The labels as shown, in order, and beside each the lock owner as shown (empty for none):
    // for the bridges' tests and the benchmark.
    QStringList labels() const;
    QStringList lock_owners() const;

signals:
    void countChanged();
    void selectedRowChanged();
    // The selection went to another item, or to none, or from none: the keyboard's place
    // follows it. An item that only moves to another row (rows inserted above it) does not
    // emit this, nor does the selected row renamed in place while the selection stays on it.
    void selectedItemChanged();

private:
    struct Row {
        Item item;
        QString label;
        QString title;
        QString detail;
        QString lock_owner; // shown form
        bool cut = false;
    };

    static Row _build(const Item &item);
    // The row changes of set_items. A selected row changed in place carries `followed` (the
    // selected item's key, when there is one) to its new item's key.
    void _update_rows(const std::vector<Item> &items, QString *followed);
    // The selection goes to `key`: its first row, or none.
    void _select_row_of(const QString &key);
    // Moves the selected row, telling both rows; false when it stays.
    bool _move_selected_row(int row);
    // Tells the changes of a selection that was on `row_before`, `had_key` and `key_before`.
    void _selection_changed(int row_before, bool had_key, const QString &key_before);
    // Replaces row `at` by `row` and tells which of its roles changed.
    QList<int> _replace(int at, Row row);
    void _emit_changed(int first, int last, const QList<int> &roles);
    // Rows first..last go, or come from items[first..last]; the selected row follows its item.
    void _remove_rows(int first, int last);
    void _insert_rows(int first, int last, const std::vector<Item> &items);

    std::vector<Row> _rows;
    int _selected_row = -1;
    bool _has_selected_key = false;
    QString _selected_key;
};

} // namespace sv::ui
