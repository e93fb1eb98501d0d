// The canvas page's tracker model as plain values, driven by tables: the records read from
// server states, and the selection that follows a new state, a pick from the list or a tracker
// error.

#include "core/loose_values.h"
#include "remote/server_state.h"
#include "ui/qml_shell/canvas_state.h"

#include <QObject>
#include <QTest>

#include <cmath>
#include <limits>

using sv::ui::canvas::SelectionChange;
using sv::ui::canvas::TrackerList;
using sv::ui::canvas::TrackerRecord;
using Kind = SelectionChange::Kind;

// Checks the canvas model's plain functions against tables, with no bridge, page or server. JSON
// text passes through state() into a QVariantMap, read_trackers() turns that into records, and
// describe() flattens the records to text, so a failed comparison prints both sides in readable
// form. The selection tests build their lists with model() instead and compare SelectionChange
// values the same way, which is why that type is registered here as a table column. The last test
// joins the parts in Canvas: it applies a run of states in turn, applies the same run folded, and
// expects the same end.
Q_DECLARE_METATYPE(SelectionChange)

class TstCanvasState : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: the slot ending in _data fills the table, and its partner then
    // runs once per row. Rename both together, or QFETCH finds no table.
    void clamp_unit_data();
    void clamp_unit();
    void read_trackers_data();
    void read_trackers();
    void repeated_name_keeps_the_last_record();
    void shown_labels();
    void selection_after_state_data();
    void selection_after_state();
    void selection_for_index_data();
    void selection_for_index();
    void selection_after_error_data();
    void selection_after_error();
    void tracker_list_empties_model_data();
    void tracker_list_empties_model();
    void rise_reset_target_data();
    void rise_reset_target();
    void merged_states_act_as_applied_in_turn_data();
    void merged_states_act_as_applied_in_turn();
};

namespace {

// Text that does not parse stops the whole run through qFatal, so a typo in a row cannot pass for
// an empty state. toMap() yields an empty map for a value that is not a map, so a row has to spell
// out a JSON object.
QVariantMap state(const QByteArray &json) {
    const auto parsed = sv::json::parse(json.toStdString());
    if (!parsed)
        qFatal("bad test state: %s", json.constData());
    return sv::values::to_qvariant(*parsed).toMap();
}

// A record in one line: name, position, colour, rise and index, then what is set of the rest.
QString describe(const TrackerRecord &r) {
    // The numbers print in their shortest form, so a position of (1.0, 0.0) reads "(1,0)" in the
    // expected strings. A plain record comes out as "A (0.5,0.5) #22d3ee rise 0 @0".
    QString text = QStringLiteral("%1 (%2,%3) %4 rise %5 @%6")
                       .arg(r.name)
                       .arg(r.nx)
                       .arg(r.ny)
                       .arg(r.color())
                       .arg(r.rise)
                       .arg(r.index);
    // The label is shown just when it differs from the name. A tracker locked by someone else
    // therefore prints its "B - locked by ann", while a tracker under one's own lock prints no
    // quoted label.
    if (r.label != r.name)
        text += QStringLiteral(" \"%1\"").arg(r.label);
    if (!r.lock_owner.isEmpty())
        text += QStringLiteral(" lock[%1]").arg(r.lock_owner);
    if (r.locked_by_me)
        text += QStringLiteral(" mine");
    if (r.free_move)
        text += QStringLiteral(" free");
    // No expected string in the tables contains "hidden", so a record that read_trackers()
    // returned as not visible would fail its row.
    if (!r.visible)
        text += QStringLiteral(" hidden");
    return text;
}

// A model from short specs: "A" a free tracker, "A@bob" held by bob, "A@me" held by me.
TrackerList model(const QStringList &specs) {
    TrackerList trackers;
    for (const QString &spec : specs) {
        TrackerRecord record;
        // The first '@' splits the spec, so a tracker name in a spec cannot hold one. The name is
        // not trimmed: " D " stays as it is, which the trimming row of selection_for_index needs.
        const auto at = spec.indexOf(QLatin1Char('@'));
        record.name = at < 0 ? spec : spec.left(at);
        // The label stays the bare name even for a locked tracker, so a " - locked by bob" that
        // shown_labels() returns has to come from the lock fields and not from this helper.
        record.label = record.name;
        if (at >= 0) {
            record.lock_owner = spec.mid(at + 1);
            // The owner "me" is a marker of this helper, not the user name "Ann" that the
            // read_trackers() tests use. The selection functions are given no own name, so they
            // depend on this flag.
            record.locked_by_me = record.lock_owner == QLatin1String("me");
        }
        record.index = static_cast<int>(trackers.size());
        trackers.push_back(record);
    }
    return trackers;
}

// The braces fill SelectionChange by position, so a field added or moved in that struct has to be
// followed here.
SelectionChange change(Kind kind, const QString &name, bool end_free_move, const QString &status,
                       bool tell_server) {
    return {kind, name, end_free_move, status, tell_server};
}

QString describe(const SelectionChange &c) {
    // Indexed by the numeric value of Kind, so the texts must stay in the enum's order, and a new
    // kind needs a text here or the lookup runs past the array.
    static const char *const kinds[] = {"keep", "select", "clear"};
    return QStringLiteral("%1 '%2' end_free_move=%3 status='%4' tell_server=%5")
        .arg(QLatin1String(kinds[static_cast<int>(c.kind)]), c.name)
        .arg(c.end_free_move)
        .arg(c.status)
        .arg(c.tell_server);
}

// A canvas that applies server states as the canvas bridge does: the remote switch, the records
// (a state that cannot be read leaves them), then the selection rules; it notes the statuses
// shown and the select_tracker names sent.
struct Canvas {
    TrackerList trackers;
    QString selected;
    // Holds until the first state arrives; apply() then sets it afresh from each message.
    bool remote = true;
    // One log for statuses and sent names, in the order they happen. describe() includes it, so a
    // fold that loses or repeats a passing message fails even when the final records agree.
    QStringList said;

