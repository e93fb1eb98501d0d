// What a server state says about its trackers, and when two states that wait together fold into
// one: the reading field by field (hostile values included), which states fold, that a folded
// state leaves a receiver as taking each in turn would, and that every field a tracker is read
// from is carried through a fold.

#include "core/json_read.h"
#include "core/loose_values.h"
#include "remote/server_state.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QTest>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

using sv::remote::StateTracker;
using sv::remote::StateTrackers;

namespace {

// Text that does not parse is a mistake in the test itself, so it aborts the run instead of
// failing one row. The parser used here also takes NaN and Infinity, which rows below rely on.
QVariantMap state(const QByteArray &json) {
    const auto parsed = sv::json::parse(json.toStdString());
    if (!parsed)
        qFatal("bad test state: %s", json.constData());
    return sv::values::to_qvariant(*parsed).toMap();
}

// Like state, but for a bare value such as 42 or a list, which toMap would turn into an empty map.
QVariant value(const QByteArray &json) {
    const auto parsed = sv::json::parse(json.toStdString());
    if (!parsed)
        qFatal("bad test value: %s", json.constData());
    return sv::values::to_qvariant(*parsed);
}

// One tracker as read, in one line: what the state gave of each field, "-" for nothing.
QString describe(const StateTracker &t) {
    QString text = QStringLiteral("%1@%2").arg(t.name).arg(t.index);
    text += t.position ? QStringLiteral(" pos %1,%2").arg(t.position->nx).arg(t.position->ny)
                       : QStringLiteral(" pos -");
    // Three cases are kept apart: a readable colour prints its components, one given but
    // unreadable prints default, and one not given prints a dash. A receiver treats the last two
    // differently.
    if (t.colour)
        text += QStringLiteral(" rgb %1,%2,%3").arg(t.colour->r).arg(t.colour->g).arg(t.colour->b);
    else
        text += t.colour_given ? QStringLiteral(" rgb default") : QStringLiteral(" rgb -");
    text += t.rise ? QStringLiteral(" rise %1").arg(*t.rise) : QStringLiteral(" rise -");
    if (!t.lock_owner.isEmpty())
        text += QStringLiteral(" lock '%1'").arg(t.lock_owner);
    return text;
}

// A state without trackers reads as an empty list and gives an empty text, so it stays distinct
// from a reading that failed.
QString describe(const StateTrackers &reading) {
    if (!reading.trackers)
        return QStringLiteral("malformed: ") + QString::fromStdString(reading.malformed);
    QStringList lines;
    for (const StateTracker &tracker : *reading.trackers)
        lines << describe(tracker);
    return lines.join(QStringLiteral("; "));
}

// A receiver that takes states as the header says a receiver does: a field a state gives no
// value for keeps the one it had for a tracker of that name (the last of that name), a colour
// given but unreadable is the default one, a lock is never kept, and a state that cannot be read
// changes only the remote switch.
struct Receiver {
    // These are the values of a tracker whose name the receiver has not seen before: the centre,
    // the default colour, rise 0 and no lock.
    struct Values {
        double nx = 0.5;
        double ny = 0.5;
        std::optional<StateTracker::Colour> colour; // none: the default one
        qint64 rise = 0;
        QString lock_owner;
        int index = 0;
    };
    // Kept as a list in the order of the state, because a name can occur twice and a map would
    // merge the two.
    std::vector<std::pair<QString, Values>> trackers;
    bool remote = true;

    void apply(const QVariantMap &msg) {
        // The switch is taken before the reading is checked, so it changes even when the state
        // turns out to be malformed and the function returns early.
        remote = sv::remote::remote_enabled_of(msg);
        const StateTrackers reading = sv::remote::read_state_trackers(msg);
        if (!reading.trackers)
            return;
        // A snapshot of the old values by name. Inserting replaces an earlier entry, so with the
        // list A, A the second one's values are those both new trackers start from.
        QHash<QString, Values> before;
        for (const auto &[name, values] : trackers)
            before.insert(name, values);
        std::vector<std::pair<QString, Values>> now;
        for (const StateTracker &t : *reading.trackers) {
            // For an unknown name the hash hands back a default-made Values. A tracker that was
            // gone for one state thus starts afresh when its name returns.
            Values v = before.value(t.name);
            if (t.position) {
                v.nx = t.position->nx;
                v.ny = t.position->ny;
            }
            // The test is on colour_given, not on the colour: an unreadable colour arrives as
            // given but empty, and copying that emptiness is what resets the tracker to the
            // default.
            if (t.colour_given)
                v.colour = t.colour;
            if (t.rise)
                v.rise = *t.rise;
            // Lock and index are set without a condition, so a state that does not mention a lock
            // releases it.
            v.lock_owner = t.lock_owner;
            v.index = t.index;
            now.emplace_back(t.name, v);
        }
        // Replacing the whole list drops the trackers this state no longer names.
        trackers = std::move(now);
    }

