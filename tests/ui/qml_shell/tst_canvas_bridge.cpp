// The canvas bridge against the fake server over loopback: the tracker model built from
// server states, the selection kept in step with the server, the list's rows, malformed states
// in the log, and what a lost connection resets.

#include "canvas_fixture.h"

#include "core/logging.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "ui/qml_shell/choice_list_model.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>

using sv::remote::Json;
using sv::test::CanvasFixture;
using sv::test::CountingSurface;
using sv::test::jpeg;
using sv::test::kWaitMs;
using sv::test::login_and_select_alpha;
using sv::test::receiver_of;

// Each test slot builds a CanvasFixture of its own, so no selection, tracker list or connection
// carries over from one test to the next. A fixture logs in first; then states are pushed from the
// server side, and the bridge's properties, its signals and the messages the server received are
// compared.
class TstCanvasBridge : public QObject {
    Q_OBJECT

private slots:
    void new_bridge_sends_nothing();
    void loss_before_authentication();
    // Qt Test pairs a slot ending in _data with the slot of the same name without it: the first
    // fills a table, the second runs once per row. Renaming one of a pair means renaming the
    // other.
    void server_state_merge_data();
    void server_state_merge();
    void rename_rule_data();
    void rename_rule();
    void rename_send_failure_keeps_disconnected_status();
    void rename_seen_in_states_that_arrive_together();
    void selection_kept_through_states_folded_for_a_busy_window_data();
    void selection_kept_through_states_folded_for_a_busy_window();
    void lock_rule_drops_selection_quietly();
    void list_rows_follow_states_data();
    void list_rows_follow_states();
    void list_selection_agrees_with_the_bridge_data();
    void list_selection_agrees_with_the_bridge();
    void malformed_state_partial_update_data();
    void malformed_state_partial_update();
    void malformed_state_flood_keeps_log_small_data();
    void malformed_state_flood_keeps_log_small();
    void malformed_state_causes_each_reach_the_log();
    void selection();
    void tracker_list_and_errors();
    void connection_loss_resets_canvas();
};

namespace {

// What the tracker list's model tells its view, one line per signal.
void record_rows(sv::ui::ChoiceListModel *model, QObject *scope, QStringList &lines) {
    // The scope object bounds the connections: they end when it is destroyed. The lambdas hold
    // lines by reference, so the list has to outlive scope, and callers declare it first.
    QObject::connect(model, &QAbstractItemModel::rowsInserted, scope,
                     [&lines](const QModelIndex &, int first, int last) {
                         lines << QStringLiteral("insert %1-%2").arg(first).arg(last);
                     });
    // The row numbers reach the text as the model gives them, both ends included: one row removed
    // at the end of a list of three reads "remove 2-2".
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, scope,
                     [&lines](const QModelIndex &, int first, int last) {
                         lines << QStringLiteral("remove %1-%2").arg(first).arg(last);
                     });
    QObject::connect(model, &QAbstractItemModel::modelReset, scope,
                     [&lines] { lines << QStringLiteral("reset"); });
    QObject::connect(
        model, &QAbstractItemModel::dataChanged, scope,
        [model, &lines](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
            QStringList names;
            // A role number the model has no name for is left out of the text. A change sent with
            // an empty role list gives a line with nothing after the row range.
            for (int role : roles) {
                if (model->roleNames().contains(role))
                    names << QString::fromLatin1(model->roleNames().value(role));
            }
            // Sorted by name, so that the expected text does not depend on the order in which the
            // model lists the changed roles.
            names.sort();
            lines << QStringLiteral("data %1-%2 %3")
                         .arg(from.row())
                         .arg(to.row())
                         .arg(names.join(QLatin1Char(',')));
        });
}

// Keeps this (the GUI) thread busy, as a stalled window would, until the session's reader has
// read a hello of `version`: everything the server wrote before it has been read by then.
bool gui_held_until_hello(const sv::RemoteClientSession &session, const QString &version) {
    // The wait sleeps and does not turn the event loop, unlike the QTRY macros. Whatever the
    // reader queues for this thread therefore piles up until the caller runs the loop again. The
    // version waited for must differ from the one the session already holds, or the wait ends at
    // once.
    QElapsedTimer busy;
    busy.start();
    while (session.server_app_version() != version && busy.elapsed() < kWaitMs)
        QThread::msleep(5);
    // The loop ends on the version or on the time limit, so the version is compared once more to
    // tell the two apart.
    return session.server_app_version() == version;
}

// A session log file on a clock the test moves (read by every thread that logs); the file is
// let go and the steady clock given back at the end.
struct SessionLogOnClock {
    // Declared ahead of file, whose initial value is built from its path. Members are destroyed
    // after the destructor's body, so the directory is removed once the sinks have let go of the
    // file.
    QTemporaryDir dir;
    const std::filesystem::path file =
        std::filesystem::path(dir.path().toStdString()) / "session.log";
    // Atomic because logging threads read it while the test thread moves it. It starts at the
    // default time point and changes in step() alone, so the time that passes on this clock does
    // not depend on how fast the machine is.
    std::atomic<sv::SteadyTime> now{sv::SteadyTime{}};

    SessionLogOnClock() {
        // Set before the file is attached, so that the log file starts out on the test's clock.
        // The function holds a pointer to this object.
        sv::log::set_clock([this] { return now.load(); });
        sv::log::attach_file(file, spdlog::level::info);
    }
    ~SessionLogOnClock() {
        // The sinks go first, while the clock they may ask is still in place; then the clock
        // function goes, which would otherwise point at a destroyed object. A test that has read
        // its file has detached the sinks already, and this call then repeats that.
        sv::log::detach_all_sinks();
        sv::log::set_clock({});
    }
    // A copy would share the global clock function, which reads the first object's time, and the
    // end of either one would take the clock from both.
    SessionLogOnClock(const SessionLogOnClock &) = delete;
    SessionLogOnClock &operator=(const SessionLogOnClock &) = delete;

    // The load and the store are two separate operations, so one thread alone may step the clock;
    // the other threads just read it.
    void step(sv::SteadyTime::duration by) { now = now.load() + by; }
};

} // namespace
void TstCanvasBridge::new_bridge_sends_nothing() {
    CanvasFixture fx(sv::test::server_options(false, false));
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Waiting for remote canvas..."));
    QVERIFY(fx.bridge->remoteEnabled());
    QVERIFY(!fx.bridge->hasFrame());
    QVERIFY(!fx.bridge->freeMoveActive());
    QCOMPARE(fx.bridge->selectedTrackerIndex(), -1);

    // A connection without authentication changes nothing on the canvas and starts no relay.
    QSignalSpy status(fx.bridge, &sv::ui::ClientCanvasBridge::statusChanged);
    QVERIFY(fx.login(false));
    // Something missing can be checked only once the exchange has settled: without the flush, an
    // empty list of subscriptions could merely mean that the message was still on its way.
    fx.flush();
    QCOMPARE(status.size(), 0);
    QVERIFY(fx.sent("video_subscribe").isEmpty());
    QCOMPARE(fx.server.received_types().first(), QStringLiteral("hello"));
}