    void apply(const QVariantMap &msg) {
        // Set before the records are read, so a state whose trackers cannot be read still moves
        // the switch.
        remote = sv::ui::canvas::remote_enabled_of(msg);
        // The index and the count must come from the old records, before they are replaced below.
        // With B at index 1 of three trackers, a new list A, X, C means a rename to X; looked up
        // in the new list, B would have no index and the rename could not be told from a loss.
        const int index = sv::ui::canvas::index_of(trackers, selected);
        const std::size_t count = trackers.size();
        const auto reading = sv::ui::canvas::read_trackers(msg, trackers, "Ann", QString());
        // An unreadable state ends here: records, selection and log stay as they were, and just
        // the switch above has changed.
        if (!reading.trackers)
            return;
        trackers = *reading.trackers;
        // The old index and count go in together with the new records. The result's end_free_move
        // is not used, since this model tracks no free move and passes read_trackers() an empty
        // name for it.
        const SelectionChange c =
            sv::ui::canvas::selection_after_state(selected, index, count, trackers);
        // Keep leaves the selection alone, Select takes the new name and Clear empties it. This
        // has to come before the log of the sent name below, which reads the selection already
        // changed and so notes '' for a clear.
        if (c.kind != Kind::Keep)
            selected = c.kind == Kind::Select ? c.name : QString();
        if (!c.status.isEmpty())
            said << "status: " + c.status;
        if (c.tell_server)
            said << "sent: '" + selected + "'";
    }

    QString describe() const {
        QStringList lines;
        // The leading :: is needed because the member describe() hides the free functions of that
        // name inside the struct.
        for (const TrackerRecord &record : trackers)
            lines << ::describe(record);
        lines << "selected '" + selected + "'" << QStringLiteral("remote %1").arg(remote);
        return (lines + said).join(QStringLiteral(" | "));
    }
};

} // namespace

void TstCanvasState::clamp_unit_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<double>("clamped");
    const double inf = std::numeric_limits<double>::infinity();
    QTest::addRow("inside") << QVariant(0.25) << 0.25;
    QTest::addRow("above") << QVariant(1.5) << 1.0;
    QTest::addRow("below") << QVariant(-0.2) << 0.0;
    QTest::addRow("plus infinity") << QVariant(inf) << 1.0;
    QTest::addRow("minus infinity") << QVariant(-inf) << 0.0;
    // NaN ends on the upper bound, as plus infinity does, so it cannot get through the clamp into
    // a position.
    QTest::addRow("NaN") << QVariant(std::nan("")) << 1.0;
    QTest::addRow("integer") << QVariant(qint64(1)) << 1.0;
    QTest::addRow("no number") << QVariant(QStringLiteral("abc")) << 0.0;
    QTest::addRow("null") << QVariant() << 0.0;
}

void TstCanvasState::clamp_unit() {
    QFETCH(QVariant, value);
    QTEST(sv::ui::canvas::clamp_unit(value), "clamped");
    if (value.typeId() == QMetaType::Double)
        QTEST(sv::ui::canvas::clamp_unit(value.toDouble()), "clamped");
}

