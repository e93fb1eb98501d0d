// The receiver base: sequence numbers, the peek hand-over, status and runtime-event signals, and
// publication from the receiver's own thread.

#include "fake_receiver.h"

#include "core/thread_start.h"
#include "support/log_capture.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <mutex>

using sv::test::FakeReceiver;
using sv::test::solid_image;

// Runs a FakeReceiver through publishing, status changes and thread starts, and checks what
// peek_frame returns and which signals arrive. A consumer passes the last number it saw and gets
// back the current number, with an image only when that number is higher. Most tests drive the
// receiver directly on the test thread, while the last two go through start_receiving, so that the
// receiver's own thread does the publishing. Functions ending in _data supply the rows that the
// test of the same name fetches.
class TstReceiverBase : public QObject {
    Q_OBJECT

private slots:
    void peek_before_any_frame();
    void peek_follows_sequence_numbers();
    void peek_shares_the_published_image();
    void frame_ready_carries_the_peeked_number();
    void null_image_is_a_frame();
    void status_is_announced_on_change_only_data();
    void status_is_announced_on_change_only();
    void runtime_event_only_for_maps();
    void publishing_from_the_receiver_thread();
    void refused_thread_reported_and_later_start_works_data();
    void refused_thread_reported_and_later_start_works();
};

void TstReceiverBase::peek_before_any_frame() {
    FakeReceiver receiver;
    const auto [seq, frame] = receiver.peek_frame(0);
    // The first published frame is number 1, so 0 can stand for "nothing published yet".
    QCOMPARE(seq, 0);
    QVERIFY(!frame.has_value());
    // A consumer that has never seen this receiver asks with a lower number: still no frame.
    QVERIFY(!receiver.peek_frame(-1).second.has_value());
}

void TstReceiverBase::peek_follows_sequence_numbers() {
    FakeReceiver receiver;
    const QImage first = solid_image(4, 4, Qt::red);
    receiver.publish(first);
    {
        const auto [seq, frame] = receiver.peek_frame(0);
        QCOMPARE(seq, 1);
        QVERIFY(frame.has_value());
        QCOMPARE(*frame, first);
    }
    {
        // Asking with the current number returns the number without an image, so a polling
        // consumer does not handle the same frame twice.
        const auto [seq, frame] = receiver.peek_frame(1);
        QCOMPARE(seq, 1);
        QVERIFY(!frame.has_value());
    }
    receiver.publish(solid_image(4, 4, Qt::green));
    const QImage third = solid_image(4, 4, Qt::blue);
    receiver.publish(third);
    // Only the newest frame is kept: red was 1, green 2 and blue 3, so a consumer still at 1 skips
    // green and gets blue with number 3.
    const auto [seq, frame] = receiver.peek_frame(1);
    QCOMPARE(seq, 3);
    QVERIFY(frame.has_value());
    QCOMPARE(*frame, third);
    QVERIFY(!receiver.peek_frame(3).second.has_value());
    // A number ahead of the receiver's, here 7 against 3, yields no frame either: the rule is
    // "newer than asked", not "different from asked".
    QVERIFY(!receiver.peek_frame(7).second.has_value());
}

void TstReceiverBase::peek_shares_the_published_image() {
    FakeReceiver receiver;
    const QImage img = solid_image(16, 16, Qt::yellow);
    receiver.publish(img);
    const auto frame = receiver.peek_frame(0).second;
    QVERIFY(frame.has_value());
    // Implicit sharing: the hand-over copies no pixels.
    QCOMPARE(frame->constBits(), img.constBits());
}

void TstReceiverBase::frame_ready_carries_the_peeked_number() {
    FakeReceiver receiver;
    QSignalSpy spy(&receiver, &sv::video::VideoReceiver::frame_ready);
    for (int i = 0; i < 3; ++i) {
        // Each round has its own shade (red 0, 50, 100), so an image left over from the round
        // before would fail the comparison.
        const QImage img = solid_image(2, 2, QColor(i * 50, 0, 0));
        receiver.publish(img);
        // The spy is filled before publish returns, since signal and spy share this thread; no
        // event loop has to run.
        QCOMPARE(spy.count(), i + 1);
        QCOMPARE(spy.last().at(0).toLongLong(), receiver.peek_frame(0).first);
        QCOMPARE(spy.last().at(1).value<QImage>(), img);
    }
}

void TstReceiverBase::null_image_is_a_frame() {
    FakeReceiver receiver;
    receiver.publish(QImage());
    const auto [seq, frame] = receiver.peek_frame(0);
    QCOMPARE(seq, 1);
    // The optional is filled but the image in it is null, so a consumer has to check isNull() as
    // well as has_value().
    QVERIFY(frame.has_value());
    QVERIFY(frame->isNull());
}

void TstReceiverBase::status_is_announced_on_change_only_data() {
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("announced");
    QTest::addRow("first empty text") << QStringList{""} << QStringList{};
    QTest::addRow("null text counts as empty") << QStringList{QString()} << QStringList{};
    QTest::addRow("repeat") << QStringList{"Connecting", "Connecting"} << QStringList{"Connecting"};
    // A text is compared with the one just before it, not with all earlier ones: the second B is
    // dropped, the second A is announced again.
    QTest::addRow("change and back")
        << QStringList{"A", "B", "B", "A"} << QStringList{"A", "B", "A"};
    QTest::addRow("cleared") << QStringList{"A", QString()} << QStringList{"A", ""};
}