void TstCanvasBridge::loss_before_authentication() {
    CanvasFixture fx(sv::test::server_options(false, false));
    QVERIFY(fx.login(false));
    // Both spies are set up after the login, so they count what the loss itself emits.
    QSignalSpy trackers(fx.bridge, &sv::ui::ClientCanvasBridge::trackersChanged);
    QSignalSpy options(fx.bridge, &sv::ui::ClientCanvasBridge::trackerOptionsChanged);
    fx.server.close_client();
    QTRY_COMPARE_WITH_TIMEOUT(fx.bridge->statusText(), QStringLiteral("Disconnected."), kWaitMs);
    // Emitted even though the model was already empty.
    QCOMPARE(trackers.size(), 1);
    QCOMPARE(options.size(), 1);
}

// A row gives one or two states and the record expected after them. An empty second means that no
// second state is pushed. The name is the key used to find the record, and mine stands for its
// locked_by_me flag.
void TstCanvasBridge::server_state_merge_data() {
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("nx");
    QTest::addColumn<double>("ny");
    QTest::addColumn<QString>("color");
    QTest::addColumn<qint64>("rise");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("mine");
    QTest::addColumn<int>("index");

    const QString cyan = QStringLiteral("#22d3ee");
    // Coordinates are held within 0 to 1, each on its own: 1.5 becomes 1.0 and -0.2 becomes 0.0.
    QTest::addRow("position clamped")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[1.5,-0.2]}})") << QByteArray()
        << "A" << 1.0 << 0.0 << cyan << qint64(0) << "A" << false << 0;
    // Text that is no number counts as 0.0 for its own axis and leaves the other, 0.25, as sent.
    // The state is not refused for it.
    QTest::addRow("coordinate that is no number")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":["abc",0.25]}})")
        << QByteArray() << "A" << 0.0 << 0.25 << cyan << qint64(0) << "A" << false << 0;
    // A list with one entry sets nx to 0.2, and the missing ny falls back to the centre, 0.5, not
    // to the 0.7 of the state before.
    QTest::addRow("one coordinate")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[0.7,0.7]}})")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[0.2]}})") << "A" << 0.2 << 0.5
        << cyan << qint64(0) << "A" << false << 0;
    // A tracker without an entry keeps its earlier position, unlike the short list above, which is
    // an entry and replaces it.
    QTest::addRow("position kept when left out")
        << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[0.1,0.2]}})")
        << QByteArray(R"({"trackers":["A"]})") << "A" << 0.1 << 0.2 << cyan << qint64(0) << "A"
        << false << 0;
    QTest::addRow("new tracker centred")
        << QByteArray(R"({"trackers":["A"]})") << QByteArray() << "A" << 0.5 << 0.5 << cyan
        << qint64(0) << "A" << false << 0;
    // Each part is limited to 0 to 255 and loses its fraction: 300 becomes 255 (ff), -5 becomes 0
    // (00) and 12.7 becomes 12 (0c).
    QTest::addRow("colour limited and cut")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":[300,-5,12.7]}})") << QByteArray()
        << "A" << 0.5 << 0.5 << "#ff000c" << qint64(0) << "A" << false << 0;
    // The limits have to be applied before the conversion to an integer, as 1e300 fits no integer
    // type and such a conversion is undefined in C++. Numeric text counts as its number, so "7"
    // gives 07.
    QTest::addRow("colour beyond every integer")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":[1e300,-1e300,"7"]}})")
        << QByteArray() << "A" << 0.5 << 0.5 << "#ff0007" << qint64(0) << "A" << false << 0;
    // Fewer than three parts make no colour, so the entry is passed over and the tracker shows the
    // default cyan.
    QTest::addRow("colour too short")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":[1,2]}})") << QByteArray() << "A"
        << 0.5 << 0.5 << cyan << qint64(0) << "A" << false << 0;
    // A colour of the wrong kind for one tracker is passed over as well. The malformed-state table
    // has the other case: when tracker_colors itself is not a map, the whole update is refused.
    QTest::addRow("colour a number")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":7}})") << QByteArray() << "A"
        << 0.5 << 0.5 << cyan << qint64(0) << "A" << false << 0;
    QTest::addRow("colour kept when left out")
        << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":[1,2,3]}})")
        << QByteArray(R"({"trackers":["A"]})") << "A" << 0.5 << 0.5 << "#010203" << qint64(0) << "A"
        << false << 0;
    // A null rise is a value and sets 5 back to 0. A rise that is left out keeps the old one, as
    // the row with 400 shows.
    QTest::addRow("rise null") << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":5}})")
                               << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":null}})")
                               << "A" << 0.5 << 0.5 << cyan << qint64(0) << "A" << false << 0;
    QTest::addRow("rise fraction cut")
        << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":3.9}})") << QByteArray() << "A"
        << 0.5 << 0.5 << cyan << qint64(3) << "A" << false << 0;
    // The cut goes towards zero, giving -3; rounding down would give -4.
    QTest::addRow("negative rise fraction cut")
        << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":-3.9}})") << QByteArray() << "A"
        << 0.5 << 0.5 << cyan << qint64(-3) << "A" << false << 0;
    QTest::addRow("rise kept when left out")
        << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":400}})")
        << QByteArray(R"({"trackers":["A"]})") << "A" << 0.5 << 0.5 << cyan << qint64(400) << "A"
        << false << 0;
    // Names of lock owners are compared with case: "ann" is another operator than "Ann", so the
    // label names the owner and the lock is not the operator's own.
    QTest::addRow("lock owner differing in case")
        << QByteArray(R"({"trackers":["A"],"tracker_locks":{"A":"ann"}})") << QByteArray() << "A"
        << 0.5 << 0.5 << cyan << qint64(0) << "A - locked by ann" << false << 0;
    // A lock the operator holds itself leaves the label bare and shows in the flag alone.
    QTest::addRow("own lock, own name trimmed")
        << QByteArray(R"({"trackers":["A"],"tracker_locks":{"A":"Ann"}})") << QByteArray() << "A"
        << 0.5 << 0.5 << cyan << qint64(0) << "A" << true << 0;
    // The blank in front belongs to the owner's name as sent: it makes the owner a different one
    // from "Ann", and it shows as the second blank in the label.
    QTest::addRow("lock owner not trimmed")
        << QByteArray(R"({"trackers":["A"],"tracker_locks":{"A":" Ann"}})") << QByteArray() << "A"
        << 0.5 << 0.5 << cyan << qint64(0) << "A - locked by  Ann" << false << 0;
    // " A " is trimmed to "A", which is also the key its position is found under. The blank name
    // gives no tracker but still takes a place, so A is at index 2, not 1.
    QTest::addRow("blank names skipped, index counts them")
        << QByteArray(R"({"trackers":["X"," "," A "],"tracker_positions":{"A":[0.3,0.4]}})")
        << QByteArray() << "A" << 0.3 << 0.4 << cyan << qint64(0) << "A" << false << 2;
}