void TstCanvasState::read_trackers_data() {
    QTest::addColumn<QByteArray>("first");  // read from an empty model; empty: no first state
    QTest::addColumn<QByteArray>("second"); // read over the first one's records
    // The free move tracker is named by the caller, not by the server's state; empty means none.
    QTest::addColumn<QString>("free_move");
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<QString>("malformed"); // the start of the reason; empty when read

    const QString none;
    QTest::addRow("only the type")
        << QByteArray() << QByteArray("{}") << none << QStringList() << none;
    // The index is the place in the server's list, not in the records: the list has six entries,
    // four are skipped, and B still gets 5.
    QTest::addRow("blank names skipped, index counts them")
        << QByteArray() << QByteArray(R"({"trackers":["A"," ",null,"",0," B "]})") << none
        << QStringList{"A (0.5,0.5) #22d3ee rise 0 @0", "B (0.5,0.5) #22d3ee rise 0 @5"} << none;
    QTest::addRow("maps looked up with the trimmed name")
        << QByteArray()
        << QByteArray(R"({"trackers":[" B "],"tracker_positions":{"B":[0.3,0.4]},)"
                      R"("tracker_rises":{"B":7}})")
        << none << QStringList{"B (0.3,0.4) #22d3ee rise 7 @0"} << none;
    QTest::addRow("position clamped, no number is 0, one element centres ny")
        << QByteArray()
        << QByteArray(R"({"trackers":["A","B","C"],"tracker_positions":)"
                      R"({"A":[1.5,-0.2],"B":["abc",0.25],"C":[0.2]}})")
        << none
        << QStringList{"A (1,0) #22d3ee rise 0 @0", "B (0,0.25) #22d3ee rise 0 @1",
                       "C (0.2,0.5) #22d3ee rise 0 @2"}
        << none;
    QTest::addRow("left out: previous values kept, new tracker at defaults")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[0.1,0.2]},)"
                      R"("tracker_colors":{"A":[1,2,3]},"tracker_rises":{"A":400}})")
        << QByteArray(R"({"trackers":["A","N"]})") << none
        << QStringList{"A (0.1,0.2) #010203 rise 400 @0", "N (0.5,0.5) #22d3ee rise 0 @1"} << none;
    // Differs from the row above, where the maps are missing altogether and the rise of 400 stays.
    // A null entry for the rise means 0, while an empty position or a null colour falls back to
    // the previous value.
    QTest::addRow("false entries: previous position and colour, rise 0")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[0.1,0.2]},)"
                      R"("tracker_colors":{"A":[1,2,3]},"tracker_rises":{"A":400}})")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[]},)"
                      R"("tracker_colors":{"A":null},"tracker_rises":{"A":null}})")
        << none << QStringList{"A (0.1,0.2) #010203 rise 0 @0"} << none;
    // For A, 300 is limited to 255 (ff), -5 to 0, and 12.7 is cut to 12 (0c). For B the text "7"
    // counts as 7 and the fourth element is ignored. Two elements, a bare number or a part that is
    // no number give the default colour, without making the state malformed.
    QTest::addRow("colours limited, cut, or the default when unreadable")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":[9,9,9]}})")
        << QByteArray(R"({"trackers":["A","B","C","D","E"],"tracker_colors":{"A":[300,-5,12.7],)"
                      R"("B":[1e300,-1e300,"7",99],"C":[1,2],"D":7,"E":[1,"x",3]}})")
        << none
        << QStringList{"A (0.5,0.5) #ff000c rise 0 @0", "B (0.5,0.5) #ff0007 rise 0 @1",
                       "C (0.5,0.5) #22d3ee rise 0 @2", "D (0.5,0.5) #22d3ee rise 0 @3",
                       "E (0.5,0.5) #22d3ee rise 0 @4"}
        << none;
    // A fraction is cut when it comes as a number, so -3.9 gives -3 and not -4. Text may have
    // blanks around it but must be a whole number: "2.5" as text is refused further down.
    QTest::addRow("rises cut toward zero")
        << QByteArray()
        << QByteArray(R"({"trackers":["A","B","C"],"tracker_rises":{"A":3.9,"B":-3.9,"C":" 12 "}})")
        << none
        << QStringList{"A (0.5,0.5) #22d3ee rise 3 @0", "B (0.5,0.5) #22d3ee rise -3 @1",
                       "C (0.5,0.5) #22d3ee rise 12 @2"}
        << none;
    // A rise has no range: it is read whole up to the 64-bit bounds, and beyond them as the
    // bound, never as a failure or a wrapped number.
    QTest::addRow("rises beyond 32 and 53 bits read whole")
        << QByteArray()
        << QByteArray(R"({"trackers":["A","B","C","D"],"tracker_rises":{"A":2147483648,)"
                      R"("B":9007199254740993,"C":-9223372036854775808,"D":1e12}})")
        << none
        << QStringList{"A (0.5,0.5) #22d3ee rise 2147483648 @0",
                       "B (0.5,0.5) #22d3ee rise 9007199254740993 @1",
                       "C (0.5,0.5) #22d3ee rise -9223372036854775808 @2",
                       "D (0.5,0.5) #22d3ee rise 1000000000000 @3"}
        << none;
    // A's value is one above the 64-bit maximum. For 1e300 the bound has to be chosen before the
    // conversion, since converting a double outside the integer's range is undefined in C++. Text
    // is held to the same bounds.
    QTest::addRow("rises beyond 64 bits read as the bound")
        << QByteArray()
        << QByteArray(
               R"({"trackers":["A","B","C","D","E","F"],"tracker_rises":{)"
               R"("A":9223372036854775808,"B":-18446744073709551616,"C":1e300,)"
               R"("D":-1e300,"E":" 99999999999999999999999 ","F":"-99999999999999999999999"}})")
        << none
        << QStringList{"A (0.5,0.5) #22d3ee rise 9223372036854775807 @0",
                       "B (0.5,0.5) #22d3ee rise -9223372036854775808 @1",
                       "C (0.5,0.5) #22d3ee rise 9223372036854775807 @2",
                       "D (0.5,0.5) #22d3ee rise -9223372036854775808 @3",
                       "E (0.5,0.5) #22d3ee rise 9223372036854775807 @4",
                       "F (0.5,0.5) #22d3ee rise -9223372036854775808 @5"}
        << none;
    // The comparison with the own name "Ann" is exact, so "ann" and " Ann" are other people. The
    // blank of " Ann" is kept, hence the two blanks in C's label. An empty owner means no lock.
    QTest::addRow("locks: exact own name, owner untrimmed")
        << QByteArray()
        << QByteArray(R"({"trackers":["A","B","C","D"],)"
                      R"("tracker_locks":{"A":"Ann","B":"ann","C":" Ann","D":""}})")
        << none
        << QStringList{"A (0.5,0.5) #22d3ee rise 0 @0 lock[Ann] mine",
                       "B (0.5,0.5) #22d3ee rise 0 @1 \"B - locked by ann\" lock[ann]",
                       "C (0.5,0.5) #22d3ee rise 0 @2 \"C - locked by  Ann\" lock[ Ann]",
                       "D (0.5,0.5) #22d3ee rise 0 @3"}
        << none;
    QTest::addRow("free move marks its tracker")
        << QByteArray() << QByteArray(R"({"trackers":["A","B"]})") << QStringLiteral("B")
        << QStringList{"A (0.5,0.5) #22d3ee rise 0 @0", "B (0.5,0.5) #22d3ee rise 0 @1 free"}
        << none;
    // The maps are looked at when a tracker needs them: with an empty list the bad positions value
    // does no harm, while the same value with a tracker named is malformed in a row below.
    QTest::addRow("positions a number, no tracker named")
        << QByteArray() << QByteArray(R"({"trackers":[],"tracker_positions":5})") << none
        << QStringList() << none;

    // The rows from here on first read a good state with A, then a malformed one that mostly names
    // C. The expected records are still A's: a state is taken whole or not at all.
    const QStringList kept{"A (0.5,0.5) #22d3ee rise 0 @0"};
    const QByteArray a = R"({"trackers":["A"]})";
    QTest::addRow("trackers a number")
        << a << QByteArray(R"({"trackers":5})") << none << kept << "'trackers' is not a list";
    QTest::addRow("positions a number")
        << a << QByteArray(R"({"trackers":["C"],"tracker_positions":5})") << none << kept
        << "'tracker_positions' is not a map";
    QTest::addRow("position a map")
        << a << QByteArray(R"({"trackers":["C"],"tracker_positions":{"C":{"x":1}}})") << none
        << kept << "position of 'C' is not a list";
    // Unlike a coordinate, where "abc" counts as 0, a rise that is no number makes the whole state
    // malformed.
    QTest::addRow("rise text") << a
                               << QByteArray(R"({"trackers":["C"],"tracker_rises":{"C":"abc"}})")
                               << none << kept << "rise of 'C' is not an integer";
    QTest::addRow("rise NaN") << a << QByteArray(R"({"trackers":["C"],"tracker_rises":{"C":NaN}})")
                              << none << kept << "rise of 'C' is not an integer";
    // Infinity is refused although a huge finite number such as 1e300 is read as the bound.
    QTest::addRow("rise infinite")
        << a << QByteArray(R"({"trackers":["C"],"tracker_rises":{"C":-Infinity}})") << none << kept
        << "rise of 'C' is not an integer";
    QTest::addRow("rise a fraction in text")
        << a << QByteArray(R"({"trackers":["C"],"tracker_rises":{"C":"2.5"}})") << none << kept
        << "rise of 'C' is not an integer";
    QTest::addRow("locks text") << a << QByteArray(R"({"trackers":["C"],"tracker_locks":"bob"})")
                                << none << kept << "'tracker_locks' is not a map";
}