    // The text stands for all that the receiver holds, one line per tracker in order and the
    // switch last, so two receivers can be compared by it.
    QString describe() const {
        QStringList lines;
        for (const auto &[name, v] : trackers) {
            QString line = QStringLiteral("%1@%2 (%3,%4) rise %5")
                               .arg(name)
                               .arg(v.index)
                               .arg(v.nx)
                               .arg(v.ny)
                               .arg(v.rise);
            line += v.colour ? QStringLiteral(" rgb %1,%2,%3")
                                   .arg(v.colour->r)
                                   .arg(v.colour->g)
                                   .arg(v.colour->b)
                             : QStringLiteral(" rgb default");
            if (!v.lock_owner.isEmpty())
                line += QStringLiteral(" lock '%1'").arg(v.lock_owner);
            lines << line;
        }
        lines << QStringLiteral("remote %1").arg(remote);
        return lines.join(QLatin1Char('\n'));
    }
};

// The states as they wait for a receiver: each folded into the last one that waits where it may.
QList<QVariantMap> folded(const QList<QVariantMap> &states) {
    // Only the last waiting state is a candidate for folding. Reaching further back would move a
    // change ahead of states that have to be seen before it.
    QList<QVariantMap> waiting;
    for (const QVariantMap &newer : states) {
        // The call in the condition does the work: on success it has already changed the last
        // waiting state in place. The empty check must come first, as there is no last state in an
        // empty list.
        if (waiting.isEmpty() || !sv::remote::fold_server_states(waiting.last(), newer))
            waiting.append(newer);
    }
    return waiting;
}

// With the default argument the receiver first takes an empty state, which names no trackers and
// leaves the switch on, so it is still as new.
QString applied(const QList<QVariantMap> &states, const QVariantMap &before = {}) {
    Receiver receiver;
    receiver.apply(before);
    for (const QVariantMap &msg : states)
        receiver.apply(msg);
    return receiver.describe();
}

} // namespace

// The reading tests compare one-line texts, while the folding tests compare what a Receiver ends
// up with, so they hold whatever shape a folded state has inside.
class TstServerState : public QObject {
    Q_OBJECT

private slots:
    void reads_trackers_data();
    void reads_trackers();
    void hostile_names_and_values();
    void a_fault_is_told_by_its_kind();
    void remote_switch_data();
    void remote_switch();
    void which_states_fold_data();
    void which_states_fold();
    void folded_state_acts_as_each_applied_data();
    void folded_state_acts_as_each_applied();
    void every_read_field_is_carried_through_a_fold();
};

