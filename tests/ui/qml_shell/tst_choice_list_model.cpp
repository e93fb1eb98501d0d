// The rows of the server list and the tracker list: which rows and roles each update touches,
// how the selection follows its item, the texts each row shows, and the keyboard's search by
// first letters.

#include "ui/qml_shell/choice_list_model.h"

#include <QAbstractItemModelTester>
#include <QObject>
#include <QSignalSpy>
#include <QTest>

using sv::ui::ChoiceListModel;
using Item = ChoiceListModel::Item;

// Drives the list model behind the server and tracker lists through data-driven cases: Qt Test
// runs each test slot once for every row that its matching _data slot adds. The update and
// selection tests fill a fresh model, attach a recorder or signal spies, change the model, and
// compare both its new state and the exact signals it sent. The attaching comes after the first
// fill, so the signals of that fill are not counted. The helpers below turn short texts into items
// and signals into readable lines, which keeps the expected values in the tables short. The
// remaining tests check the row texts and the first-letter search on a model filled once.
class TstChoiceListModel : public QObject {
    Q_OBJECT

private slots:
    void updates_data();
    void updates();
    void selection_data();
    void selection();
    void selection_by_key_data();
    void selection_by_key();
    void row_texts_data();
    void row_texts();
    void find_row_data();
    void find_row();
};

namespace {

// Items from a short text: "A B:Bo C!" is A, B held by Bo, C marked as named like another.
std::vector<Item> items(const QString &text) {
    // An empty text gives no items at all, because empty words are skipped; the cases that start
    // or end with an empty list rely on that.
    std::vector<Item> out;
    for (QString word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        Item item;
        // The mark is taken off before the split at the colon, so it has to stand at the very end
        // of the word: "B:Bo!" gives key B, owner Bo and the mark set.
        item.same_name = word.endsWith(QLatin1Char('!'));
        if (item.same_name)
            word.chop(1);
        const QStringList parts = word.split(QLatin1Char(':'));
        // Key and name are the same text, so an item renamed in a table also gets a new key. The
        // model therefore cannot tell a renamed item from a replaced one by its key.
        item.key = parts[0];
        item.name = parts[0];
        // value(1) gives an empty string when the word has no colon, which stands for an unlocked
        // item; parts[1] would be out of range there.
        item.lock_owner = parts.value(1);
        out.push_back(item);
    }
    return out;
}

// Turns the roles of a dataChanged signal into one text. The names are sorted, so the order in
// which the model lists its roles does not matter, and a role missing from roleNames() is left
// out. An empty role list, which in Qt means that everything may have changed, gives an empty text
// and so matches none of the expected lines.
QString role_names(const QList<int> &roles) {
    QStringList names;
    const auto all = ChoiceListModel().roleNames();
    for (int role : roles) {
        if (all.contains(role))
            names << QString::fromLatin1(all.value(role));
    }
    names.sort();
    return names.join(QLatin1Char(','));
}

// Records what the model tells its views, one line per signal.
class Recorder : public QObject {
public:
    // The lines come in the order in which the signals are sent, so a comparison also checks that
    // order. Resets and selection changes are recorded although no case in updates_data() expects
    // them: a model that rebuilt itself with a reset would fail there, even with the right rows at
    // the end.
    explicit Recorder(ChoiceListModel &model) {
        connect(&model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex &, int first, int last) {
                    lines << QStringLiteral("insert %1-%2").arg(first).arg(last);
                });
        connect(&model, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex &, int first, int last) {
                    lines << QStringLiteral("remove %1-%2").arg(first).arg(last);
                });
        connect(&model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
                    lines << QStringLiteral("data %1-%2 %3")
                                 .arg(from.row())
                                 .arg(to.row())
                                 .arg(role_names(roles));
                });
        connect(&model, &QAbstractItemModel::modelReset, this,
                [this] { lines << QStringLiteral("reset"); });
        connect(&model, &ChoiceListModel::selectedItemChanged, this,
                [this] { lines << QStringLiteral("selected item"); });
    }
    QStringList lines;
};

} // namespace