void TstCanvasBridge::server_state_merge() {
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QString, name);
    CanvasFixture fx;
    QVERIFY(fx.login());
    fx.push_state(first.constData());
    if (!second.isEmpty())
        fx.push_state(second.constData());

    // Looked up after the last state, so that the pointer belongs to the model that state left
    // behind.
    const auto *record = fx.record(name);
    QVERIFY(record != nullptr);
    QTEST(record->nx, "nx");
    QTEST(record->ny, "ny");
    QTEST(record->color(), "color");
    QTEST(record->rise, "rise");
    QTEST(record->label, "label");
    QTEST(record->locked_by_me, "mine");
    QTEST(record->index, "index");
    // Nothing is selected by a server state: the canvas shows no tracker yet.
    QVERIFY(fx.bridge->trackers().isEmpty());
    // The trackers arrived, but none was picked: -1 stands for no selection.
    QCOMPARE(fx.bridge->selectedTrackerIndex(), -1);
}

// The starting point of the rows is the list A, B, C with B selected at index 1. The rule they
// probe: a new name in B's place, in a list of the same length, counts as a rename and the
// selection follows it, unless another operator holds the new name.
void TstCanvasBridge::rename_rule_data() {
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("status");

    QTest::addRow("renamed in place") << QByteArray(R"({"trackers":["A","X","C"]})") << "X"
                                      << "Tracker renamed to 'X'.";
    // X stands where B stood, but bob holds it. Following the rename would select a tracker the
    // operator may not take, so B counts as gone and the selection is dropped.
    QTest::addRow("rename candidate locked by another")
        << QByteArray(R"({"trackers":["A","X","C"],"tracker_locks":{"X":"bob"}})") << ""
        << "Tracker 'B' is no longer available.";
    // The operator's own lock is no obstacle, and the selection moves to X as without a lock.
    QTest::addRow("rename candidate locked by me")
        << QByteArray(R"({"trackers":["A","X","C"],"tracker_locks":{"X":"Ann"}})") << "X"
        << "Tracker renamed to 'X'.";
    QTest::addRow("fewer trackers") << QByteArray(R"({"trackers":["A","C"]})") << ""
                                    << "Tracker 'B' is no longer available.";
    // Three names became four, so the change is not read as a rename, and C, now in B's place, is
    // not selected.
    QTest::addRow("more trackers") << QByteArray(R"({"trackers":["A","C","D","E"]})") << ""
                                   << "Tracker 'B' is no longer available.";
    // A state without a trackers list counts as one with no trackers, so the selected one is gone.
    QTest::addRow("only the type") << QByteArray("{}") << ""
                                   << "Tracker 'B' is no longer available.";
}

void TstCanvasBridge::rename_rule() {
    QFETCH(QByteArray, state);
    QFETCH(QString, selected);
    CanvasFixture fx;
    QVERIFY(fx.login());
    fx.push_state(R"({"trackers":["A","B","C"]})");
    fx.bridge->selectTrackerIndex(1);
    QCOMPARE(fx.bridge->selectedTrackerName(), QStringLiteral("B"));
    fx.flush();
    // Counted after the flush, so that the message of the pick above is part of the base and the
    // later difference comes from the pushed state alone.
    const auto before = fx.sent("select_tracker").size();

    QSignalSpy index_changed(fx.bridge, &sv::ui::ClientCanvasBridge::selectedTrackerIndexChanged);
    fx.push_state(state.constData());
    QCOMPARE(fx.bridge->selectedTrackerName(), selected);
    QTEST(fx.bridge->statusText(), "status");
    // Expected in the renamed rows too, where the index is 1 before and after: the signal is not
    // limited to a changed number.
    QVERIFY(!index_changed.isEmpty());

    // The server hears the new selection (or none) once.
    fx.flush();
    const auto sent = fx.sent("select_tracker");
    QCOMPARE(sent.size(), before + 1);
    // The "?" stands in for a message without the field, so a missing field cannot pass for the
    // empty name that tells the server nothing is selected.
    QCOMPARE(QString::fromStdString(sent.last().value("tracker", "?")), selected);
}