// The read column holds the text that describe gives for the reading, either the trackers or the
// fault.
void TstServerState::reads_trackers_data() {
    QTest::addColumn<QByteArray>("msg");
    QTest::addColumn<QString>("read");

    // Names.
    QTest::addRow("a full state")
        << QByteArray(R"({"type":"server_state","trackers":["Spot 1"],)"
                      R"("tracker_positions":{"Spot 1":[0.25,1.0]},)"
                      R"("tracker_colors":{"Spot 1":[255,128,0]},"tracker_rises":{"Spot 1":-3},)"
                      R"("tracker_locks":{"Spot 1":"desk"},"zones":[],"remote_enabled":true})")
        << "Spot 1@0 pos 0.25,1 rgb 255,128,0 rise -3 lock 'desk'";
    // The index is the place in the list as sent: the blank, null, 0 and empty text take places 1
    // to 4, so B is read at 5.
    QTest::addRow("names trimmed, empty ones skipped but counted")
        << QByteArray(R"({"trackers":["A"," ",null,0,""," B "],"tracker_rises":{"B":4}})")
        << "A@0 pos - rgb - rise -; B@5 pos - rgb - rise 4";
    // The maps are keyed by name, so both trackers get the same entry and differ in their index
    // alone.
    QTest::addRow("a name given twice is read twice")
        << QByteArray(R"({"trackers":["A","A"],"tracker_rises":{"A":1}})")
        << "A@0 pos - rgb - rise 1; A@1 pos - rgb - rise 1";
    // The text made from the name is also the key for the maps, so the number 7 finds the entry
    // under "7".
    QTest::addRow("names that are not text: their wire text")
        << QByteArray(R"({"trackers":[7,true,2.5],"tracker_rises":{"7":1,"true":2,"2.5":3}})")
        << "7@0 pos - rgb - rise 1; true@1 pos - rgb - rise 2; 2.5@2 pos - rgb - rise 3";
    QTest::addRow("no trackers") << QByteArray(R"({})") << "";
    QTest::addRow("trackers false") << QByteArray(R"({"trackers":false})") << "";
    QTest::addRow("trackers null") << QByteArray(R"({"trackers":null})") << "";
    // Both maps are of a wrong type, yet this is no fault: the list holds a blank name only, so
    // nothing is looked up in them.
    QTest::addRow("maps never consulted without a named tracker")
        << QByteArray(R"({"trackers":[" "],"tracker_positions":5,"tracker_rises":"x"})") << "";
    QTest::addRow("entries of names not listed are ignored")
        << QByteArray(R"({"trackers":["A"],"tracker_rises":{"Z":5}})") << "A@0 pos - rgb - rise -";
    QTest::addRow("trackers a number")
        << QByteArray(R"({"trackers":5})") << "malformed: 'trackers' is not a list";
    QTest::addRow("trackers a text")
        << QByteArray(R"({"trackers":"A"})") << "malformed: 'trackers' is not a list";
    QTest::addRow("trackers a map")
        << QByteArray(R"({"trackers":{"A":1}})") << "malformed: 'trackers' is not a list";

    // Positions: clamped to 0..1; left out or false, nothing (the earlier one stands).
    QTest::addRow("position clamped")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[1.5,-0.2]}})")
        << "A@0 pos 1,0 rgb - rise -";
    // A coordinate that is missing becomes 0.5, the centre, whereas one that is present but
    // unreadable becomes 0, as the next row shows.
    QTest::addRow("position of one element")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[0.2]}})")
        << "A@0 pos 0.2,0.5 rgb - rise -";
    // The word gives 0, the numeric text is read as 0.75, and the third element is ignored.
    QTest::addRow("position elements not numbers, or numeric text")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":["abc","0.75",9]}})")
        << "A@0 pos 0,0.75 rgb - rise -";
    // NaN comes out as 1 and not as the 0 of an unreadable element, while negative infinity is
    // clamped to 0 like other values below the range.
    QTest::addRow("position non-finite")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[NaN,-Infinity]}})")
        << "A@0 pos 1,0 rgb - rise -";
    QTest::addRow("position elements that are lists or maps")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[[[0.5]],{"x":1}]}})")
        << "A@0 pos 0,0 rgb - rise -";
    // A null entry counts as not given, so a receiver keeps the earlier position. The same goes
    // for an empty list and for false in place of the whole map.
    QTest::addRow("position null")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":null}})")
        << "A@0 pos - rgb - rise -";
    QTest::addRow("position empty list")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[]}})")
        << "A@0 pos - rgb - rise -";
    QTest::addRow("positions false")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":false})")
        << "A@0 pos - rgb - rise -";
    // A value that is neither false nor a list is a fault, and it costs the whole state, not just
    // this position.
    QTest::addRow("position a number")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":5}})")
        << "malformed: position of 'A' is not a list";
    QTest::addRow("position a map")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":{"x":1}}})")
        << "malformed: position of 'A' is not a list";
    QTest::addRow("position true")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":true}})")
        << "malformed: position of 'A' is not a list";
    QTest::addRow("positions not a map")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":[1,2]})")
        << "malformed: 'tracker_positions' is not a map";

    // Colours: cut toward zero and limited to 0..255; given but unreadable, the default one.
    QTest::addRow("colour limited and cut")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":[300,-5,12.7,99]}})")
        << "A@0 pos - rgb 255,0,12 rise -";
    // Values far beyond an integer's range still end at the nearest limit, 255 or 0, and a whole
    // number in text is accepted as a component.
    QTest::addRow("colour huge components")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":[1e300,-1e300,"7"]}})")
        << "A@0 pos - rgb 255,0,7 rise -";
    // Two components are too few. Unlike a bad position, a bad colour does not make the state
    // malformed: it reads as given with no value, and the rest stays usable.
    QTest::addRow("colour too short")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":[1,2]}})")
        << "A@0 pos - rgb default rise -";
    QTest::addRow("colour a number") << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":7}})")
                                     << "A@0 pos - rgb default rise -";
    QTest::addRow("colour a map") << QByteArray(
                                         R"({"trackers":["A"],"tracker_colors":{"A":{"r":1}}})")
                                  << "A@0 pos - rgb default rise -";
    // One bad component voids the whole colour. Text has to hold a whole number here, although the
    // plain number 12.7 above was cut to 12.
    QTest::addRow("colour component a fraction in text")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":["1.5",0,0]}})")
        << "A@0 pos - rgb default rise -";
    // NaN makes a colour unreadable, while in a position it still gives a coordinate.
    QTest::addRow("colour component NaN")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":[NaN,0,0]}})")
        << "A@0 pos - rgb default rise -";
    // Null is the same as leaving the colour out, so the earlier one stands and is not replaced by
    // the default.
    QTest::addRow("colour null") << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":null}})")
                                 << "A@0 pos - rgb - rise -";
    QTest::addRow("colours not a map") << QByteArray(R"({"trackers":["A"],"tracker_colors":"red"})")
                                       << "malformed: 'tracker_colors' is not a map";

    // Rises: no range; false gives 0; beyond 64 bits the nearest bound.
    QTest::addRow("rise cut toward zero")
        << QByteArray(R"({"trackers":["A","B"],"tracker_rises":{"A":2.9,"B":-3.9}})")
        << "A@0 pos - rgb - rise 2; B@1 pos - rgb - rise -3";
    // Here null does give a value: the rise becomes 0 and overwrites the earlier one. Only a rise
    // that is left out keeps what the receiver had.
    QTest::addRow("rise false values give zero")
        << QByteArray(R"({"trackers":["A","B","C"],"tracker_rises":{"A":null,"B":false,"C":""}})")
        << "A@0 pos - rgb - rise 0; B@1 pos - rgb - rise 0; C@2 pos - rgb - rise 0";
    QTest::addRow("rise in text") << QByteArray(
                                         R"({"trackers":["A"],"tracker_rises":{"A":" -12 "}})")
                                  << "A@0 pos - rgb - rise -12";
    // A and C share the placeholder %1, so one arg call fills in the upper bound for both, and %2
    // takes the lower bound for B.
    QTest::addRow("rise beyond 64 bits")
        << QByteArray(R"({"trackers":["A","B","C"],"tracker_rises":)"
                      R"({"A":1e30,"B":-1e30,"C":"99999999999999999999999"}})")
        << QStringLiteral("A@0 pos - rgb - rise %1; B@1 pos - rgb - rise %2; "
                          "C@2 pos - rgb - rise %1")
               .arg(std::numeric_limits<qint64>::max())
               .arg(std::numeric_limits<qint64>::min());
    // An unreadable rise has no default to fall back to and makes the whole state malformed,
    // unlike an unreadable colour.
    QTest::addRow("rise a word") << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":"x"}})")
                                 << "malformed: rise of 'A' is not an integer";
    QTest::addRow("rise a fraction in text")
        << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":"1.5"}})")
        << "malformed: rise of 'A' is not an integer";
    QTest::addRow("rise a list") << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":[1]}})")
                                 << "malformed: rise of 'A' is not an integer";
    // Infinity is refused, although the finite 1e30 is cut to the nearest bound.
    QTest::addRow("rise infinite")
        << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":Infinity}})")
        << "malformed: rise of 'A' is not an integer";
    QTest::addRow("rise NaN") << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":NaN}})")
                              << "malformed: rise of 'A' is not an integer";
    QTest::addRow("rises not a map") << QByteArray(R"({"trackers":["A"],"tracker_rises":[1]})")
                                     << "malformed: 'tracker_rises' is not a map";

    // Locks: the owner as sent, never trimmed; false means no lock.
    QTest::addRow("locks as sent")
        << QByteArray(R"({"trackers":["A","B","C","D"],"tracker_locks":)"
                      R"({"A":" bob ","B":"","C":null,"D":7}})")
        << "A@0 pos - rgb - rise - lock ' bob '; B@1 pos - rgb - rise -; "
           "C@2 pos - rgb - rise -; D@3 pos - rgb - rise - lock '7'";
    QTest::addRow("locks not a map") << QByteArray(R"({"trackers":["A"],"tracker_locks":"bob"})")
                                     << "malformed: 'tracker_locks' is not a map";

    // The first field that cannot be read, tracker by tracker, is the one reported; one such
    // field stops the whole reading.
    QTest::addRow("position before rise")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":5},"tracker_rises":{"A":"x"}})")
        << "malformed: position of 'A' is not a list";
    // All three maps are wrong, and only the first in the order of reading is told: positions,
    // colours, locks, rises.
    QTest::addRow("colours before locks before rises")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":1,"tracker_locks":1,)"
                      R"("tracker_rises":1})")
        << "malformed: 'tracker_colors' is not a map";
    QTest::addRow("locks before rises")
        << QByteArray(R"({"trackers":["A"],"tracker_locks":1,"tracker_rises":1})")
        << "malformed: 'tracker_locks' is not a map";
    // A was readable, but nothing of it is handed out: a reading holds every named tracker or
    // none.
    QTest::addRow("a later tracker stops the reading")
        << QByteArray(R"({"trackers":["A","B"],"tracker_rises":{"A":1,"B":"x"}})")
        << "malformed: rise of 'B' is not an integer";
}