void TstChoiceListModel::updates_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    // The trailing underscore is needed because Qt defines "signals" as a macro, and QFETCH
    // declares a local variable with the column's name.
    QTest::addColumn<QStringList>("signals_");

    using L = QStringList;
    QTest::addRow("first rows") << ""
                                << "A B C" << L{"insert 0-2"};
    QTest::addRow("the same again") << "A B C"
                                    << "A B C" << L{};
    QTest::addRow("one locked") << "A B C"
                                << "A B:Bo C" << L{"data 1-1 label,lockOwner"};
    QTest::addRow("lock passes to another operator") << "A B:Bo C"
                                                     << "A B:Cy C" << L{"data 1-1 label,lockOwner"};
    QTest::addRow("two apart, told apart")
        << "A B C D"
        << "A B:Bo C D:Cy" << L{"data 1-1 label,lockOwner", "data 3-3 label,lockOwner"};
    // Rows 0 and 1 change in the same roles and lie next to each other, so one signal has to cover
    // both. In the case above, the unchanged row 1+1 = 2 lies between the two changed rows, and
    // two signals are expected.
    QTest::addRow("neighbours, told together") << "A B C"
                                               << "A:Bo B:Bo C" << L{"data 0-1 label,lockOwner"};
    // The lists share A at the front and B C at the end, so only the new row in the middle is
    // told. Telling changes row by row instead would give B, C and a new last row, and would lose
    // which item is which.
    QTest::addRow("inserted between") << "A B C"
                                      << "A X B C" << L{"insert 1-1"};
    QTest::addRow("removed between") << "A B C"
                                     << "A C" << L{"remove 1-1"};
    // With the same number of rows and different items in the middle, the row is expected to
    // change where it is, not to be removed and inserted. The selection cases named "renamed in
    // place" build on this.
    QTest::addRow("renamed in place") << "A B C"
                                      << "A X C" << L{"data 1-1 label"};
    QTest::addRow("appended") << "A B"
                              << "A B C" << L{"insert 2-2"};
    QTest::addRow("last removed") << "A B C"
                                  << "A B" << L{"remove 2-2"};
    QTest::addRow("first removed") << "A B C"
                                   << "B C" << L{"remove 0-0"};
    // Nothing is shared at either end: the two rows that both lists have are changed in place, and
    // only the surplus third row is inserted. The next case is the reverse, with one row changed
    // and the surplus rows 1 to 2 removed.
    QTest::addRow("another set, longer") << "A B"
                                         << "X Y Z" << L{"data 0-1 label", "insert 2-2"};
    QTest::addRow("another set, shorter") << "A B C"
                                          << "X" << L{"data 0-0 label", "remove 1-2"};
    QTest::addRow("emptied") << "A B"
                             << "" << L{"remove 0-1"};
    QTest::addRow("repeated names") << "A A"
                                    << "A A B" << L{"insert 2-2"};
    QTest::addRow("marked as named alike")
        << "A B C"
        << "A! B C!" << L{"data 0-0 sameName", "data 2-2 sameName"};
    QTest::addRow("mark taken off") << "A! B!"
                                    << "A B" << L{"data 0-1 sameName"};
}

// The rows follow the items and only the rows that differ are told.
void TstChoiceListModel::updates() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QStringList, signals_);

    ChoiceListModel model;
    // The tester listens to the model during both updates and reports a broken model contract,
    // such as a row count that does not fit the announced insertion, as a failure of this test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.set_items(items(before));
    Recorder recorder(model);
    model.set_items(items(after));
    QCOMPARE(recorder.lines, signals_);

    // Correct signals alone would not show that the model stored the new items, so the labels are
    // rebuilt from the input and compared as well. The names here are far too short to be cut.
    QStringList expected;
    for (const Item &item : items(after))
        expected << (item.lock_owner.isEmpty() ? item.name
                                               : item.name + " - locked by " + item.lock_owner);
    QCOMPARE(model.labels(), expected);
}

// Each case has two steps: set_items() without a key, then set_selected_row() with the row the
// owner gives. For "rows inserted above", B moves from row 1 to row 3 in the first step, and the
// second step gives 3 again, so no item change is expected.
void TstChoiceListModel::selection_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("selected_before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("selected_after"); // as the owner of the list then gives it
    QTest::addColumn<int>("row_between");    // the selected row right after the update
    QTest::addColumn<bool>("item_changed");  // selectedItemChanged after the update

    QTest::addRow("rows inserted above") << "A B C" << 1 << "X Y A B C" << 3 << 3 << false;
    QTest::addRow("rows removed above") << "A B C" << 2 << "C" << 0 << 0 << false;
    QTest::addRow("rows changed elsewhere") << "A B C" << 1 << "A:Bo B C:Bo" << 1 << 1 << false;
    QTest::addRow("the selected row removed") << "A B C" << 1 << "A C" << -1 << -1 << true;
    // The owner keeps the selection on a row renamed in place: the same item, so the keyboard
    // row stays where it is.
    QTest::addRow("renamed in place, kept") << "A B C" << 1 << "A X C" << 1 << 1 << false;
    // The update alone leaves row 1 selected, since a row changed in place keeps the selection.
    // The one signal expected here comes only from the owner's clearing it afterwards.
    QTest::addRow("renamed in place, then cleared") << "A B C" << 1 << "A X C" << -1 << 1 << true;
    QTest::addRow("renamed in place, then another") << "A B C" << 1 << "A X C" << 2 << 1 << true;
    QTest::addRow("to another item") << "A B C" << 0 << "A B C" << 2 << 0 << true;
    QTest::addRow("nothing, then something") << "A B" << -1 << "A B" << 1 << -1 << true;
    QTest::addRow("outside the list is none") << "A B" << -1 << "A B" << 7 << -1 << false;
}