void TstCanvasBridge::rename_send_failure_keeps_disconnected_status() {
    CanvasFixture fx;
    QVERIFY(fx.login());
    fx.push_state(R"({"trackers":["A","B","C"]})");
    fx.bridge->selectTrackerIndex(1);
    fx.flush();

    // The server stops reading and renames the selected tracker twice, to names so long that
    // the select_tracker lines no longer fit the connection's buffers: they wait, the write
    // times out and the session disconnects.
    fx.session.set_write_timeout(std::chrono::milliseconds(300));
    // The flush above has to come first: the message of the pick must reach a server that is still
    // reading, so that the renames alone fill the buffers.
    fx.server.set_stalled(true);
    // The list keeps its length of three and a new name stands at index 1, so the bridge follows
    // both states as renames. Each name is 3 MiB, and so is the select_tracker that answers it,
    // which makes about 6 MiB for a peer that takes nothing in.
    for (const char letter : {'x', 'y'}) {
        const std::string giant(3 * 1024 * 1024, letter);
        fx.server.send_message({{"type", "server_state"}, {"trackers", {"A", giant, "C"}}});
    }
    // Just the start of the text is compared, as the reason after it may vary. A missing argument
    // gives an empty text, which does not match.
    const auto send_failed = [&] {
        return std::any_of(fx.errors.cbegin(), fx.errors.cend(), [](const QList<QVariant> &args) {
            return args.value(0).toString().startsWith(QLatin1String("Send failed: "));
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(send_failed(), kWaitMs);
    // The bridge is in the middle of following a rename when the send fails. Its "Tracker renamed
    // to" text must not end up over the one the loss has set.
    QTRY_COMPARE_WITH_TIMEOUT(fx.bridge->statusText(), QStringLiteral("Disconnected."), kWaitMs);
    QVERIFY(!fx.session.is_connected());
    QCOMPARE(fx.bridge->selectedTrackerName(), QString());
    QVERIFY(fx.bridge->trackerOptions().isEmpty());
}

void TstCanvasBridge::rename_seen_in_states_that_arrive_together() {
    CanvasFixture fx;
    QVERIFY(fx.login());
    // With two trackers here, the rename can be seen in the first of the coming states alone: A,
    // B2 has the same length. Judged by the last state, A, B2, C against A, B, the list has grown
    // and B would count as gone.
    fx.push_state(R"({"trackers":["A","B"]})");
    fx.bridge->selectTrackerIndex(1);
    fx.flush();
    QSignalSpy options(fx.bridge, &sv::ui::ClientCanvasBridge::trackerOptionsChanged);

    // B is renamed, then a tracker is added: two states in one write, both read while this
    // thread is busy. A hello behind them tells when the reader has handled them.
    fx.server.send_line(R"({"type":"server_state","trackers":["A","B2"]})"
                        "\n"
                        R"({"type":"server_state","trackers":["A","B2","C"]})"
                        "\n"
                        R"({"type":"hello","protocol_version":2,"app_version":"1.1.7"})"
                        "\n");
    // Without the hold this thread could take in the first state before the second was read, and
    // the two would not wait together.
    QVERIFY(gui_held_until_hello(fx.session, QStringLiteral("1.1.7")));

    // Now the event loop turns and the waiting states reach the bridge.
    fx.sync();
    QCOMPARE(fx.bridge->selectedTrackerName(), QStringLiteral("B2"));
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Tracker renamed to 'B2'."));
    QCOMPARE(fx.bridge->trackerOptions(), QStringList({"A", "B2", "C"}));
    // The number of notifications is left open, since it depends on how the waiting states are
    // handed over.
    QVERIFY(!options.isEmpty());
    fx.flush();
    const auto sent = fx.sent("select_tracker");
    QCOMPARE(QString::fromStdString(sent.last().value("tracker", "?")), QStringLiteral("B2"));
}

void TstCanvasBridge::selection_kept_through_states_folded_for_a_busy_window_data() {
    // "count*state": that many copies of a state. Each change comes once more states wait than
    // the window is given one by one.
    QTest::addColumn<QStringList>("burst");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("told"); // select_tracker names the server hears

    // 702 states in all. The rename and the new tracker lie 300 states apart, and B2's position is
    // sent once, with the rename. Folding may not lose either step: from A, B straight to A, B2, C
    // the selection would be dropped, and with the naming state gone B2 would stand in the centre.
    QTest::addRow("renamed, then a tracker added")
        << QStringList{R"(100*{"trackers":["A","B"]})",
                       R"(1*{"trackers":["A","B2"],"tracker_positions":{"B2":[0.1,0.2]}})",
                       R"(300*{"trackers":["A","B2"],"tracker_positions":{"A":[0.7,0.7]}})",
                       R"(1*{"trackers":["A","B2","C"]})", R"(300*{"trackers":["A","B2","C"]})"}
        << "B2"
        << "Tracker renamed to 'B2'." << QStringList{"A", "B2", "C"} << QStringList{"B2"};
    // The lock lies in the middle and is gone from the last state, yet it must still drop the
    // selection. The release does not bring it back, and the server is told nothing, as with a
    // lock that arrives alone.
    QTest::addRow("locked by another, then released")
        << QStringList{R"(300*{"trackers":["A","B"]})",
                       R"(300*{"trackers":["A","B"],"tracker_locks":{"B":"bob"}})",
                       R"(300*{"trackers":["A","B"]})"}
        << ""
        << "Tracker locked by bob." << QStringList{"A", "B"} << QStringList();
    // B is in the last state again, but it was away for 300 states. The selection stays dropped
    // and the server hears a single empty name.
    QTest::addRow("gone, then back")
        << QStringList{R"(100*{"trackers":["A","B"]})", R"(300*{"trackers":["A"]})",
                       R"(300*{"trackers":["A","B"]})"}
        << ""
        << "Tracker 'B' is no longer available." << QStringList{"A", "B"} << QStringList{""};
}

void TstCanvasBridge::selection_kept_through_states_folded_for_a_busy_window() {
    QFETCH(QStringList, burst);
    QFETCH(QString, selected);
    QFETCH(QStringList, told);
    CanvasFixture fx;
    QVERIFY(fx.login());
    fx.push_state(R"({"trackers":["A","B"]})");
    fx.bridge->selectTrackerIndex(1);
    fx.flush();
    const auto before = fx.sent("select_tracker").size();
    // Counts the states handed to this thread, to be held against the number written to the
    // connection.
    QSignalSpy delivered(&fx.session, &sv::RemoteClientSession::server_state_received);

    // All of it in one write while this thread is busy, as a window that hangs; a hello behind
    // it tells when the reader has read it all.
    QByteArray lines;
    int states = 0;
    for (const QString &entry : burst) {
        // The entry is split at its first star: "100*{...}" gives the count 100 and the JSON text
        // after it.
        const auto star = entry.indexOf(QLatin1Char('*'));
        Json message = {{"type", "server_state"}};
        // The type comes from the message built here, so the entries of the table leave it out.
        message.update(Json::parse(entry.mid(star + 1).toStdString()));
        const QByteArray line = QByteArray::fromStdString(sv::remote::encode_line(message));
        // Counts i down while states counts up over all the entries. The copies are joined as they
        // are, so an encoded line has to bring its own line end.
        for (int i = entry.left(star).toInt(); i > 0; --i, ++states)
            lines += line;
    }
    fx.server.send_line(lines + R"({"type":"hello","protocol_version":2,"app_version":"1.1.7"})"
                                "\n");
    QVERIFY(gui_held_until_hello(fx.session, QStringLiteral("1.1.7")));

    fx.sync();
    // Fewer deliveries than states written shows that states really were folded. Without this
    // check the test could pass on a session that hands them over one by one.
    QVERIFY2(delivered.size() < states, qPrintable(QString::number(delivered.size())));
    QCOMPARE(fx.bridge->selectedTrackerName(), selected);
    QTEST(fx.bridge->statusText(), "status");
    QTEST(fx.bridge->trackerOptions(), "options");
    // B2 exists in the renaming row alone; for the others the lookup gives null and the check is
    // passed over.
    if (const auto *renamed = fx.record(QStringLiteral("B2"))) {
        // Left out by every later state, the position of the renaming state stands.
        QCOMPARE(renamed->nx, 0.1);
        QCOMPARE(renamed->ny, 0.2);
    }
    fx.flush();
    const auto sent = fx.sent("select_tracker");
    QStringList heard;
    // Starts behind the messages counted before the burst, so heard holds the ones the burst
    // caused.
    for (auto it = sent.cbegin() + before; it != sent.cend(); ++it)
        heard << QString::fromStdString(it->value("tracker", "?"));
    QCOMPARE(heard, told);
}

void TstCanvasBridge::lock_rule_drops_selection_quietly() {
    CanvasFixture fx;
    QVERIFY(login_and_select_alpha(fx));
    // Free move is started to show that it ends together with the selection.
    fx.bridge->toggleFreeMove(QStringLiteral("Alpha"));
    QVERIFY(fx.bridge->freeMoveActive());
    fx.flush();
    const auto before = fx.sent("select_tracker").size();

    // The list is unchanged and Alpha is still there, so the lock alone costs the selection.
    fx.push_state(R"({"trackers":["Alpha","Beta"],"tracker_locks":{"Alpha":"bob"}})");
    QCOMPARE(fx.bridge->selectedTrackerName(), QString());
    QVERIFY(!fx.bridge->freeMoveActive());
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Tracker locked by bob."));
    QCOMPARE(fx.bridge->trackerOptions(),
             QStringList({QStringLiteral("Alpha - locked by bob"), QStringLiteral("Beta")}));
    fx.flush();
    // No message goes out here, unlike when the selected tracker vanishes, where the server is
    // told an empty name.
    QCOMPARE(fx.sent("select_tracker").size(), before);
}

void TstCanvasBridge::list_rows_follow_states_data() {
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QStringList>("rows");   // what the list's model told its view
    QTest::addColumn<QStringList>("labels"); // then shown
    QTest::addColumn<int>("selected_row");   // B is selected before the second state

    // The first state: A, B and C placed, coloured and risen; B selected.
    using L = QStringList;
    // All three trackers move, yet the model must emit nothing at all: no reset and no change of
    // data.
    QTest::addRow("positions only")
        << QByteArray(R"({"trackers":["A","B","C"],"tracker_positions":{"A":[0.9,0.9],)"
                      R"("B":[0.8,0.1],"C":[0.7,0.2]}})")
        << L{} << L{"A", "B", "C"} << 1;
    QTest::addRow("positions, colours and rises")
        << QByteArray(R"({"trackers":["A","B","C"],"tracker_positions":{"A":[0.9,0.9]},)"
                      R"("tracker_colors":{"A":[1,2,3]},"tracker_rises":{"B":800}})")
        << L{} << L{"A", "B", "C"} << 1;
    // The operator's own lock changes neither the label nor the owner the list shows, so the row
    // stays untouched.
    QTest::addRow("held by the operator itself")
        << QByteArray(R"({"trackers":["A","B","C"],"tracker_locks":{"C":"Ann"}})") << L{}
        << L{"A", "B", "C"} << 1;
    // The label and the lock owner change in one signal for row 2. A and B are not reported.
    QTest::addRow("one held by another operator")
        << QByteArray(R"({"trackers":["A","B","C"],"tracker_locks":{"C":"Bo"}})")
        << L{"data 2-2 label,lockOwner"} << L{"A", "B", "C - locked by Bo"} << 1;
    // The new row is inserted where it belongs instead of the list being reset, and the selection
    // moves with B from row 1 to row 2.
    QTest::addRow("one added above the selected") << QByteArray(R"({"trackers":["A","X","B","C"]})")
                                                  << L{"insert 1-1"} << L{"A", "X", "B", "C"} << 2;
    QTest::addRow("one gone below the selected")
        << QByteArray(R"({"trackers":["A","B"]})") << L{"remove 2-2"} << L{"A", "B"} << 1;
    // A rename is a new label on the same row, not a removal and an insertion, so the row stays
    // selected. The lock owner did not change and is not named.
    QTest::addRow("the selected renamed") << QByteArray(R"({"trackers":["A","B2","C"]})")
                                          << L{"data 1-1 label"} << L{"A", "B2", "C"} << 1;
}

// The list's rows change only where a state changes a label: a state that moves, colours or
// raises trackers touches no row, so the list keeps its place, its keyboard row and its tooltip.
void TstCanvasBridge::list_rows_follow_states() {
    QFETCH(QByteArray, second);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, labels);
    QFETCH(int, selected_row);

    CanvasFixture fx;
    QVERIFY(fx.login());
    fx.push_state(R"({"trackers":["A","B","C"],"tracker_positions":{"A":[0.1,0.1],)"
                  R"("B":[0.2,0.2],"C":[0.3,0.3]},"tracker_colors":{"A":[9,9,9]},)"
                  R"("tracker_rises":{"B":200}})");
    // Picked before the recording starts, so that the lines hold what the second state caused.
    fx.bridge->selectTrackerIndex(1);
    sv::ui::ChoiceListModel *model = fx.bridge->trackerOptionsModel();
    QCOMPARE(model->labels(), QStringList({"A", "B", "C"}));
    QCOMPARE(model->selected_row(), 1);

    // Declared ahead of scope, so that the connections end before the list they write to is
    // destroyed.
    QStringList told;
    QObject scope;
    record_rows(model, &scope, told);
    fx.push_state(second.constData());
    QCOMPARE(told, rows);
    QCOMPARE(model->labels(), labels);
    // The labels and the selected row are compared with the table and then with the bridge, since
    // the page can read them from either.
    QCOMPARE(model->labels(), fx.bridge->trackerOptions());
    QCOMPARE(model->selected_row(), selected_row);
    QCOMPARE(model->selected_row(), fx.bridge->selectedTrackerIndex());
}

// -2 means no second pick, because -1 is itself an index that stands for no selection.
void TstCanvasBridge::list_selection_agrees_with_the_bridge_data() {
    QTest::addColumn<int>("pick");         // the entry picked first
    QTest::addColumn<bool>("free_move");   // free move started on it
    QTest::addColumn<QByteArray>("state"); // then this state (empty for none)
    QTest::addColumn<int>("pick_after");   // then this entry picked (-2 for none)
    QTest::addColumn<QString>("selected"); // the selection at the end

    QTest::addRow("picked") << 1 << false << QByteArray() << -2 << "B";
    QTest::addRow("another picked, ending free move") << 0 << true << QByteArray() << 2 << "C";
    // Index 7 of a list of three selects nothing and clears the earlier pick of B.
    QTest::addRow("picked off the list") << 1 << false << QByteArray() << 7 << "";
    QTest::addRow("a tracker added above")
        << 1 << false << QByteArray(R"({"trackers":["N","A","B","C"]})") << -2 << "B";
    // Free move is on when the rename arrives, so the signals that go out are checked with both at
    // work.
    QTest::addRow("renamed and followed")
        << 1 << true << QByteArray(R"({"trackers":["A","X","C"]})") << -2 << "X";
    QTest::addRow("gone") << 1 << false << QByteArray(R"({"trackers":["A","C"]})") << -2 << "";
    QTest::addRow("taken by another") << 1 << false
                                      << QByteArray(R"({"trackers":["A","B","C"],)"
                                                    R"("tracker_locks":{"B":"bob"}})")
                                      << -2 << "";
}

// Whenever the bridge tells the page of a change, its list shows the bridge's selection on the
// row of the selected tracker: the page never reads two different selections, not even while
// one of the signals of a change goes out.
void TstCanvasBridge::list_selection_agrees_with_the_bridge() {
    QFETCH(int, pick);
    QFETCH(bool, free_move);
    QFETCH(QByteArray, state);
    QFETCH(int, pick_after);
    QFETCH(QString, selected);
    CanvasFixture fx;
    QVERIFY(fx.login());
    fx.push_state(R"({"trackers":["A","B","C"]})");

    sv::ui::ChoiceListModel *list = fx.bridge->trackerOptionsModel();
    QStringList disagreements;
    // Declared last of the objects the lambdas use, so it is destroyed first and no signal sent
    // while the fixture is taken down reaches them.
    QObject scope;
    // The parameter is auto because signals with different arguments have different pointer types.
    // The name is captured by value: it is a parameter and is gone once watch returns, while the
    // lambda inside lives on.
    const auto watch = [&](auto signal, const char *name) {
        // Everything lives in this thread, so the lambda runs inside the emit. It sees the state
        // in the middle of a change, which a comparison after the call would miss.
        QObject::connect(fx.bridge, signal, &scope, [&, name] {
            if (list->selected_row() != fx.bridge->selectedTrackerIndex())
                disagreements << QStringLiteral("%1: list row %2, bridge %3 (%4)")
                                     .arg(QLatin1String(name))
                                     .arg(list->selected_row())
                                     .arg(fx.bridge->selectedTrackerIndex())
                                     .arg(fx.bridge->selectedTrackerName());
        });
    };
    using Bridge = sv::ui::ClientCanvasBridge;
    watch(&Bridge::selectedTrackerNameChanged, "selectedTrackerNameChanged");
    watch(&Bridge::selectedTrackerIndexChanged, "selectedTrackerIndexChanged");
    watch(&Bridge::trackersChanged, "trackersChanged");
    watch(&Bridge::trackerOptionsChanged, "trackerOptionsChanged");
    watch(&Bridge::trackersInteractiveChanged, "trackersInteractiveChanged");
    watch(&Bridge::freeMoveActiveChanged, "freeMoveActiveChanged");
    watch(&Bridge::statusChanged, "statusChanged");

    fx.bridge->selectTrackerIndex(pick);
    // toggleFreeMove takes a name, so the pick has to come first.
    if (free_move) {
        fx.bridge->toggleFreeMove(fx.bridge->selectedTrackerName());
        QVERIFY(fx.bridge->freeMoveActive());
    }
    if (!state.isEmpty())
        fx.push_state(state.constData());
    if (pick_after != -2)
        fx.bridge->selectTrackerIndex(pick_after);

    QCOMPARE(fx.bridge->selectedTrackerName(), selected);
    QCOMPARE(list->selected_row(), fx.bridge->selectedTrackerIndex());
    QVERIFY2(disagreements.isEmpty(), qPrintable(disagreements.join(QStringLiteral("; "))));
}

// Applied tells whether the tracker model is expected to change. A value is read leniently where a
// default will do, and refused where the shape of the data makes no sense.
void TstCanvasBridge::malformed_state_partial_update_data() {
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<bool>("applied");

    QTest::addRow("positions a number")
        << QByteArray(R"({"trackers":["C"],"tracker_positions":5})") << false;
    // The same bad value as above, but with no tracker named there is no entry to look up in it,
    // and the state goes through as an empty list.
    QTest::addRow("positions a number, no tracker named")
        << QByteArray(R"({"trackers":[],"tracker_positions":5})") << true;
    QTest::addRow("trackers a number") << QByteArray(R"({"trackers":5})") << false;
    QTest::addRow("trackers true") << QByteArray(R"({"trackers":true})") << false;
    QTest::addRow("position a map")
        << QByteArray(R"({"trackers":["C"],"tracker_positions":{"C":{"x":1}}})") << false;
    // Text that is no number is refused for a rise, while for a coordinate it counts as 0.0.
    QTest::addRow("rise text") << QByteArray(R"({"trackers":["C"],"tracker_rises":{"C":"abc"}})")
                               << false;
    QTest::addRow("rise a list") << QByteArray(R"({"trackers":["C"],"tracker_rises":{"C":[1]}})")
                                 << false;
    QTest::addRow("rise beyond 32 bits")
        << QByteArray(R"({"trackers":["C"],"tracker_rises":{"C":1e12}})") << true;
    // The number is 2 to the power of 64, one more than the largest unsigned 64-bit value. It is
    // accepted; the test does not look at the rise that comes of it.
    QTest::addRow("rise beyond 64 bits")
        << QByteArray(R"({"trackers":["C"],"tracker_rises":{"C":18446744073709551616}})") << true;
    // Text is accepted when it holds a whole number, blanks around it included.
    QTest::addRow("rise whole-number text")
        << QByteArray(R"({"trackers":["C"],"tracker_rises":{"C":" 12 "}})") << true;
    QTest::addRow("colours a list")
        << QByteArray(R"({"trackers":["C"],"tracker_colors":[1,2,3]})") << false;
    QTest::addRow("locks text") << QByteArray(R"({"trackers":["C"],"tracker_locks":"bob"})")
                                << false;
}

void TstCanvasBridge::malformed_state_partial_update() {
    QFETCH(QByteArray, state);
    QFETCH(bool, applied);
    CanvasFixture fx;
    QVERIFY(login_and_select_alpha(fx));
    const QStringList options_before = fx.bridge->trackerOptions();
    sv::test::LogCapture canvas_log("ui.qml_shell.client_canvas_bridge");
    sv::test::LogCapture crash_log("sorvanelle.crash");

    QSignalSpy trackers(fx.bridge, &sv::ui::ClientCanvasBridge::trackersChanged);
    QSignalSpy options(fx.bridge, &sv::ui::ClientCanvasBridge::trackerOptionsChanged);
    Json message = Json::parse(state.constData());
    // Added to the message of each row, so that the same state also carries a field that can be
    // read.
    message["remote_enabled"] = false;
    fx.push_state(message.dump().c_str());

    // The remote flag is taken before the update stops.
    QVERIFY(!fx.bridge->remoteEnabled());
    QVERIFY(!fx.bridge->trackersInteractive());
    if (applied) {
        // The single change shows that the new list replaced the old one in one go.
        QCOMPARE(options.size(), 1);
        QVERIFY(fx.bridge->trackerOptions() != options_before);
    } else {
        QCOMPARE(options.size(), 0);
        QCOMPARE(trackers.size(), 0);
        QCOMPARE(fx.bridge->trackerOptions(), options_before);
        // The refused states that name C do not name Alpha. Had the list been taken before the
        // fault was found, the selection would be gone.
        QCOMPARE(fx.bridge->selectedTrackerName(), QStringLiteral("Alpha"));
    }
    // A malformed state is the peer's fault: a warning, never the crash report.
    QCOMPARE(
        canvas_log.count(spdlog::level::warn, "Malformed server_state, trackers not updated: "),
        applied ? 0 : 1);
    QVERIFY(crash_log.entries().empty());
}

void TstCanvasBridge::malformed_state_flood_keeps_log_small_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("problem");
    // With 200 states, a step of 5 ms spans about one second of the session's clock, and a step of
    // 170 ms about 34 seconds.
    QTest::addColumn<int>("stepMs"); // the session clock's time from one state to the next
    // The flood's pace is the session clock's, not the machine's: a quick machine takes about
    // a second for it, a loaded one under the race detector more than half a minute.
    QTest::addRow("position not a list, quick machine")
        << "tracker_positions" << QVariant(5) << "position of '" << 5;
    // JSON has no notation for NaN. The value can be used because the test hands its map to the
    // bridge without any JSON text. The open quote in the expected problem is closed by the part
    // the test adds after the shortened name.
    QTest::addRow("rise not a number, loaded machine")
        << "tracker_rises" << QVariant(qQNaN()) << "rise of '" << 170;
}

void TstCanvasBridge::malformed_state_flood_keeps_log_small() {
    QFETCH(QString, field);
    QFETCH(QVariant, value);
    QFETCH(QString, problem);
    QFETCH(int, stepMs);
    CanvasFixture fx;
    QVERIFY(login_and_select_alpha(fx));
    const QStringList options_before = fx.bridge->trackerOptions();

    // Attached after the login and the pick, so the file starts with the flood.
    SessionLogOnClock log;
    sv::test::LogCapture canvas_log("ui.qml_shell.client_canvas_bridge");
    sv::test::LogCapture crash_log("sorvanelle.crash");

    // Two hundred states naming a tracker of a megabyte whose entry cannot be read: 200 MB of
    // names, as fast as the session hands them over.
    const QString name(1 << 20, QLatin1Char('N'));
    // The same name serves in the list and as the key of the bad entry, so the fault is met while
    // this tracker is being read.
    const QVariantMap state{{QStringLiteral("type"), QStringLiteral("server_state")},
                            {QStringLiteral("trackers"), QVariantList{name}},
                            {field, QVariantMap{{name, value}}}};
    constexpr int kStates = 200;
    for (int i = 0; i < kStates; ++i) {
        // The signal is emitted directly, without the server or the socket. No sync follows, so
        // the bridge has to be done with the state by the time the emit returns for the count
        // below to be right.
        emit fx.session.server_state_received(state);
        log.step(std::chrono::milliseconds(stepMs));
    }
    // Detached before the file is read, because the repeats of the last stretch must have been
    // written for the sum below to come out.
    sv::log::detach_all_sinks();

    // Each state was refused on its own, and the model stayed.
    QCOMPARE(
        canvas_log.count(spdlog::level::warn, "Malformed server_state, trackers not updated: "),
        kStates);
    QVERIFY(crash_log.entries().empty());
    QCOMPARE(fx.bridge->trackerOptions(), options_before);
    // The log holds the warning with the start of the name once a second of the session's
    // clock, and a count of the repeats: every state is written or counted.
    const QByteArray text = sv::test::read_file(log.file);
    QVERIFY(!text.contains("CRITICAL"));
    // The name is cut after 200 bytes: 1048576 - 200 leaves the 1048376 named in the text.
    const QByteArray warning = "WARNING  [ui.qml_shell.client_canvas_bridge] Malformed "
                               "server_state, trackers not updated: " +
                               problem.toUtf8() + QByteArray(200, 'N') +
                               "\u2026 [1048376 more bytes]'";
    const QByteArray repeated = "WARNING  [ui.qml_shell.client_canvas_bridge] Last message "
                                "repeated ";
    qsizetype written = 0;
    qsizetype counted = 0;
    // A line is either the warning itself or a count of repeats. From the latter, the number right
    // behind "repeated " is added; text that is no number would add 0 and leave the sum short.
    // Other lines are passed over.
    for (const QByteArray &line : text.trimmed().split('\n')) {
        if (line.contains(warning))
            ++written;
        else if (const qsizetype at = line.indexOf(repeated); at >= 0)
            counted += line.mid(at + repeated.size()).split(' ').value(0).toLongLong();
    }
    // Nothing may be lost without a trace. For example, one warning written and repeats of 199
    // counted make the 200 states.
    QCOMPARE(written + counted, qsizetype(kStates));
    // One line at the start and one for each full second until the last state. In whole numbers,
    // 199 * 5 / 1000 is 0 and gives 1 line, while 199 * 170 / 1000 is 33 and gives 34.
    const qsizetype seconds = 1 + (kStates - 1) * stepMs / 1000;
    QVERIFY2(written >= 1 && written <= seconds, QByteArray::number(written).constData());
    // Even at 170 ms several states fall within one second, so both rows must have repeats.
    QVERIFY(counted > 0);
    // A warning and a count a second, each line a few hundred bytes: a quick machine's log
    // stays under a kilobyte.
    QVERIFY2(text.size() < written * 1024, QByteArray::number(text.size()).constData());
}

void TstCanvasBridge::malformed_state_causes_each_reach_the_log() {
    // Ten seconds of a hundred malformed states a second, each naming another tracker whose
    // position cannot be read, and in each second one state whose rise cannot be read: the
    // flood of one cause keeps its five lines a second, and the other cause is written too.
    CanvasFixture fx;
    QVERIFY(login_and_select_alpha(fx));
    SessionLogOnClock log;

    // Builds a state with one tracker and one field that holds an entry for it. The name goes into
    // the warning, so differing names give differing messages.
    const auto malformed = [](const QString &name, const char *field, const QVariant &value) {
        return QVariantMap{{QStringLiteral("type"), QStringLiteral("server_state")},
                           {QStringLiteral("trackers"), QVariantList{name}},
                           {QLatin1String(field), QVariantMap{{name, value}}}};
    };
    // The names differ from state to state, so no message repeats the one before it. What holds
    // the log down here is the limit per kind of message, not the count of repeats.
    for (int second = 0; second < 10; ++second) {
        for (int i = 0; i < 100; ++i) {
            emit fx.session.server_state_received(malformed(
                QStringLiteral("P%1-%2").arg(second).arg(i), "tracker_positions", QVariant(5)));
            // Half a second into the round, the position warnings have long used up their five
            // lines. The rise warning gets through just because its kind is limited separately.
            if (i == 50)
                emit fx.session.server_state_received(
                    malformed(QStringLiteral("R%1").arg(second), "tracker_rises", qQNaN()));
            // A hundred steps of 10 ms make one second, so each round of the outer loop fills one
            // second of the session's clock.
            log.step(std::chrono::milliseconds(10));
        }
    }
    sv::log::detach_all_sinks();

    const QList<QByteArray> lines = sv::test::read_file(log.file).trimmed().split('\n');
    const auto count = [&lines](const QByteArray &text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&text](const QByteArray &line) { return line.contains(text); });
    };
    const QByteArray prefix = "WARNING  [ui.qml_shell.client_canvas_bridge] Malformed "
                              "server_state, trackers not updated: ";
    // One a second for ten seconds: no rise warning was left out.
    QCOMPARE(count(prefix + "rise of 'R"), 10);
    // Five a second for ten seconds. The notes checked next account for the rest: 100 - 5 leaves
    // 95.
    QCOMPARE(count(prefix + "position of 'P"), 50);
    // The note for the last second is counted as well, so it must have reached the file by the
    // time the sinks were detached.
    QCOMPARE(count("] 95 more messages of this kind were left out"), 10);
}