void TstServerState::reads_trackers() {
    QFETCH(QByteArray, msg);
    const StateTrackers reading = sv::remote::read_state_trackers(state(msg));
    // QTEST compares with the column named read in the current row.
    QTEST(describe(reading), "read");
    // The fault is told exactly when nothing was read.
    QCOMPARE(reading.malformed.empty(), reading.trackers.has_value());
}

void TstServerState::hostile_names_and_values() {
    // A long name in a fault is quoted by its start only, and control characters in it are
    // escaped, so that a peer cannot flood or forge the log line that tells the fault.
    const QString long_name = QString(100000, QLatin1Char('n'));
    // The map is built directly and not from JSON. The same name is list entry and key, and "x" is
    // no integer, so the fault has to quote the name.
    QVariantMap msg{{"trackers", QVariantList{long_name}},
                    {"tracker_rises", QVariantMap{{long_name, "x"}}}};
    StateTrackers reading = sv::remote::read_state_trackers(msg);
    QVERIFY(!reading.trackers);
    // The name has 100000 characters, so staying under 400 shows that it was cut. The failure
    // message is cut as well, or it would flood the test output itself.
    QVERIFY2(reading.malformed.size() < 400, reading.malformed.substr(0, 400).c_str());
    QVERIFY(reading.malformed.starts_with("rise of 'nnnn"));

    // Besides a line feed and a terminal escape, the name ends in half of a surrogate pair, which
    // has no valid UTF-8 form, so turning it into log text must cope with that too.
    const QString forged = QStringLiteral("A\nCRITICAL forged\x1b[31m") + QChar(0xD800);
    msg = {{"trackers", QVariantList{forged}}, {"tracker_positions", QVariantMap{{forged, 1}}}};
    reading = sv::remote::read_state_trackers(msg);
    QVERIFY(!reading.trackers);
    QVERIFY2(reading.malformed.find('\n') == std::string::npos, reading.malformed.c_str());
    QVERIFY2(reading.malformed.find('\x1b') == std::string::npos, reading.malformed.c_str());

    // Deeply nested values where a number or a list is expected read as no number.
    QVariant deep = 0.25;
    // Each round wraps the value in one more list, 10000 deep around the 0.25. The inner number
    // must not be dug out: the coordinate reads as 0 and the colour as unreadable.
    for (int i = 0; i < 10000; ++i)
        deep = QVariantList{deep};
    msg = {{"trackers", QVariantList{"A"}},
           {"tracker_positions", QVariantMap{{"A", QVariantList{deep, 0.5}}}},
           {"tracker_colors", QVariantMap{{"A", QVariantList{deep, deep, deep}}}}};
    QCOMPARE(describe(sv::remote::read_state_trackers(msg)),
             QStringLiteral("A@0 pos 0,0.5 rgb default rise -"));

    // Many trackers: each read, in order, with its own entries.
    constexpr int kMany = 50000;
    QVariantList names;
    QVariantMap rises;
    // The rise equals the index, so a tracker that was given another one's entry would show.
    for (int i = 0; i < kMany; ++i) {
        const QString name = QStringLiteral("T%1").arg(i);
        names.append(name);
        rises.insert(name, i);
    }
    msg = {{"trackers", names}, {"tracker_rises", rises}};
    reading = sv::remote::read_state_trackers(msg);
    // The list has to be known to exist before the next lines look into it.
    QVERIFY(reading.trackers);
    QCOMPARE(reading.trackers->size(), std::size_t(kMany));
    // One arg call fills all three placeholders, so the last tracker must read as T49999 at index
    // 49999 with rise 49999.
    QCOMPARE(describe(reading.trackers->back()),
             QStringLiteral("T%1@%1 pos - rgb - rise %1").arg(kMany - 1));
}