// The selection rides with its item through updates; selectedItemChanged (which moves the
// keyboard row) fires only when the selection goes to another item.
void TstChoiceListModel::selection() {
    QFETCH(QString, before);
    QFETCH(int, selected_before);
    QFETCH(QString, after);
    QFETCH(int, selected_after);
    QFETCH(int, row_between);
    QFETCH(bool, item_changed);

    ChoiceListModel model;
    model.set_items(items(before));
    model.set_selected_row(selected_before);
    // This spy covers both steps, the update and the owner's selection after it. A removed
    // selected row therefore has to be told once in all: clearing the selection again with -1 must
    // add no second signal.
    QSignalSpy moved(&model, &ChoiceListModel::selectedItemChanged);
    model.set_items(items(after));
    QCOMPARE(model.selected_row(), row_between);
    for (int row = 0; row < model.rowCount(); ++row)
        QCOMPARE(model.data(model.index(row), ChoiceListModel::SelectedRole).toBool(),
                 row == row_between);

    // Created after the update, so that the data changes of the update itself are not counted with
    // those of the selection.
    QSignalSpy selected_role(&model, &QAbstractItemModel::dataChanged);
    model.set_selected_row(selected_after);
    QCOMPARE(moved.count(), item_changed ? 1 : 0);
    // A row outside the list counts as no selection: row 7 of two rows is expected to read back as
    // -1.
    const int shown =
        selected_after >= 0 && selected_after < model.rowCount() ? selected_after : -1;
    QCOMPARE(model.selected_row(), shown);
    // One signal is expected for the row that loses the selection and one for the row that gains
    // it. Going from row 0 to row 2 gives two, going from row 1 to none gives one, and staying on
    // the same row gives none.
    QCOMPARE(selected_role.count(), (row_between >= 0 && row_between != shown ? 1 : 0) +
                                        (shown >= 0 && row_between != shown ? 1 : 0));
    for (const auto &args : selected_role)
        QCOMPARE(args.at(2).value<QList<int>>(), QList<int>{ChoiceListModel::SelectedRole});
}

// The two flags differ on purpose. When rows are inserted above B it goes from row 1 to row 3, so
// the row changes but the item does not. When A B becomes C A, the key A stays selected, yet both
// flags are set, because row 0 was changed in place and the selection had to leave it.
void TstChoiceListModel::selection_by_key_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("selected_before"); // a key, empty for none
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("selected_after"); // the key the owner selects with the update
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("item_changed"); // selectedItemChanged
    QTest::addColumn<bool>("row_changed");  // selectedRowChanged

    QTest::addRow("rows inserted above") << "A B C"
                                         << "B"
                                         << "X Y A B C"
                                         << "B" << 3 << false << true;
    QTest::addRow("rows changed elsewhere") << "A B C"
                                            << "B"
                                            << "A:Bo B C:Bo"
                                            << "B" << 1 << false << false;
    QTest::addRow("renamed in place, followed") << "A B C"
                                                << "B"
                                                << "A X C"
                                                << "X" << 1 << false << false;
    QTest::addRow("renamed in place, cleared") << "A B C"
                                               << "B"
                                               << "A X C"
                                               << "" << -1 << true << true;
    QTest::addRow("renamed in place, another") << "A B C"
                                               << "B"
                                               << "A X C"
                                               << "C" << 2 << true << true;
    // Its old row now holds another item: the keyboard row must go after it.
    QTest::addRow("moved by changes in place") << "A B"
                                               << "A"
                                               << "C A"
                                               << "A" << 1 << true << true;
    QTest::addRow("a key repeated: the first row") << "A B"
                                                   << ""
                                                   << "B A A"
                                                   << "A" << 1 << true << true;
    // The key is kept although no row has it: selected_key() must return Z while the selected row
    // is -1.
    QTest::addRow("a key no row has yet") << "A B"
                                          << "A"
                                          << "A B"
                                          << "Z" << -1 << true << true;
    QTest::addRow("nothing, then something") << "A B"
                                             << ""
                                             << "A B"
                                             << "B" << 1 << true << true;
}