void TstCanvasBridge::selection() {
    CanvasFixture fx;
    QVERIFY(fx.login());
    QSignalSpy name_changed(fx.bridge, &sv::ui::ClientCanvasBridge::selectedTrackerNameChanged);

    // Out of range while nothing is selected: no change, but the server still hears it.
    fx.bridge->selectTrackerIndex(-1);
    fx.bridge->selectTrackerIndex(7);
    QCOMPARE(name_changed.size(), 0);

    // The list comes from the login: this test has pushed no state yet, and Beta is its second
    // entry.
    fx.bridge->selectTrackerIndex(1);
    QCOMPARE(fx.bridge->selectedTrackerName(), QStringLiteral("Beta"));
    QCOMPARE(fx.bridge->selectedTrackerIndex(), 1);
    QCOMPARE(name_changed.size(), 1);
    const QVariantList shown = fx.bridge->trackers();
    // The canvas is given the selected tracker alone, although the list has two.
    QCOMPARE(shown.size(), 1);
    const QVariantMap beta = shown.first().toMap();
    QCOMPARE(beta.value("name").toString(), QStringLiteral("Beta"));
    QCOMPARE(beta.value("nx").toDouble(), 0.5);
    QCOMPARE(beta.value("color").toString(), QStringLiteral("#ff8000"));
    // The same colour as "#ff8000" in parts: ff is 255, 80 is 128 and 00 is 0.
    QCOMPARE(beta.value("rgb").toList(), QVariantList({255, 128, 0}));
    QCOMPARE(beta.value("index").toInt(), 1);
    QCOMPARE(beta.value("visible").toBool(), true);

    // Selecting the selected tracker again: no change signal, sent again.
    fx.bridge->selectTrackerIndex(1);
    QCOMPARE(name_changed.size(), 1);

    fx.flush();
    QStringList sent;
    for (const auto &m : fx.sent("select_tracker"))
        sent << QString::fromStdString(m.value("tracker", "?"));
    // In order: an empty name for -1, another for 7, then Beta for each of its two picks.
    QCOMPARE(sent, QStringList({"", "", "Beta", "Beta"}));

    // A tracker locked by another operator cannot be taken; one locked by me can.
    // Beside the labels, the list can tell which entries another operator holds.
    QSignalSpy options_changed(fx.bridge, &sv::ui::ClientCanvasBridge::trackerOptionsChanged);
    fx.push_state(R"({"trackers":["Alpha","Beta"],"tracker_locks":{"Alpha":"bob","Beta":"Ann"}})");
    QCOMPARE(options_changed.size(), 1);
    QCOMPARE(fx.bridge->trackerOptions(),
             QStringList({QStringLiteral("Alpha - locked by bob"), QStringLiteral("Beta")}));
    // One entry per row of the list. Beta's is empty although Ann holds it, since that is the
    // operator's own lock.
    QCOMPARE(fx.bridge->trackerOptionsModel()->lock_owners(),
             QStringList({QStringLiteral("bob"), QString()}));
    fx.bridge->selectTrackerIndex(0);
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Tracker locked by bob."));
    // The refused pick changes the status but leaves the earlier selection in place.
    QCOMPARE(fx.bridge->selectedTrackerName(), QStringLiteral("Beta"));

    // Repeated names: either entry selects the first.
    fx.push_state(R"({"trackers":["A","A"]})");
    QCOMPARE(fx.bridge->trackerOptions().size(), 2);
    fx.bridge->selectTrackerIndex(1);
    QCOMPARE(fx.bridge->selectedTrackerName(), QStringLiteral("A"));
    // The selection is kept by name and the index is looked up from it, so picking row 1 of two
    // equal names ends at row 0.
    QCOMPARE(fx.bridge->selectedTrackerIndex(), 0);
}

