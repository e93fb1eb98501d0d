// The list model the canvas draws its markers from: which rows and roles each change of the
// shown trackers touches, and that moves reach the page once per turn of the event loop.

#include "ui/qml_shell/shown_tracker_model.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QObject>
#include <QSignalSpy>
#include <QTest>

using sv::ui::ShownTrackerModel;
using sv::ui::canvas::TrackerList;
using sv::ui::canvas::TrackerRecord;

// Feeds short text specs to the model's show() and records the row and data signals that follow,
// first before the event loop turns and then after it. The helpers turn a spec into a tracker list
// and a list back into text, so a table row can state both the input and the expected rows as
// strings. A separate case reads the roles of one record filled by hand. Each case or table row
// has a model of its own, so nothing carries over.
class TstShownTrackerModel : public QObject {
    Q_OBJECT

private slots:
    void changes_data();
    void changes();
    void roles();
};

namespace {

// A shown list from a short spec: "" for none, "A" at the centre, "A 0.1 0.2" placed,
// "A 0.1 0.2 rise 400" with a rise.
TrackerList shown(const QString &spec) {
    TrackerList list;
    // Skipping empty parts makes "" an empty list of words and so an empty tracker list. Without
    // it the split would give one empty word and a tracker with no name.
    const QStringList words = spec.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return list;
    TrackerRecord record;
    record.name = words[0];
    record.label = words[0];
    // A position needs both numbers; with fewer words the record keeps its default, which the
    // table expects to be 0.5 0.5.
    if (words.size() >= 3) {
        record.nx = words[1].toDouble();
        record.ny = words[2].toDouble();
    }
    // The fourth word is there for the reader and is not checked: in "A 0.1 0.2 rise 400" the
    // value is words[4].
    if (words.size() >= 5)
        record.rise = words[4].toLongLong();
    list.push_back(record);
    return list;
}

QString describe(const TrackerList &rows) {
    QStringList out;
    for (const TrackerRecord &r : rows)
        out << QStringLiteral("%1 %2 %3 rise %4").arg(r.name).arg(r.nx).arg(r.ny).arg(r.rise);
    return out.join(QLatin1String("; "));
}

} // namespace

// The signal lists are split at the turn of the loop: the second one holds just what was put off,
// and is empty when nothing waited.
void TstShownTrackerModel::changes_data() {
    QTest::addColumn<QStringList>("steps"); // shown one after another, from an empty model
    QTest::addColumn<QString>("at_once");   // rows the page sees before the loop turns
    QTest::addColumn<QStringList>("signals_at_once");
    QTest::addColumn<QString>("after_loop");
    QTest::addColumn<QStringList>("signals_after_loop");

    using L = QStringList;
    QTest::addRow("first tracker")
        << L{"A 0.2 0.3"} << "A 0.2 0.3 rise 0" << L{"insert 0"} << "A 0.2 0.3 rise 0" << L{};
    QTest::addRow("same again") << L{"A", "A"} << "A 0.5 0.5 rise 0" << L{"insert 0"}
                                << "A 0.5 0.5 rise 0" << L{};
    QTest::addRow("a move waits for the loop")
        << L{"A", "A 0.1 0.2"} << "A 0.5 0.5 rise 0" << L{"insert 0"} << "A 0.1 0.2 rise 0"
        << L{"data nx,ny"};
    QTest::addRow("many moves, one update")
        << L{"A", "A 0.1 0.5", "A 0.2 0.2", "A 0.3 0.4"} << "A 0.5 0.5 rise 0" << L{"insert 0"}
        << "A 0.3 0.4 rise 0" << L{"data nx,ny"};
    // The waiting move is compared with the row when the loop turns. Back at 0.5 0.5 there is no
    // difference, so no data signal comes.
    QTest::addRow("moved back before the loop turned")
        << L{"A", "A 0.1 0.2", "A"} << "A 0.5 0.5 rise 0" << L{"insert 0"} << "A 0.5 0.5 rise 0"
        << L{};
    // A new rise is written at once. The waiting position goes into the same signal, four roles
    // together, and nothing is left for the loop.
    QTest::addRow("another change takes the waiting move along")
        << L{"A", "A 0.1 0.2", "A 0.1 0.2 rise 400"} << "A 0.1 0.2 rise 400"
        << L{"insert 0", "data nx,ny,rise,riseText"} << "A 0.1 0.2 rise 400" << L{};
    // A different name is a different row, so the old one is removed and a new one inserted, with
    // its position already in place.
    QTest::addRow("another tracker")
        << L{"A", "B 0.1 0.1"} << "B 0.1 0.1 rise 0" << L{"insert 0", "remove 0", "insert 0"}
        << "B 0.1 0.1 rise 0" << L{};
    QTest::addRow("cleared with a move waiting")
        << L{"A", "A 0.1 0.2", ""} << "" << L{"insert 0", "remove 0"} << "" << L{};
}

