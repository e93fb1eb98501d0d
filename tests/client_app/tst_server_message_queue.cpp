// ServerMessageQueue: the hand-over of the server's messages to the session's thread, driven
// from this thread alone (the session's tests drive it with real reader threads).

#include "client_app/internal/server_message_queue.h"

#include <QTest>

#include <functional>

using sv::client_app::ServerMessageQueue;

namespace {

constexpr std::uint64_t kConnection = 1;
constexpr std::size_t kLineBytes = 40;

// A fold rule for the tests: states of one "run" fold, and the result remembers the first
// sequence number it stands for.
bool fold_runs(QVariantMap &waiting, const QVariantMap &newer) {
    if (waiting.value("run") != newer.value("run"))
        return false;
    const QVariant first = waiting.value("first", waiting.value("seq"));
    waiting = newer;
    waiting.insert("first", first);
    return true;
}

QVariantMap run_state(int seq, int run) {
    return {{"type", "server_state"}, {"seq", seq}, {"run", run}};
}

// A message of the server that, delivered, notes `text` in `log`.
ServerMessageQueue::Emission noting(QStringList &log, const QString &text) {
    return [&log, text](sv::RemoteClientSession *) { log << text; };
}

} // namespace

class TstServerMessageQueue : public QObject {
    Q_OBJECT
private slots:
    void folded_states_keep_their_place_data();
    void folded_states_keep_their_place();
    void states_fold_within_their_connection();
    void reader_waits_past_a_hard_bound_data();
    void reader_waits_past_a_hard_bound();
};

void TstServerMessageQueue::folded_states_keep_their_place_data() {
    QTest::addColumn<int>("run_length");   // states in a row that may fold together
    QTest::addColumn<int>("marker_every"); // a tracker_list after every so many states; 0: none
    QTest::addRow("one run") << 100000 << 0;
    QTest::addRow("short runs") << 7 << 0;
    QTest::addRow("messages between") << 100000 << 450;
    QTest::addRow("runs and messages") << 300 << 450;
}

void TstServerMessageQueue::folded_states_keep_their_place() {
    QFETCH(int, run_length);
    QFETCH(int, marker_every);
    constexpr int kStates = 3000;
    ServerMessageQueue queue(fold_runs);
    QStringList log;
    // The session's thread takes nothing while all of them arrive, as a window that hangs.
    for (int seq = 1; seq <= kStates; ++seq) {
        queue.push_state(kConnection, kLineBytes, run_state(seq, (seq - 1) / run_length));
        if (marker_every > 0 && seq % marker_every == 0)
            queue.push_message(kConnection, kLineBytes,
                               noting(log, QString("trackers:m%1").arg(seq)));
    }
    QList<QPair<int, int>> ranges;
    while (std::optional<ServerMessageQueue::Message> message = queue.take_one()) {
        QCOMPARE(message->connection_id, kConnection);
        if (!message->server_state) {
            message->emission(nullptr);
            continue;
        }
        const int last = message->state.value("seq").toInt();
        ranges.append({message->state.value("first", last).toInt(), last});
        log << QString("state:%1").arg(last);
    }

    // The states delivered stand for every state sent, in order, each for states of one run.
    QVERIFY(!ranges.isEmpty());
    int next = 1;
    for (const auto &[first, last] : ranges) {
        QCOMPARE(first, next);
        QVERIFY(last >= first);
        QCOMPARE((first - 1) / run_length, (last - 1) / run_length);
        next = last + 1;
    }
    QCOMPARE(next, kStates + 1);
    // No more than a generous backlog of them waited, besides one for each run and each stretch
    // between two tracker lists.
    const int stretches = 1 + kStates / run_length + (marker_every ? kStates / marker_every : 0);
    QVERIFY2(ranges.size() <= 64 + stretches, qPrintable(QString::number(ranges.size())));
    // Each tracker list comes right after the state that stands for the one sent before it.
    for (qsizetype i = 0; i < log.size(); ++i) {
        if (!log[i].startsWith("trackers:m"))
            continue;
        QVERIFY(i > 0);
        QCOMPARE(log[i - 1], "state:" + log[i].mid(QString("trackers:m").size()));
    }
}