void TstCanvasBridge::tracker_list_and_errors() {
    CanvasFixture fx;
    QVERIFY(login_and_select_alpha(fx));
    QSignalSpy trackers(fx.bridge, &sv::ui::ClientCanvasBridge::trackersChanged);

    // Names in a tracker list change nothing: the model comes from server states only.
    fx.server.send_tracker_list({QStringLiteral("Zed")});
    // The sync makes sure the list has been handled; without it, a count of 0 would prove nothing.
    fx.sync();
    QCOMPARE(trackers.size(), 0);

    // Another code, or one that differs only in case, is not the canvas bridge's business.
    fx.server.send_error(QStringLiteral("TRACKER_LOCKED"), QStringLiteral("Locked"));
    fx.server.send_error(QStringLiteral("auth_failed"), QStringLiteral("Nope"));
    fx.sync();
    QCOMPARE(fx.bridge->selectedTrackerName(), QStringLiteral("Alpha"));

    // Turned on again so that the error has both a selection and a free move to end.
    fx.bridge->toggleFreeMove(QStringLiteral("Alpha"));
    // The message is trimmed before it becomes the status: the blanks around it are gone from the
    // text compared below.
    fx.server.send_error(QStringLiteral("tracker_locked"), QStringLiteral("  Locked by bob "));
    fx.sync();
    QCOMPARE(fx.bridge->selectedTrackerName(), QString());
    QVERIFY(!fx.bridge->freeMoveActive());
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Locked by bob"));

    // A blank message clears the selection and leaves the status.
    fx.bridge->selectTrackerIndex(0);
    // Once trimmed, nothing is left to show, so the text of the previous error stays.
    fx.server.send_error(QStringLiteral("tracker_locked"), QStringLiteral("  "));
    fx.sync();
    QCOMPARE(fx.bridge->selectedTrackerName(), QString());
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Locked by bob"));

    fx.bridge->selectTrackerIndex(1);
    // For this code the server's text is not used; the status is a fixed sentence.
    fx.server.send_error(QStringLiteral("unknown_tracker"), QStringLiteral("whatever"));
    fx.sync();
    QCOMPARE(fx.bridge->selectedTrackerName(), QString());
    QCOMPARE(fx.bridge->statusText(), QStringLiteral("Selected tracker is no longer available."));

    // A list without names empties the model, once.
    fx.bridge->selectTrackerIndex(0);
    // Set up after the pick, so that what it counts comes from the two empty lists.
    QSignalSpy options(fx.bridge, &sv::ui::ClientCanvasBridge::trackerOptionsChanged);
    fx.server.send_tracker_list({});
    fx.server.send_tracker_list({});
    fx.sync();
    QVERIFY(fx.bridge->trackerOptions().isEmpty());
    QCOMPARE(fx.bridge->selectedTrackerName(), QString());
    // The second list finds the model already empty and causes no signal, whereas a lost
    // connection emits even then.
    QCOMPARE(options.size(), 1);
}