void TstShownTrackerModel::changes() {
    QFETCH(QStringList, steps);
    ShownTrackerModel model;
    // Checks the model's own consistency on each signal and reports a breach as a test failure,
    // beyond what the table compares.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QStringList seen;
    connect(&model, &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex &, int first) {
        seen << QStringLiteral("insert %1").arg(first);
    });
    connect(&model, &QAbstractItemModel::rowsRemoved, this, [&](const QModelIndex &, int first) {
        seen << QStringLiteral("remove %1").arg(first);
    });
    connect(&model, &QAbstractItemModel::dataChanged, this,
            [&](const QModelIndex &, const QModelIndex &, const QList<int> &roles) {
                QStringList names;
                // The roles are joined in the order the model sends them, so the table depends on
                // that order too.
                for (int role : roles)
                    names << QString::fromLatin1(model.roleNames().value(role));
                seen << QStringLiteral("data ") + names.join(QLatin1Char(','));
            });

    for (const QString &step : steps)
        model.show(shown(step));
    QTEST(describe(model.rows()), "at_once");
    QTEST(seen, "signals_at_once");
    // latest() is ahead of rows() while a move waits: after "A", "A 0.1 0.2" the row still says
    // 0.5 0.5 and latest() already says 0.1 0.2.
    QCOMPARE(describe(model.latest()), describe(shown(steps.last())));

    seen.clear();
    QCoreApplication::processEvents();
    QTEST(describe(model.rows()), "after_loop");
    QTEST(seen, "signals_after_loop");
}

void TstShownTrackerModel::roles() {
    ShownTrackerModel model;
    TrackerRecord record;
    record.name = QStringLiteral("Alpha\u200e");
    record.nx = 0.25;
    record.ny = 0.75;
    record.r = 255;
    record.g = 128;
    record.b = 0;
    record.rise = -9007199254740993; // beyond what a double holds exactly
    record.free_move = true;
    model.show({record});
    QCOMPARE(model.rowCount(), 1);
    const QModelIndex row = model.index(0);
    const auto role = [&](const char *name) {
        // Looks a role up by the name the page uses. key() gives 0, which is Qt::DisplayRole, for
        // a name that is not there.
        return model.data(row, model.roleNames().key(name));
    };
    QCOMPARE(role("name").toString(), record.name);
    // The label is not set above, yet the role gives the name without its U+200E mark, while the
    // name role keeps it.
    QCOMPARE(role("label").toString(), QStringLiteral("Alpha")); // no format characters
    QCOMPARE(role("nx").toDouble(), 0.25);
    QCOMPARE(role("ny").toDouble(), 0.75);
    QCOMPARE(role("tint").toString(), QStringLiteral("#ff8000"));
    QCOMPARE(role("rise").toLongLong(), -9007199254740993);
    // A QML number is a double and would round this to -9007199254740992, so the text carries the
    // exact digits.
    QCOMPARE(role("riseText").toString(), QStringLiteral("-9007199254740993"));
    QCOMPARE(role("shown").toBool(), true);
    QCOMPARE(role("freeMove").toBool(), true);
}

QTEST_GUILESS_MAIN(TstShownTrackerModel)
#include "tst_shown_tracker_model.moc"