// An owner that selects by key keeps its selection here: the model gives the key back as it was
// given (none for empty) whatever the rows, selects the first row of that key, and tells the
// keyboard row to move only when the selection went to another item.
void TstChoiceListModel::selection_by_key() {
    QFETCH(QString, before);
    QFETCH(QString, selected_before);
    QFETCH(QString, after);
    QFETCH(QString, selected_after);
    QFETCH(int, row);
    QFETCH(bool, item_changed);
    QFETCH(bool, row_changed);

    ChoiceListModel model;
    QAbstractItemModelTester tester(&model);
    // The key is given together with the items, so the model never has to show the new rows with
    // the old selection in between.
    model.set_items(items(before), selected_before);
    QCOMPARE(model.selected_key(), selected_before);
    QSignalSpy moved(&model, &ChoiceListModel::selectedItemChanged);
    QSignalSpy row_moved(&model, &ChoiceListModel::selectedRowChanged);
    // Whatever the model tells its views while it changes, the selection is the new one.
    QStringList seen_keys;
    // Reads the key from inside the signal, as a view would when it is told of a change. A model
    // that updated its rows first and its key afterwards would put the old key into this list.
    // Cases without a data change leave the list empty, and the check on it then passes trivially.
    connect(&model, &QAbstractItemModel::dataChanged, this,
            [&] { seen_keys << model.selected_key(); });
    model.set_items(items(after), selected_after);
    QCOMPARE(model.selected_key(), selected_after);
    QCOMPARE(model.selected_row(), row);
    for (int at = 0; at < model.rowCount(); ++at)
        QCOMPARE(model.data(model.index(at), ChoiceListModel::SelectedRole).toBool(), at == row);
    QCOMPARE(moved.count(), item_changed ? 1 : 0);
    QCOMPARE(row_moved.count(), row_changed ? 1 : 0);
    for (const QString &key : seen_keys)
        QCOMPARE(key, selected_after);

    // The same selection again, rows unchanged: nothing is told.
    model.disconnect(this);
    // Both spies still hold the signals of the update, so they are emptied before the count that
    // has to be zero. That count also covers the empty key and the key no row has.
    moved.clear();
    row_moved.clear();
    QSignalSpy data(&model, &QAbstractItemModel::dataChanged);
    model.select_key(selected_after);
    QCOMPARE(moved.count() + row_moved.count() + data.count(), 0);
    // Selecting by key alone goes to the first row of the key.
    model.select_key(QStringLiteral("B"));
    QCOMPARE(model.selected_key(), QStringLiteral("B"));
    // The expected row is looked up by label, which works because B is not locked in any of the
    // updated lists, so its label is just its name. Where the list has no B, as in A X C,
    // indexOf() gives -1, and that is also the row the model must report.
    QCOMPARE(model.selected_row(), model.labels().indexOf(QStringLiteral("B")));
}

void TstChoiceListModel::row_texts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("place");
    QTest::addColumn<qint64>("port");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("lock_owner");
    QTest::addColumn<bool>("cut");
    // A row with a place shows its name and the place apart (title, detail).
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("detail");

    // The bound is 120 characters including the ellipsis: a name of 200 is shown as its first 119
    // and the ellipsis, while a name of exactly 120 stays whole and does not count as cut.
    const QString long_name(200, QLatin1Char('N'));
    const QString shown_long = QString(119, QLatin1Char('N')) + QChar(0x2026);
    // The port needs the cast because Qt Test checks that each value has exactly the type of its
    // column, and a plain int would not match qint64.
    QTest::addRow("server") << "Main Stage"
                            << "192.168.1.20" << qint64(43991) << ""
                            << "Main Stage (192.168.1.20:43991)"
                            << "" << false << QString("Main Stage")
                            << QString("192.168.1.20:43991");
    // Uses newRow() because addRow() reads its first argument as a printf format, where the
    // percent sign would be taken as a directive. The case itself checks that a %1 in a name is
    // shown as it is and not replaced by the place or the port.
    QTest::newRow("server named with %1")
        << "Stage %1"
        << "10.0.0.7" << qint64(5000) << ""
        << "Stage %1 (10.0.0.7:5000)"
        << "" << false << QString("Stage %1") << QString("10.0.0.7:5000");
    // A port of -1 with an empty place stands for a row without an address: the label is then the
    // name alone, and title and detail are expected to be empty.
    QTest::addRow("tracker") << "Spot 1"
                             << "" << qint64(-1) << ""
                             << "Spot 1"
                             << "" << false << QString() << QString();
    QTest::addRow("tracker held") << "Spot 1"
                                  << "" << qint64(-1) << "Bo"
                                  << "Spot 1 - locked by Bo"
                                  << "Bo" << false << QString() << QString();
    QTest::addRow("long name, cut") << long_name << "" << qint64(-1) << "" << shown_long << ""
                                    << true << QString() << QString();
    QTest::addRow("a name of the bound, whole")
        << QString(120, QLatin1Char('N')) << "" << qint64(-1) << ""
        << QString(120, QLatin1Char('N')) << "" << false << QString() << QString();
    QTest::addRow("long owner, cut")
        << "A"
        << "" << qint64(-1) << long_name << "A - locked by " + shown_long << shown_long << true
        << QString() << QString();
    // The host is cut on its own before the port is added, so the port stays readable after the
    // ellipsis.
    QTest::addRow("long host, cut, port whole")
        << "S" << long_name << qint64(1) << ""
        << "S (" + shown_long + ":1)"
        << "" << true << QString("S") << QString(shown_long + ":1");
    QTest::addRow("owner of bidirectional controls only")
        << "A"
        << "" << qint64(-1) << QStringLiteral("\u2066\u202E") << "A - locked by "
        << QStringLiteral("\uFFFD") << false << QString() << QString();
    // Dropping a format character shortens the text, but the row must not be reported as cut; that
    // is kept for texts over the bound.
    QTest::addRow("format characters dropped, not cut")
        << QStringLiteral("Sp\u202Eot") << "" << qint64(-1) << ""
        << "Spot"
        << "" << false << QString() << QString();
}