void TstCanvasState::read_trackers() {
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QString, free_move);
    QFETCH(QStringList, records);
    QFETCH(QString, malformed);

    const QString own = QStringLiteral("Ann");
    TrackerList trackers;
    if (!first.isEmpty()) {
        auto reading = sv::ui::canvas::read_trackers(state(first), trackers, own, free_move);
        // Leaves the test when the first state is malformed, so the optional is not dereferenced
        // empty.
        QVERIFY(reading.trackers);
        trackers = std::move(*reading.trackers);
    }
    const auto reading = sv::ui::canvas::read_trackers(state(second), trackers, own, free_move);
    // Compares as many characters as the row gives, so a reason may go on with more detail. For an
    // empty expectation this compares two empty strings and proves nothing; the has_value() check
    // below is what catches an unexpected failure.
    QCOMPARE(QString::fromStdString(reading.malformed).left(malformed.size()), malformed);
    QCOMPARE(reading.trackers.has_value(), malformed.isEmpty());
    QStringList seen;
    // After a malformed state there are no new records, so the ones from the first state are
    // listed instead.
    for (const TrackerRecord &record : reading.trackers.value_or(trackers))
        seen << describe(record);
    QCOMPARE(seen, records);
}

// Two records of one name (a repeated name, the first moved by a drag): what the next state
// leaves out comes from the last of them.
void TstCanvasState::repeated_name_keeps_the_last_record() {
    // The two records differ in position and rise, so the result shows which was used: the first
    // would give 0.1 and 100, the last gives 0.9 and 200. Selection goes the other way and lets
    // the first of a repeated name decide.
    TrackerList previous = model({"A", "A"});
    previous[0].nx = 0.1;
    previous[0].rise = 100;
    previous[1].nx = 0.9;
    previous[1].rise = 200;
    const auto reading = sv::ui::canvas::read_trackers(state(R"({"trackers":["A"]})"), previous,
                                                       QString(), QString());
    QVERIFY(reading.trackers);
    QCOMPARE(reading.trackers->size(), std::size_t(1));
    QCOMPARE(reading.trackers->front().nx, 0.9);
    QCOMPARE(reading.trackers->front().rise, 200);
}