void TstServerState::a_fault_is_told_by_its_kind() {
    // One kind of fault names one place, whichever tracker shows it; another kind another place.
    const auto cause_of = [](const QByteArray &json) {
        const StateTrackers reading = sv::remote::read_state_trackers(state(json));
        if (reading.trackers)
            qFatal("read: %s", json.constData());
        return std::make_pair(QByteArray(reading.cause.filename), reading.cause.line);
    };
    const auto rise_a = cause_of(R"({"trackers":["A"],"tracker_rises":{"A":"x"}})");
    // Differs from the first in both the tracker and the wrong value, a list in place of a word,
    // yet must name the same place.
    const auto rise_b = cause_of(R"({"trackers":["B"],"tracker_rises":{"B":[1]}})");
    const auto position = cause_of(R"({"trackers":["A"],"tracker_positions":{"A":5}})");
    const auto names = cause_of(R"({"trackers":5})");
    const auto map = cause_of(R"({"trackers":["A"],"tracker_rises":5})");
    QVERIFY(rise_a.first.endsWith("server_state.cpp"));
    QVERIFY(rise_a.second > 0);
    QCOMPARE(rise_b, rise_a);
    QVERIFY(position != rise_a);
    QVERIFY(names != rise_a && names != position);
    // The causes must differ pair by pair, so that faults can be told apart by their place alone.
    QVERIFY(map != rise_a && map != position && map != names);
}

void TstServerState::remote_switch_data() {
    QTest::addColumn<QByteArray>("msg");
    QTest::addColumn<bool>("enabled");
    // A missing switch means on, whereas null further down means off: a key that is present counts
    // by its value, and text other than the empty one is true whatever it says.
    QTest::addRow("missing") << QByteArray(R"({})") << true;
    QTest::addRow("true") << QByteArray(R"({"remote_enabled":true})") << true;
    QTest::addRow("1") << QByteArray(R"({"remote_enabled":1})") << true;
    QTest::addRow("text") << QByteArray(R"({"remote_enabled":"no"})") << true;
    QTest::addRow("false") << QByteArray(R"({"remote_enabled":false})") << false;
    QTest::addRow("0") << QByteArray(R"({"remote_enabled":0})") << false;
    QTest::addRow("null") << QByteArray(R"({"remote_enabled":null})") << false;
    QTest::addRow("empty text") << QByteArray(R"({"remote_enabled":""})") << false;
}

void TstServerState::remote_switch() {
    QFETCH(QByteArray, msg);
    QTEST(sv::remote::remote_enabled_of(state(msg)), "enabled");
}