void TstServerMessageQueue::states_fold_within_their_connection() {
    // States of the connection that ended still wait when the next one's arrive: the two never
    // fold into one, whatever the rule says.
    ServerMessageQueue queue(fold_runs);
    constexpr int kEach = 500;
    for (int seq = 1; seq <= 2 * kEach; ++seq)
        queue.push_state(seq <= kEach ? 1 : 2, kLineBytes, run_state(seq, 0));
    queue.push_message(2, kLineBytes, [](sv::RemoteClientSession *) {});
    int next = 1;
    while (std::optional<ServerMessageQueue::Message> message = queue.take_one()) {
        if (!message->server_state)
            continue;
        const int last = message->state.value("seq").toInt();
        const int first = message->state.value("first", last).toInt();
        QCOMPARE(first, next);
        QCOMPARE(message->connection_id, std::uint64_t(last <= kEach ? 1 : 2));
        QCOMPARE(first <= kEach, last <= kEach);
        next = last + 1;
    }
    QCOMPARE(next, 2 * kEach + 1);
}

void TstServerMessageQueue::reader_waits_past_a_hard_bound_data() {
    QTest::addColumn<int>("messages");     // messages of the server that wait
    QTest::addColumn<qulonglong>("bytes"); // the line of each
    QTest::addColumn<int>("taken");        // taken when the reader may read on
    constexpr std::size_t kMessages = ServerMessageQueue::kMaxWaitingMessages;
    constexpr std::size_t kBytes = ServerMessageQueue::kMaxWaitingBytes;
    QTest::addRow("too many") << int(kMessages) << qulonglong(kLineBytes) << int(kMessages / 2);
    QTest::addRow("too large") << 4 << qulonglong(kBytes / 4) << 2;
    QTest::addRow("one too large") << 1 << qulonglong(kBytes) << 1;
}

void TstServerMessageQueue::reader_waits_past_a_hard_bound() {
    QFETCH(int, messages);
    QFETCH(qulonglong, bytes);
    QFETCH(int, taken);
    ServerMessageQueue queue(fold_runs);
    int woken = 0;
    const std::function<void()> wake = [&woken] { ++woken; };
    // The session's own signals wait too, but do not count.
    for (int i = 0; i < 2 * messages + 10; ++i)
        queue.push_signal(kConnection, false, [](sv::RemoteClientSession *) {});
    QVERIFY(!queue.reader_must_wait(wake));
    for (int i = 0; i < messages; ++i) {
        QVERIFY2(!queue.reader_must_wait(wake), qPrintable(QString::number(i)));
        // States that cannot fold, and other messages, alike.
        if (i % 2 == 0)
            queue.push_state(kConnection, bytes, run_state(i, i));
        else
            queue.push_message(kConnection, bytes, [](sv::RemoteClientSession *) {});
    }
    QVERIFY(queue.reader_must_wait(wake));
    QVERIFY(queue.reader_paused());
    for (int i = 0; i < 2 * messages + 10; ++i) {
        const std::optional<ServerMessageQueue::Message> signal = queue.take_one();
        QVERIFY(signal && !signal->from_server());
    }
    QCOMPARE(woken, 0);
    // The reader is woken once, when half of the hard bound is free again.
    QVERIFY(queue.next_is_from_server());
    for (int i = 1; i <= messages; ++i) {
        QVERIFY(queue.take_one());
        QCOMPARE(woken, i < taken ? 0 : 1);
        QCOMPARE(queue.reader_paused(), i < taken);
    }
    QVERIFY(!queue.take_one());
    QVERIFY(!queue.reader_must_wait(wake));
    QCOMPARE(woken, 1);
}

QTEST_GUILESS_MAIN(TstServerMessageQueue)
#include "tst_server_message_queue.moc"