void TstCanvasState::shown_labels() {
    TrackerList trackers = model({"A", "B@bob", "C@me", QStringLiteral("D@\u200e")});
    trackers.back().lock_owner = QStringLiteral("\u200e"); // an invisible owner
    // The last owner is a single invisible character. It is not an empty string, so the tracker
    // still shows as locked, though no readable name follows.
    QCOMPARE(sv::ui::canvas::shown_labels(trackers),
             QStringList({"A", "B - locked by bob", "C", QStringLiteral("D - locked by ")}));
}

void TstCanvasState::selection_after_state_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<SelectionChange>("expected");

    const QStringList abc{"A", "B", "C"};
    const QString gone = QStringLiteral("Tracker 'B' is no longer available.");
    QTest::addRow("nothing selected") << abc << "" << QStringList{"X"} << SelectionChange{};
    // The selection is matched by name, so B moving from index 1 to index 0 changes nothing.
    QTest::addRow("still there") << abc << "B" << QStringList{"B", "A"} << SelectionChange{};
    QTest::addRow("still there, locked by me")
        << abc << "B" << QStringList{"A", "B@me", "C"} << SelectionChange{};
    // B is missing, the count is still three, and index 1 now holds X, so X is taken as the
    // renamed B. The server is told, as the selected name has changed.
    QTest::addRow("renamed in place")
        << abc << "B" << QStringList{"A", "X", "C"}
        << change(Kind::Select, "X", false, "Tracker renamed to 'X'.", true);
    QTest::addRow("rename candidate locked by me")
        << abc << "B" << QStringList{"A", "X@me", "C"}
        << change(Kind::Select, "X", false, "Tracker renamed to 'X'.", true);
    // A candidate locked by someone else is not taken over; the outcome is the same as for a
    // tracker that disappeared.
    QTest::addRow("rename candidate locked by another")
        << abc << "B" << QStringList{"A", "X@bob", "C"}
        << change(Kind::Clear, "", false, gone, true);
    // C now stands at B's old index, but the count fell from three to two, so it is not mistaken
    // for a rename.
    QTest::addRow("fewer trackers")
        << abc << "B" << QStringList{"A", "C"} << change(Kind::Clear, "", false, gone, true);
    QTest::addRow("more trackers") << abc << "B" << QStringList{"A", "C", "D", "E"}
                                   << change(Kind::Clear, "", false, gone, true);
    QTest::addRow("all gone") << abc << "B" << QStringList{}
                              << change(Kind::Clear, "", false, gone, true);
    // Here the tracker still exists, so the flags are the reverse of the "gone" rows: free move
    // ends and the server is not told.
    QTest::addRow("locked by another: dropped quietly")
        << abc << "B" << QStringList{"A", "B@bob", "C"}
        << change(Kind::Clear, "", true, "Tracker locked by bob.", false);
    QTest::addRow("first of a repeated name decides")
        << abc << "B" << QStringList{"B@bob", "B"}
        << change(Kind::Clear, "", true, "Tracker locked by bob.", false);
}