void TstReceiverBase::status_is_announced_on_change_only() {
    QFETCH(QStringList, texts);
    QFETCH(QStringList, announced);
    FakeReceiver receiver;
    QSignalSpy spy(&receiver, &sv::video::VideoReceiver::status_changed);
    for (const QString &text : texts)
        receiver.set_status(text);
    QStringList got;
    for (const auto &args : spy)
        got << args.at(0).toString();
    QCOMPARE(got, announced);
    // QString's == treats null and empty as equal, so the list comparison would let a null text
    // through; this loop insists that a cleared status arrives as an empty, non-null string.
    for (const auto &args : spy)
        QVERIFY(!args.at(0).toString().isNull());
}

void TstReceiverBase::runtime_event_only_for_maps() {
    FakeReceiver receiver;
    QSignalSpy spy(&receiver, &sv::video::VideoReceiver::runtime_event);
    receiver.runtime(QVariantList{1, 2});
    receiver.runtime(QStringLiteral("event"));
    receiver.runtime(QVariant());
    QCOMPARE(spy.count(), 0);

    QVariantMap event{{"kind", "reconnect"}, {"attempt", 2}};
    receiver.runtime(event);
    QCOMPARE(spy.count(), 1);
    // The recorded event must keep its own value: insert() detaches this map, so the spy's copy
    // still says "reconnect".
    event.insert("kind", "changed later");
    const QVariantMap got = spy.at(0).at(0).toMap();
    QCOMPARE(got.value("kind").toString(), QStringLiteral("reconnect"));
    QCOMPARE(got.value("attempt").toInt(), 2);
}

void TstReceiverBase::publishing_from_the_receiver_thread() {
    FakeReceiver receiver;
    receiver.frames_to_send = 200;
    // The signals come from the receiver's thread: record them there, under a lock, connected
    // before the thread starts.
    std::mutex lock;
    QList<qint64> frames;
    QStringList status;
    // Runs the reader under the lock and returns its result by value, so the caller goes on with a
    // copy once the lock is released.
    const auto recorded = [&](auto read) {
        std::lock_guard guard(lock);
        return read();
    };
    // With the default connection type the call would be queued for this object's thread, whose
    // event loop does not run during the polling below.
    connect(
        &receiver, &sv::video::VideoReceiver::frame_ready, this,
        [&](qint64 seq, const QImage &) {
            std::lock_guard guard(lock);
            frames << seq;
        },
        Qt::DirectConnection);
    connect(
        &receiver, &sv::video::VideoReceiver::status_changed, this,
        [&](const QString &msg) {
            std::lock_guard guard(lock);
            status << msg;
        },
        Qt::DirectConnection);
    receiver.start_receiving();
    // Poll concurrently with the producer: numbers never go back, a frame comes with each rise.
    qint64 last = 0;
    // Ends once both status texts are in and nothing newer than `last` is waiting. The peek in the
    // body may already return a later frame than the one seen here.
    while (recorded([&] { return status.size() < 2; }) || receiver.peek_frame(last).second) {
        const auto [seq, frame] = receiver.peek_frame(last);
        QVERIFY(seq >= last);
        if (frame.has_value()) {
            // Polling may miss frames, so the number can jump by more than one; that none is lost
            // is checked on the recorded signals instead.
            QVERIFY(seq > last);
            QCOMPARE(frame->size(), QSize(8, 4));
            last = seq;
        }
    }
    // The thread has to finish before the totals are compared, as it may still be working when the
    // loop ends.
    QVERIFY(receiver.wait(QDeadlineTimer(30000)));
    QCOMPARE(receiver.peek_frame(0).first, 200);
    const QList<qint64> got = recorded([&] { return frames; });
    QCOMPARE(got.size(), 200);
    for (int i = 0; i < got.size(); ++i)
        QCOMPARE(got.at(i), i + 1);
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(recorded([&] { return status; }), (QStringList{"Starting", "Streaming"}));
}

void TstReceiverBase::refused_thread_reported_and_later_start_works_data() {
    QTest::addColumn<bool>("system_refuses");
    QTest::addRow("refused by a test") << false;
    // A stack below the system's minimum makes Qt's own start fail, with only a message.
    QTest::addRow("refused by the system") << true;
}

void TstReceiverBase::refused_thread_reported_and_later_start_works() {
    QFETCH(bool, system_refuses);
    FakeReceiver receiver;
    receiver.frames_to_send = 3;
    // Both ways of refusing a start must end in this same text, in the status as well as in the
    // log.
    const QString text("Video receiver could not start: cannot start a thread (Resource "
                       "temporarily unavailable)");
    {
        sv::test::LogCapture capture("video.base");
        QSignalSpy status(&receiver, &sv::video::VideoReceiver::status_changed);
        if (system_refuses) {
            receiver.setStackSize(1);
            // Must be registered before the start; the test also fails if the expected message
            // never comes.
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("QThread::start: .*"));
        } else {
            // Refuses one start only, so that the second start_receiving below can succeed.
            sv::threads::fail_next_starts_for_testing(1);
        }
        receiver.start_receiving();
        // Checked without waiting: the refusal must be reported by the time start_receiving
        // returns.
        QVERIFY(!receiver.isRunning());
        QCOMPARE(status.size(), 1);
        QCOMPARE(status.at(0).at(0).toString(), text);
        QCOMPARE(capture.count(spdlog::level::warn, text.toStdString()), 1);
    }
    // Zero means the default stack size, which undoes the 1 set in the system row and changes
    // nothing in the other.
    receiver.setStackSize(0);
    receiver.start_receiving();
    QVERIFY(receiver.wait(QDeadlineTimer(30000)));
    // The refused start used up no sequence numbers: three frames end at 3.
    QCOMPARE(receiver.peek_frame(0).first, 3);
}

QTEST_GUILESS_MAIN(TstReceiverBase)
#include "tst_receiver_base.moc"