// The waiting state is the older one and the one that is changed. The newer state is only read.
void TstServerState::which_states_fold_data() {
    QTest::addColumn<QByteArray>("waiting");
    QTest::addColumn<QByteArray>("newer");
    QTest::addColumn<bool>("folds");

    QTest::addRow("same trackers")
        << QByteArray(R"({"trackers":["A","B"],"tracker_positions":{"A":[0.1,0.1]}})")
        << QByteArray(R"({"trackers":["A","B"],"tracker_positions":{"A":[0.2,0.2]},)"
                      R"("tracker_rises":{"B":3},"tracker_colors":{"B":[1,2,3]}})")
        << true;
    // The newer state leaves the switch out, which means on, so the folded state must not keep the
    // false of the waiting one.
    QTest::addRow("only the switch differs")
        << QByteArray(R"({"trackers":["A"],"remote_enabled":false})")
        << QByteArray(R"({"trackers":["A"]})") << true;
    // A lock does not stand in the way by itself, only a change of its owner does.
    QTest::addRow("same lock held")
        << QByteArray(R"({"trackers":["A"],"tracker_locks":{"A":"bob"}})")
        << QByteArray(R"({"trackers":["A"],"tracker_locks":{"A":"bob"},"tracker_rises":{"A":1}})")
        << true;
    // The lists must match entry by entry, as a receiver drops the values of a name that
    // disappears, and a fold would hide that step.
    QTest::addRow("renamed") << QByteArray(R"({"trackers":["A","B"]})")
                             << QByteArray(R"({"trackers":["A","X"]})") << false;
    QTest::addRow("one gone") << QByteArray(R"({"trackers":["A","B"]})")
                              << QByteArray(R"({"trackers":["A"]})") << false;
    QTest::addRow("one added") << QByteArray(R"({"trackers":["A"]})")
                               << QByteArray(R"({"trackers":["A","B"]})") << false;
    // The same names in another order give the trackers other indexes, so the two states are kept
    // apart.
    QTest::addRow("order changed") << QByteArray(R"({"trackers":["A","B"]})")
                                   << QByteArray(R"({"trackers":["B","A"]})") << false;
    // Both entries read as the name A, yet they do not fold: the entries are compared as sent and
    // not by the trimmed name.
    QTest::addRow("blanks around a name")
        << QByteArray(R"({"trackers":["A"]})") << QByteArray(R"({"trackers":[" A"]})") << false;
    QTest::addRow("a name of another type")
        << QByteArray(R"({"trackers":[1]})") << QByteArray(R"({"trackers":["1"]})") << false;
    // The two numbers are equal, but their texts 1 and 1.0 are different names and different keys
    // in the maps.
    QTest::addRow("a name whose text differs")
        << QByteArray(R"({"trackers":[1]})") << QByteArray(R"({"trackers":[1.0]})") << false;
    // A receiver has to see each change of owner, so taking, releasing and passing on a lock all
    // keep the states apart.
    QTest::addRow("lock taken") << QByteArray(R"({"trackers":["A"]})")
                                << QByteArray(R"({"trackers":["A"],"tracker_locks":{"A":"bob"}})")
                                << false;
    QTest::addRow("lock released")
        << QByteArray(R"({"trackers":["A"],"tracker_locks":{"A":"bob"}})")
        << QByteArray(R"({"trackers":["A"],"tracker_locks":{}})") << false;
    QTest::addRow("lock passed on")
        << QByteArray(R"({"trackers":["A"],"tracker_locks":{"A":"bob"}})")
        << QByteArray(R"({"trackers":["A"],"tracker_locks":{"A":"ann"}})") << false;
    // The unreadable state still folds, since a receiver would take nothing but its switch.
    QTest::addRow("unreadable newer state")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[0.1,0.1]}})")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":"x"}})") << true;
    // The waiting state would have changed nothing but the switch, and the newer state sets that
    // anew.
    QTest::addRow("unreadable waiting state")
        << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":"x"}})")
        << QByteArray(R"({"trackers":["A"]})") << true;
}

void TstServerState::which_states_fold() {
    QFETCH(QByteArray, waiting);
    QFETCH(QByteArray, newer);
    QFETCH(bool, folds);
    // A copy of its own, since a fold writes into its first argument. The original is parsed again
    // below for comparison.
    QVariantMap into = state(waiting);
    QCOMPARE(sv::remote::fold_server_states(into, state(newer)), folds);
    if (folds) {
        // The one folded state must leave a new receiver just as the two states taken in turn do.
        QCOMPARE(applied({into}), applied({state(waiting), state(newer)}));
    } else {
        QCOMPARE(into, state(waiting)); // left as it was
    }
}