// What a row shows: every text in its bounded shown form, and whether one was cut.
void TstChoiceListModel::row_texts() {
    QFETCH(QString, name);
    QFETCH(QString, place);
    QFETCH(qint64, port);
    QFETCH(QString, owner);
    QFETCH(QString, label);
    QFETCH(QString, lock_owner);
    QFETCH(bool, cut);
    QFETCH(QString, title);
    QFETCH(QString, detail);

    ChoiceListModel model;
    // The name serves as the key too, and the mark for names alike keeps its default.
    model.set_items({Item{name, name, place, port, owner}});
    const QModelIndex row = model.index(0);
    QCOMPARE(model.data(row, ChoiceListModel::LabelRole).toString(), label);
    QCOMPARE(model.data(row, ChoiceListModel::LockOwnerRole).toString(), lock_owner);
    QCOMPARE(model.data(row, ChoiceListModel::CutRole).toBool(), cut);
    QCOMPARE(model.data(row, ChoiceListModel::TitleRole).toString(), title);
    QCOMPARE(model.data(row, ChoiceListModel::DetailRole).toString(), detail);
}

void TstChoiceListModel::find_row_data() {
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("row");

    // Rows: Alpha, Beta, Bravo, Charlie, beta two.
    QTest::addRow("first letter") << "b" << 0 << 1;
    // The search includes the row it starts from: from row 2, "b" finds Bravo in row 2 itself, not
    // the next match in row 4.
    QTest::addRow("from a later row") << "b" << 2 << 2;
    QTest::addRow("past the last, round to the top") << "c" << 4 << 3;
    QTest::addRow("wraps round") << "a" << 1 << 0;
    QTest::addRow("ignores case") << "CH" << 0 << 3;
    // Starting at row 2, "bet" passes over Bravo and Charlie and finds "beta two" in row 4,
    // although Beta in row 1 matches as well.
    QTest::addRow("several letters") << "bet" << 2 << 4;
    QTest::addRow("with a space") << "beta t" << 0 << 4;
    QTest::addRow("no such row") << "z" << 0 << -1;
    QTest::addRow("nothing typed") << "" << 0 << -1;
    // A start beyond the five rows is accepted and still finds Alpha, whereas an empty prefix, in
    // the case before, finds nothing even though every name would begin with it.
    QTest::addRow("from outside the list") << "a" << 9 << 0;
}

void TstChoiceListModel::find_row() {
    QFETCH(QString, prefix);
    QFETCH(int, from);
    QFETCH(int, row);

    ChoiceListModel model;
    auto rows = items(QStringLiteral("Alpha Beta Bravo Charlie"));
    // Added by hand because items() splits its text at spaces and cannot make a name that contains
    // one.
    rows.push_back(Item{QStringLiteral("beta two"), QStringLiteral("beta two"), {}, -1, {}});
    model.set_items(rows);
    QCOMPARE(model.findRow(prefix, from), row);
}

// The model needs no window or screen here, so the test runs with a QCoreApplication only.
QTEST_GUILESS_MAIN(TstChoiceListModel)
#include "tst_choice_list_model.moc"