void TstCanvasState::selection_after_state() {
    QFETCH(QStringList, before);
    QFETCH(QString, selected);
    QFETCH(QStringList, after);
    QFETCH(SelectionChange, expected);
    // Index and count are taken from the list before the change, as Canvas::apply() does.
    const TrackerList previous = model(before);
    const SelectionChange got = sv::ui::canvas::selection_after_state(
        selected, sv::ui::canvas::index_of(previous, selected), previous.size(), model(after));
    QCOMPARE(describe(got), describe(expected));
}

void TstCanvasState::selection_for_index_data() {
    QTest::addColumn<QStringList>("trackers");
    QTest::addColumn<int>("index");
    QTest::addColumn<SelectionChange>("expected");

    const QStringList list{"A", "B@bob", "C@me", " D "};
    // A pick that leads to no named tracker clears the selection without a status, but the server
    // is told.
    const SelectionChange clear = change(Kind::Clear, "", false, "", true);
    QTest::addRow("below the list") << list << -1 << clear;
    // The list has four entries, so 4 is the first index past its end.
    QTest::addRow("past the list") << list << 4 << clear;
    QTest::addRow("empty list") << QStringList() << 0 << clear;
    QTest::addRow("free tracker") << list << 0 << change(Kind::Select, "A", false, "", true);
    // A refused pick leaves the current selection in place: the user sees the reason and nothing
    // goes to the server.
    QTest::addRow("locked by another: refused")
        << list << 1 << change(Kind::Keep, "", false, "Tracker locked by bob.", false);
    QTest::addRow("locked by me") << list << 2 << change(Kind::Select, "C", false, "", true);
    QTest::addRow("name trimmed") << list << 3 << change(Kind::Select, "D", false, "", true);
    QTest::addRow("record without a name") << QStringList{""} << 0 << clear;
}

void TstCanvasState::selection_for_index() {
    QFETCH(QStringList, trackers);
    QFETCH(int, index);
    QFETCH(SelectionChange, expected);
    QCOMPARE(describe(sv::ui::canvas::selection_for_index(model(trackers), index)),
             describe(expected));
}

void TstCanvasState::selection_after_error_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("code");
    QTest::addColumn<SelectionChange>("expected");

    QTest::addRow("tracker locked, with text")
        << "  Locked by bob "
        << "tracker_locked" << change(Kind::Clear, "", true, "Locked by bob", false);
    // Blank text gives an empty status with no substitute, whereas an unknown tracker gets a fixed
    // text whatever the message says. Both clear the selection and end free move without telling
    // the server.
    QTest::addRow("tracker locked, blank text")
        << "  "
        << "tracker_locked" << change(Kind::Clear, "", true, "", false);
    QTest::addRow("unknown tracker")
        << "whatever"
        << "unknown_tracker"
        << change(Kind::Clear, "", true, "Selected tracker is no longer available.", false);
    // The code is matched with its case; one that does not match leaves the selection alone.
    QTest::addRow("code in another case") << "Locked"
                                          << "TRACKER_LOCKED" << SelectionChange{};
    QTest::addRow("another code") << "Nope"
                                  << "auth_failed" << SelectionChange{};
    QTest::addRow("no code") << "Send failed: x"
                             << "" << SelectionChange{};
}

void TstCanvasState::selection_after_error() {
    QFETCH(QString, message);
    QFETCH(QString, code);
    QFETCH(SelectionChange, expected);
    QCOMPARE(describe(sv::ui::canvas::selection_after_error(message, code)), describe(expected));
}

void TstCanvasState::tracker_list_empties_model_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("trackers");
    QTest::addColumn<bool>("empties");
    QTest::addRow("no names, records held") << QStringList() << QStringList{"A"} << true;
    QTest::addRow("no names, empty model") << QStringList() << QStringList() << false;
    // "Zed" is not among the records and the answer is still false: what counts is whether the
    // list of names is empty, not which names it holds.
    QTest::addRow("names") << QStringList{"Zed"} << QStringList{"A"} << false;
}

void TstCanvasState::tracker_list_empties_model() {
    QFETCH(QStringList, names);
    QFETCH(QStringList, trackers);
    QTEST(sv::ui::canvas::tracker_list_empties_model(names, model(trackers)), "empties");
}

void TstCanvasState::rise_reset_target_data() {
    QTest::addColumn<QStringList>("candidates"); // free move, drag, hover, selected
    QTest::addColumn<QString>("target");
    QTest::addRow("free move first") << QStringList{"F", "D", "H", "S"} << "F";
    QTest::addRow("then the drag") << QStringList{"", "D", "H", "S"} << "D";
    QTest::addRow("then the hover") << QStringList{"", "", "H", "S"} << "H";
    QTest::addRow("then the selection") << QStringList{"", "", "", "S"} << "S";
    QTest::addRow("none") << QStringList{"", "", "", ""} << "";
}