void TstCanvasBridge::connection_loss_resets_canvas() {
    CanvasFixture fx;
    QVERIFY(login_and_select_alpha(fx));
    // Counts how often it is told to clear, so that the test can demand exactly one.
    CountingSurface surface;
    // The surface is handed over as a QObject pointer in a QVariant, so the bridge has to find out
    // by itself what the object can do.
    fx.bridge->registerVideoSurface(QVariant::fromValue<QObject *>(&surface));
    fx.bridge->toggleFreeMove(QStringLiteral("Alpha"));
    // Turned off here so that its return to true after the loss shows a reset, not a value that
    // was left alone.
    fx.push_state(R"({"remote_enabled":false,"trackers":["Alpha","Beta"]})");
    QVERIFY(!fx.bridge->remoteEnabled());
    // The sender aims at the local port of the bridge's own receiver, which therefore has to exist
    // by now.
    sv::test::VideoSender sender(static_cast<quint16>(receiver_of(fx.bridge)->local_port()));
    sender.send_frame(jpeg(Qt::red));
    // The frame comes in over the event loop, so it is waited for. It must be there before the
    // loss, or the later checks for its removal would say nothing.
    QTRY_VERIFY_WITH_TIMEOUT(fx.bridge->hasFrame(), kWaitMs);

    // Set up after free move was started, so the one signal it counts is the end of it.
    QSignalSpy free_move(fx.bridge, &sv::ui::ClientCanvasBridge::freeMoveActiveChanged);
    fx.server.close_client();
    QTRY_COMPARE_WITH_TIMEOUT(fx.bridge->statusText(), QStringLiteral("Disconnected."), kWaitMs);
    QVERIFY(fx.bridge->remoteEnabled());
    QVERIFY(fx.bridge->trackerOptions().isEmpty());
    QVERIFY(fx.bridge->trackerOptionsModel()->lock_owners().isEmpty());
    QCOMPARE(fx.bridge->trackerOptionsModel()->rowCount(), 0);
    QVERIFY(fx.bridge->trackers().isEmpty());
    QCOMPARE(fx.bridge->selectedTrackerName(), QString());
    QVERIFY(!fx.bridge->freeMoveActive());
    QCOMPARE(free_move.size(), 1);
    QVERIFY(!fx.bridge->hasFrame());
    QCOMPARE(surface.clears, 1);
    // The receiver may go a little later than the status changes, so its removal is waited for
    // rather than checked at once.
    QTRY_VERIFY_WITH_TIMEOUT(fx.bridge->findChildren<sv::UdpVideoReceiver *>().isEmpty(), kWaitMs);
    // Only the subscribe of the login: a lost connection carries no unsubscribe.
    QCOMPARE(fx.sent("video_subscribe").size(), 1);
    // The last picture outlives the relay.
    QVERIFY(!fx.bridge->last_video_frame().isNull());
}

// Provides main with the application object and event loop the tests need. The class has Q_OBJECT
// in a source file, so moc's output for it must be included here, below the class.
QTEST_MAIN(TstCanvasBridge)
#include "tst_canvas_bridge.moc"