void TstServerState::folded_state_acts_as_each_applied_data() {
    QTest::addColumn<QByteArray>("before");     // what the receiver took before
    QTest::addColumn<QByteArrayList>("states"); // waiting together
    QTest::addColumn<int>("left");              // states left once each is folded where it may

    // A ends at 0.3,0.3 from the second state and B at 0.2,0.2 from the first, so entries of
    // different ages meet in one folded state.
    QTest::addRow("positions left out keep the latest")
        << QByteArray(R"({"trackers":["A","B"]})")
        << QByteArrayList{R"({"trackers":["A","B"],"tracker_positions":{"A":[0.1,0.1],"B":[0.2,0.2]}})",
                          R"({"trackers":["A","B"],"tracker_positions":{"A":[0.3,0.3]}})",
                          R"({"trackers":["A","B"]})"}
        << 1;
    // The null position keeps 0.4,0.4, while the null rise replaces 7 by 0. The last state does
    // not mention rises, so that 0 has to survive, and neither 7 nor the earlier 3 may come back.
    QTest::addRow("false position and colour fall back, false rise is zero")
        << QByteArray(R"({"trackers":["B"],"tracker_rises":{"B":3}})")
        << QByteArrayList{R"({"trackers":["B"],"tracker_positions":{"B":[0.4,0.4]},)"
                          R"("tracker_colors":{"B":[1,2,3]},"tracker_rises":{"B":7}})",
                          R"({"trackers":["B"],"tracker_positions":{"B":null},)"
                          R"("tracker_colors":{"B":[]},"tracker_rises":{"B":null}})",
                          R"({"trackers":["B"],"tracker_positions":false,"tracker_colors":0})"}
        << 1;
    // The result is 9 from the first waiting state and not the 3 from before. An empty map counts
    // as leaving the rise out, just like no map.
    QTest::addRow("rise left out keeps the earlier one")
        << QByteArray(R"({"trackers":["B"],"tracker_rises":{"B":3}})")
        << QByteArrayList{R"({"trackers":["B"],"tracker_rises":{"B":9}})", R"({"trackers":["B"]})",
                          R"({"trackers":["B"],"tracker_rises":{}})"}
        << 1;
    // The two-component colour resets A to the default, and the last state leaves that standing.
    // Carrying 1,2,3 past the unreadable entry would be wrong, and so would dropping the entry,
    // which would bring 9,9,9 back.
    QTest::addRow("unreadable colour gives the default, not the earlier one")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":[9,9,9]}})")
        << QByteArrayList{R"({"trackers":["A"],"tracker_colors":{"A":[1,2,3]}})",
                          R"({"trackers":["A"],"tracker_colors":{"A":[1,2]}})",
                          R"({"trackers":["A"]})"}
        << 1;
    // The list says " B " and the map says "B". Looking for the untrimmed name during the fold
    // would lose 0.3,0.7.
    QTest::addRow("names with blanks looked up trimmed")
        << QByteArray(R"({"trackers":["B"]})")
        << QByteArrayList{R"({"trackers":[" B "],"tracker_positions":{"B":[0.3,0.7]}})",
                          R"({"trackers":[" B "]})"}
        << 1;
    // Both trackers keep the 5, though the map can hold just one entry for the two.
    QTest::addRow("a name given twice")
        << QByteArray(R"({"trackers":["A","A"]})")
        << QByteArrayList{R"({"trackers":["A","A"],"tracker_rises":{"A":5}})",
                          R"({"trackers":["A","A"]})"}
        << 1;
    QTest::addRow("own lock kept along")
        << QByteArray(R"({"trackers":["A"]})")
        << QByteArrayList{R"({"trackers":["A"],"tracker_locks":{"A":"ann"},"tracker_rises":{"A":2}})",
                          R"({"trackers":["A"],"tracker_locks":{"A":"ann"}})"}
        << 1;
    // The second state folds into the first. The third adds D and has to wait on its own, and the
    // fourth folds into it, which leaves two.
    QTest::addRow("renamed, then moved, then a tracker added")
        << QByteArray(R"({"trackers":["A","B","C"]})")
        << QByteArrayList{R"({"trackers":["A","X","C"]})",
                          R"({"trackers":["A","X","C"],"tracker_positions":{"X":[0.9,0.9]}})",
                          R"({"trackers":["A","X","C","D"]})",
                          R"({"trackers":["A","X","C","D"],"tracker_positions":{"D":[0.1,0.9]}})"}
        << 2;
    // Taking the lock and releasing it each start a new waiting state, and only the repeated lock
    // folds, so three of the four are left.
    QTest::addRow("lock taken and released")
        << QByteArray(R"({"trackers":["A"]})")
        << QByteArrayList{R"({"trackers":["A"],"tracker_rises":{"A":1}})",
                          R"({"trackers":["A"],"tracker_locks":{"A":"bob"}})",
                          R"({"trackers":["A"],"tracker_locks":{"A":"bob"}})",
                          R"({"trackers":["A"]})"}
        << 3;
    // The switch goes off, on and off again. Only the last value counts, even though it is written
    // as 0 and not as false.
    QTest::addRow("remote switch of the last")
        << QByteArray(R"({"trackers":["A"]})")
        << QByteArrayList{R"({"trackers":["A"],"remote_enabled":false})", R"({"trackers":["A"]})",
                          R"({"trackers":["A"],"remote_enabled":0})"}
        << 1;
    // The position 0.2,0.2 of the first state stays, but the switch turns on again, because the
    // unreadable state leaves it out and that means on.
    QTest::addRow("unreadable newer state: only its switch")
        << QByteArray(R"({"trackers":["A"]})")
        << QByteArrayList{R"({"trackers":["A"],"tracker_positions":{"A":[0.2,0.2]},"remote_enabled":false})",
                          R"({"trackers":["A"],"tracker_positions":{"A":"x"}})"}
        << 1;
    // The position 0.2,0.2 looks usable, but the bad rise voids the whole state. The fold must not
    // carry it over, so the receiver stays at 0.6,0.6.
    QTest::addRow("unreadable waiting state: nothing of it")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[0.6,0.6]}})")
        << QByteArrayList{R"({"trackers":["A"],"tracker_positions":{"A":[0.2,0.2]},"tracker_rises":{"A":"x"}})",
                          R"({"trackers":["A"]})"}
        << 1;
    // Neither state can be read, so A keeps its rise of 4 and only the switch goes off. Two equal
    // faulty lists still fold into one.
    QTest::addRow("tracker list that is no list")
        << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":4}})")
        << QByteArrayList{R"({"trackers":5})", R"({"trackers":5,"remote_enabled":false})"} << 1;
}

