// The session sink that every logger writes through: records cut to a bounded length, and a
// record that keeps repeating counted instead of written again and again.

#include "core/logging.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using sv::log::internal::SessionSink;
using sv::test::RecordSink;

namespace {

// What reached the sink, as "L logger: text", L the level's first letter.
QStringList lines(RecordSink &sink) {
    QStringList out;
    for (const RecordSink::Entry &e : sink.entries())
        out << QStringLiteral("%1 %2: %3")
                   .arg(QString(QLatin1Char(e.level == spdlog::level::warn ? 'W' : 'I')),
                        QString::fromStdString(e.logger), QString::fromStdString(e.text));
    return out;
}

// One record of a table: "<ms> <I|W> <logger> <text>"; a text "*N" stands for N times "x".
void offer(SessionSink &sink, const QString &record) {
    const QStringList parts = record.split(QLatin1Char(' '));
    const auto time = spdlog::log_clock::time_point() + std::chrono::hours(1000) +
                      std::chrono::milliseconds(parts[0].toInt());
    const auto level = parts[1] == QLatin1String("W") ? spdlog::level::warn : spdlog::level::info;
    const std::string logger = parts[2].toStdString();
    std::string text = parts.mid(3).join(QLatin1Char(' ')).toStdString();
    if (text.starts_with('*'))
        text = std::string(std::stoul(text.substr(1)), 'x');
    sink.log(spdlog::details::log_msg(time, spdlog::source_loc{}, logger, level, text));
}

} // namespace

class TstLogging : public QObject {
    Q_OBJECT
private slots:
    void capped_data();
    void capped();
    void repeats_data();
    void repeats();
    void threads_lose_no_count();
    void file_stays_small_under_a_flood();
};

void TstLogging::capped_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("max");
    QTest::addColumn<QByteArray>("expected");

    QTest::addRow("short") << QByteArray("abc") << 8 << QByteArray("abc");
    QTest::addRow("empty") << QByteArray() << 8 << QByteArray();
    QTest::addRow("exactly the limit") << QByteArray("abcdefgh") << 8 << QByteArray("abcdefgh");
    QTest::addRow("one byte over")
        << QByteArray("abcdefghi") << 8 << QByteArray("abcdefgh\u2026 [1 more bytes]");
    QTest::addRow("character not split")
        << QByteArray("abcdefg\u00e9z") << 8 << QByteArray("abcdefg\u2026 [3 more bytes]");
    QTest::addRow("four-byte character not split")
        << QByteArray("abcdef\U0001F600") << 8 << QByteArray("abcdef\u2026 [4 more bytes]");
    QTest::addRow("limit zero") << QByteArray("ab") << 0 << QByteArray("\u2026 [2 more bytes]");
    QTest::addRow("a megabyte") << QByteArray(1 << 20, 'n') << 4096
                                << QByteArray(4096, 'n') +
                                       QByteArray("\u2026 [1044480 more bytes]");
}

void TstLogging::capped() {
    QFETCH(QByteArray, text);
    QFETCH(int, max);
    QFETCH(QByteArray, expected);
    const std::string out =
        sv::log::capped(std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
                        static_cast<std::size_t>(max));
    QCOMPARE(QByteArray::fromStdString(out), expected);
}