void TstCanvasState::rise_reset_target() {
    QFETCH(QStringList, candidates);
    // The candidates are read by position, so a row must give four strings in the order of the
    // column's comment. The first that is not empty wins.
    QTEST(sv::ui::canvas::rise_reset_target(candidates[0], candidates[1], candidates[2],
                                            candidates[3]),
          "target");
}

// Q_OBJECT in a .cpp file needs the moc output included in the same file. The two slots defined
// after it are declared in the class, so the generated code can already call them.
QTEST_MAIN(TstCanvasState)
#include "tst_canvas_state.moc"

void TstCanvasState::merged_states_act_as_applied_in_turn_data() {
    QTest::addColumn<QByteArray>("before");     // the state the canvas holds
    QTest::addColumn<QString>("selected");      // selected in it
    QTest::addColumn<QByteArrayList>("states"); // arriving together
    QTest::addColumn<int>("left");              // states left once each is merged where it may

    // The fold has to work per tracker: A ends at 0.3 from the second state, B at 0.2 from the
    // first, though the last state carries no positions at all.
    QTest::addRow("positions left out keep the latest")
        << QByteArray(R"({"trackers":["A","B"]})") << "B"
        << QByteArrayList{R"({"trackers":["A","B"],"tracker_positions":{"A":[0.1,0.1],"B":[0.2,0.2]}})",
                          R"({"trackers":["A","B"],"tracker_positions":{"A":[0.3,0.3]}})",
                          R"({"trackers":["A","B"]})"}
        << 1;
    // The null rise must survive the fold as a 0. Were it dropped as if left out, the 7 of the
    // first state would come back; the position does fall back, to 0.4.
    QTest::addRow("false position falls back, false rise is zero")
        << QByteArray(R"({"trackers":["B"],"tracker_rises":{"B":3}})") << ""
        << QByteArrayList{R"({"trackers":["B"],"tracker_positions":{"B":[0.4,0.4]},"tracker_rises":{"B":7}})",
                          R"({"trackers":["B"],"tracker_positions":{"B":null},"tracker_rises":{"B":null}})",
                          R"({"trackers":["B"],"tracker_positions":false})"}
        << 1;
    QTest::addRow("rise left out keeps the earlier one")
        << QByteArray(R"({"trackers":["B"],"tracker_rises":{"B":3}})") << ""
        << QByteArrayList{R"({"trackers":["B"],"tracker_rises":{"B":9}})", R"({"trackers":["B"]})"}
        << 1;
    // The unreadable [1,2] resets the colour, and the last state keeps that default. A fold that
    // skipped the bad entry would bring back [1,2,3].
    QTest::addRow("unreadable colour gives the default, not the earlier one")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":[9,9,9]}})") << ""
        << QByteArrayList{R"({"trackers":["A"],"tracker_colors":{"A":[1,2,3]}})",
                          R"({"trackers":["A"],"tracker_colors":{"A":[1,2]}})",
                          R"({"trackers":["A"]})"}
        << 1;
    QTest::addRow("names with blanks looked up trimmed")
        << QByteArray(R"({"trackers":["B"]})") << ""
        << QByteArrayList{R"({"trackers":[" B "],"tracker_positions":{"B":[0.3,0.7]}})",
                          R"({"trackers":[" B "]})"}
        << 1;
    // The second state folds into the first and the fourth into the third. The third has D added,
    // a different list, so it starts a new waiting state: two are left.
    QTest::addRow("renamed, then moved, then a tracker added")
        << QByteArray(R"({"trackers":["A","B","C"]})") << "B"
        << QByteArrayList{R"({"trackers":["A","X","C"]})",
                          R"({"trackers":["A","X","C"],"tracker_positions":{"X":[0.9,0.9]}})",
                          R"({"trackers":["A","X","C","D"]})",
                          R"({"trackers":["A","X","C","D"],"tracker_positions":{"D":[0.1,0.9]}})"}
        << 2;
    QTest::addRow("renamed in the middle of a run")
        << QByteArray(R"({"trackers":["A","B"]})") << "B"
        << QByteArrayList{R"({"trackers":["A","B"],"tracker_positions":{"B":[0.2,0.2]}})",
                          R"({"trackers":["A","X"]})", R"({"trackers":["A","X"]})"}
        << 2;
    // Just the two equal locked states fold, leaving three. Folding the lock away would keep B
    // selected, while in turn bob's lock clears the selection and logs a status that the later
    // release does not undo.
    QTest::addRow("lock taken and released")
        << QByteArray(R"({"trackers":["A","B"]})") << "B"
        << QByteArrayList{R"({"trackers":["A","B"]})",
                          R"({"trackers":["A","B"],"tracker_locks":{"B":"bob"}})",
                          R"({"trackers":["A","B"],"tracker_locks":{"B":"bob"}})",
                          R"({"trackers":["A","B"]})"}
        << 3;
    QTest::addRow("own lock kept")
        << QByteArray(R"({"trackers":["A","B"]})") << "B"
        << QByteArrayList{R"({"trackers":["A","B"],"tracker_locks":{"B":"Ann"}})",
                          R"({"trackers":["A","B"],"tracker_locks":{"B":"Ann"}})"}
        << 1;
    // B is back at the end, but its absence cleared the selection and told the server. The state
    // without B therefore has to stay separate from the last one.
    QTest::addRow("gone and back")
        << QByteArray(R"({"trackers":["A","B"]})") << "B"
        << QByteArrayList{R"({"trackers":["A"]})", R"({"trackers":["A"]})",
                          R"({"trackers":["A","B"]})"}
        << 2;
    // The switch does not carry over as positions do: each state sets it afresh, so the value of
    // the last one stands.
    QTest::addRow("remote switch of the last")
        << QByteArray(R"({"trackers":["A"]})") << ""
        << QByteArrayList{R"({"trackers":["A"],"remote_enabled":false})", R"({"trackers":["A"]})",
                          R"({"trackers":["A"],"remote_enabled":0})"}
        << 1;
    // The newer state cannot be read, so the waiting state's position of 0.2 must stay. Its
    // remote_enabled must not, because the newer state decides the switch even when its trackers
    // are unusable.
    QTest::addRow("unreadable newer state: only its switch")
        << QByteArray(R"({"trackers":["A","B"]})") << "B"
        << QByteArrayList{R"({"trackers":["A","B"],"tracker_positions":{"B":[0.2,0.2]},"remote_enabled":false})",
                          R"({"trackers":["A","B"],"tracker_positions":{"B":"x"}})"}
        << 1;
    // The bad rise voids the whole waiting state, so its position of 0.2 must not leak into the
    // next one: B stays at the 0.6 held before.
    QTest::addRow("unreadable waiting state: nothing of it")
        << QByteArray(R"({"trackers":["A","B"],"tracker_positions":{"B":[0.6,0.6]}})") << "B"
        << QByteArrayList{R"({"trackers":["A","B"],"tracker_positions":{"B":[0.2,0.2]},"tracker_rises":{"B":"x"}})",
                          R"({"trackers":["A","B"]})"}
        << 1;
    QTest::addRow("tracker list that is no list")
        << QByteArray(R"({"trackers":["A"]})") << "A"
        << QByteArrayList{R"({"trackers":5})", R"({"trackers":5,"remote_enabled":false})"} << 1;
    QTest::addRow("names whose text differs are not the same")
        << QByteArray(R"({"trackers":[1,2]})") << "1"
        << QByteArrayList{R"({"trackers":[1,2]})", R"({"trackers":[1.0,2]})"} << 2;
    // 1 and "1" differ in type, so they are not folded. Refusing a fold costs one more state to
    // apply, not a different outcome.
    QTest::addRow("names of another type are not the same")
        << QByteArray(R"({"trackers":["A"]})") << "A"
        << QByteArrayList{R"({"trackers":[1]})", R"({"trackers":["1"]})", R"({"trackers":[1.0]})"}
        << 3;
}