void TstServerState::folded_state_acts_as_each_applied() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArrayList, states);

    QList<QVariantMap> arriving;
    for (const QByteArray &json : states)
        arriving.append(state(json));
    const QList<QVariantMap> waiting = folded(arriving);
    // Both receivers start from the same earlier state. Its values show through wherever a fold
    // loses an entry, which a receiver starting from nothing might not reveal.
    QCOMPARE(applied(waiting, state(before)), applied(arriving, state(before)));
    // The count guards the other side: without it, a fold that refused everything would pass the
    // comparison above.
    QTEST(int(waiting.size()), "left");
}

void TstServerState::every_read_field_is_carried_through_a_fold() {
    // For each field a tracker is read from, an entry the receiver would act on, and whether a
    // newer state that differs in it may fold (a field a receiver acts on when it changes may
    // not: then the fold leaves it out of its reach by refusing).
    struct Sample {
        QByteArray entry;
        bool folds_when_changed;
    };
    // Each entry has to differ from what a new receiver starts with, or losing it in a fold would
    // go unseen. A lock is the one field whose change forbids folding.
    const QHash<QString, Sample> samples{
        {"tracker_positions", {"[0.25,0.75]", true}},
        {"tracker_colors", {"[1,2,3]", true}},
        {"tracker_rises", {"42", true}},
        {"tracker_locks", {"\"bob\"", false}},
    };
    // The list of fields comes from the code under test, so a field added there fails here until
    // it gets a sample.
    const QStringList fields = sv::remote::state_tracker_fields();
    QVERIFY(!fields.isEmpty());
    // A set drops repeats, so equal sizes mean that no field is listed twice.
    QCOMPARE(fields.size(), QSet<QString>(fields.cbegin(), fields.cend()).size());

    for (const QString &field : fields) {
        const QByteArray context = field.toUtf8();
        // This check has to come before the lookup below, which would hand back an empty sample
        // for an unknown field without complaint.
        QVERIFY2(samples.contains(field),
                 ("a field without a sample here (say how it folds): " + context).constData());
        const Sample &sample = samples[field];

        // The waiting state gives the entry for A (and for B, which the newer state keeps).
        QVariantMap waiting{
            {"trackers", QVariantList{"A", "B"}},
            {field, QVariantMap{{"A", value(sample.entry)}, {"B", value(sample.entry)}}}};
        // The sample is one the receiver sees.
        QVERIFY2(applied({waiting}) != applied({state(R"({"trackers":["A","B"]})")}),
                 context.constData());

        // Newer states that leave A's entry out in every way a state can; each keeps B's.
        const QVariantMap keep_b{{"B", value(sample.entry)}};
        // A's entry is left out, null, missing with its whole map, or gone because the map is
        // false. The first two give B's entry again. The last two give none, so where the states
        // fold, B's value must come over from the waiting one.
        const QList<QVariantMap> newer{
            {{"trackers", QVariantList{"A", "B"}}, {field, keep_b}},
            {{"trackers", QVariantList{"A", "B"}},
             {field, QVariantMap{{"A", QVariant()}, {"B", value(sample.entry)}}}},
            {{"trackers", QVariantList{"A", "B"}}},
            {{"trackers", QVariantList{"A", "B"}}, {field, false}},
        };
        for (qsizetype n = 0; n < newer.size(); ++n) {
            // The number tells in the failure message which of the four ways went wrong.
            const QByteArray where = context + " #" + QByteArray::number(n);
            // A fresh copy for each round, as a successful fold changes it.
            QVariantMap into = waiting;
            const bool folds = sv::remote::fold_server_states(into, newer[n]);
            // For locks all four ways release A's lock, so each must be refused. For the other
            // fields each must fold.
            QVERIFY2(folds == sample.folds_when_changed,
                     (where + (folds ? ": folded" : ": refused")).constData());
            // With a null rise both sides end at 0, and with a rise left out both keep 42: the
            // fold has to tell these two apart.
            if (folds)
                QVERIFY2(applied({into}) == applied({waiting, newer[n]}), where.constData());
        }
        // The same entry again always folds, and carries it.
        QVariantMap into = waiting;
        // Even a lock folds here, because its owner stays the same. The target is a copy, so the
        // waiting state can serve as the newer one unchanged.
        QVERIFY2(sv::remote::fold_server_states(into, waiting), context.constData());
        QVERIFY2(applied({into}) == applied({waiting}), context.constData());
    }
}

// The macro supplies main and the application object. The moc output is included below because the
// test class is defined in this source file.
QTEST_MAIN(TstServerState)
#include "tst_server_state.moc"