void TstLogging::repeats_data() {
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<QStringList>("written");

    QTest::addRow("different lines all written")
        << QStringList{"0 I a one", "10 I a two", "20 I a one"}
        << QStringList{"I a: one", "I a: two", "I a: one"};
    QTest::addRow("a burst is counted, told before the next line")
        << QStringList{"0 W a bad", "10 W a bad", "20 W a bad", "30 I a other"}
        << QStringList{"W a: bad", "W a: Last message repeated 2 times", "I a: other"};
    QTest::addRow("a count still held is told when flushed")
        << QStringList{"0 W a bad", "10 W a bad"}
        << QStringList{"W a: bad", "W a: Last message repeated 1 times"};
    QTest::addRow("another level is another line")
        << QStringList{"0 I a same", "10 W a same"} << QStringList{"I a: same", "W a: same"};
    QTest::addRow("another logger is another line")
        << QStringList{"0 I a same", "10 I b same"} << QStringList{"I a: same", "I b: same"};
    QTest::addRow("written again once the window has passed")
        << QStringList{"0 I a x", "999 I a x", "1000 I a x", "1500 I a x"}
        << QStringList{"I a: x", "I a: Last message repeated 1 times", "I a: x",
                       "I a: Last message repeated 1 times"};
    QTest::addRow("a lone repeat after the window is written")
        << QStringList{"0 I a x", "5000 I a x"} << QStringList{"I a: x", "I a: x"};
    QTest::addRow("a clock that goes back writes the line")
        << QStringList{"5000 I a x", "0 I a x"} << QStringList{"I a: x", "I a: x"};
    QTest::addRow("long lines are cut, then counted")
        << QStringList{"0 W a *5000", "10 W a *5000", "20 W a *5001"}
        << QStringList{QStringLiteral("W a: ") + QString(4096, QLatin1Char('x')) +
                           QStringLiteral("\u2026 [904 more bytes]"),
                       "W a: Last message repeated 1 times",
                       QStringLiteral("W a: ") + QString(4096, QLatin1Char('x')) +
                           QStringLiteral("\u2026 [905 more bytes]")};

    // Twenty lines a second for three seconds: one line and one count a second.
    QStringList flood;
    for (int ms = 0; ms < 3000; ms += 50)
        flood << QStringLiteral("%1 W a flood").arg(ms);
    QTest::addRow("a flood is written once a second")
        << flood << QStringList{"W a: flood", "W a: Last message repeated 19 times",
                                "W a: flood", "W a: Last message repeated 19 times",
                                "W a: flood", "W a: Last message repeated 19 times"};
}

void TstLogging::repeats() {
    QFETCH(QStringList, records);
    QFETCH(QStringList, written);
    SessionSink sink;
    auto kept = std::make_shared<RecordSink>();
    sink.add_sink(kept);
    for (const QString &record : records)
        offer(sink, record);
    sink.flush_repeats();
    QCOMPARE(lines(*kept), written);
}

void TstLogging::threads_lose_no_count() {
    // Several threads log the same line and another one: every record is either written or
    // counted, none lost or counted twice.
    SessionSink sink;
    auto kept = std::make_shared<RecordSink>();
    sink.add_sink(kept);
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sink, t] {
            const std::string text = t % 2 == 0 ? "even" : "odd";
            for (int i = 0; i < kEach; ++i)
                sink.log(
                    spdlog::details::log_msg(spdlog::source_loc{}, "a", spdlog::level::info, text));
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    sink.flush_repeats();
    qsizetype total = 0;
    for (const QString &line : lines(*kept)) {
        if (line.startsWith(QLatin1String("I a: Last message repeated ")))
            total += line.section(QLatin1Char(' '), 5, 5).toLongLong();
        else
            ++total;
    }
    QCOMPARE(total, qsizetype(kThreads * kEach));
}

void TstLogging::file_stays_small_under_a_flood() {
    // The loggers' own path: a megabyte text logged two hundred times (200 MB) leaves a few
    // kilobytes.
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "flood.log";
    sv::log::attach_file(file, spdlog::level::info);
    const std::string huge(1 << 20, 'n');
    for (int i = 0; i < 200; ++i)
        sv::log::get("test.flood")->warn("peer sent {}", huge);
    sv::log::detach_all_sinks();
    const QByteArray text = sv::test::read_file(file);
    QVERIFY2(text.size() < 64 * 1024, QByteArray::number(text.size()).constData());
    QVERIFY(text.contains("WARNING  [test.flood] peer sent nnnn"));
    QVERIFY(text.contains("\u2026 [1044490 more bytes]\n"));
    QVERIFY(text.contains("WARNING  [test.flood] Last message repeated "));
}

QTEST_GUILESS_MAIN(TstLogging)
#include "tst_logging.moc"