void TstCanvasState::merged_states_act_as_applied_in_turn() {
    QFETCH(QByteArray, before);
    QFETCH(QString, selected);
    QFETCH(QByteArrayList, states);

    Canvas in_turn;
    in_turn.apply(state(before));
    // Set directly after the state is applied, so the starting selection leaves no entry in the
    // log.
    in_turn.selected = selected;
    // Copied once the starting state and selection are in place, so both canvases begin equal.
    Canvas merged = in_turn;
    QList<QVariantMap> waiting;
    for (const QByteArray &json : states) {
        in_turn.apply(state(json));
        // Parsed a second time, so nothing the fold does to this map can reach the state applied
        // to in_turn.
        QVariantMap newer = state(json);
        // A state is offered to the last waiting one alone, which keeps the order of arrival. A
        // refused fold queues it as a new entry, and the isEmpty() test keeps last() off an empty
        // list.
        if (waiting.isEmpty() || !sv::remote::fold_server_states(waiting.last(), newer))
            waiting.append(newer);
    }
    for (const QVariantMap &msg : waiting)
        merged.apply(msg);
    QCOMPARE(merged.describe(), in_turn.describe());
    // The comparison above would also pass if nothing were ever folded. The count shows that
    // states merge where they may, and stay apart where they must.
    QTEST(int(waiting.size()), "left");
}
