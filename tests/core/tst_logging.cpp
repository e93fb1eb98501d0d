// The session sink that every logger writes through: records cut to a bounded length, and a
// record that keeps repeating counted instead of written again and again. Also the words in
// which a caught failure reaches a log line.

#include "core/logging.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using sv::log::internal::SessionSink;
using sv::test::RecordSink;

namespace {

constexpr std::string_view kLevelLetters = "DDIWEC"; // spdlog's levels trace .. critical

spdlog::level::level_enum level_of(QChar letter) {
    return static_cast<spdlog::level::level_enum>(
        kLevelLetters.rfind(static_cast<char>(letter.toLatin1())));
}

// What reached the sink, as "L logger: text", L the level's first letter.
QStringList lines(RecordSink &sink) {
    QStringList out;
    for (const RecordSink::Entry &e : sink.entries())
        out << QStringLiteral("%1 %2: %3")
                   .arg(QString(QLatin1Char(kLevelLetters[static_cast<std::size_t>(e.level)])),
                        QString::fromStdString(e.logger), QString::fromStdString(e.text));
    return out;
}

// One record of a table: "<ms> <D|I|W|E|C> <logger> <text>"; a text "*N" stands for N times
// "x". The time is what the sink goes by.
void offer(SessionSink &sink, const QString &record) {
    const QStringList parts = record.split(QLatin1Char(' '));
    const auto time = spdlog::log_clock::time_point() + std::chrono::hours(1000) +
                      std::chrono::milliseconds(parts[0].toInt());
    const auto level = level_of(parts[1].at(0));
    const std::string logger = parts[2].toStdString();
    std::string text = parts.mid(3).join(QLatin1Char(' ')).toStdString();
    if (text.starts_with('*'))
        text = std::string(std::stoul(text.substr(1)), 'x');
    sink.log(spdlog::details::log_msg(time, spdlog::source_loc{}, logger, level, text));
}

// The failure a row names, thrown (nothing for "none").
std::exception_ptr failure_of(const QString &kind) {
    if (kind == "runtime")
        return std::make_exception_ptr(std::runtime_error("boom"));
    if (kind == "file system")
        return std::make_exception_ptr(
            fs::filesystem_error("cannot remove session marker", fs::path("/x/y"),
                                 std::error_code(EACCES, std::generic_category())));
    if (kind == "no exception")
        return std::make_exception_ptr(42);
    return nullptr;
}

} // namespace

namespace probe {
// A type of our own in a namespace, to see its name written out in full.
struct Refusal : std::logic_error {
    using std::logic_error::logic_error;
};
} // namespace probe

class TstLogging : public QObject {
    Q_OBJECT
private slots:
    void describe_failure_data();
    void describe_failure();
    void capped_data();
    void capped();
    void repeats_data();
    void repeats();
    void threads_lose_no_count();
    void file_stays_small_under_a_flood();
    void mixed_flood_stays_small();
    void file_write_failure_is_said_data();
    void file_write_failure_is_said();
};

void TstLogging::describe_failure_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("message");
    QTest::addRow("standard exception") << "runtime"
                                        << "std::runtime_error"
                                        << "boom";
    QTest::addRow("our own, in a namespace") << "probe"
                                             << "probe::Refusal"
                                             << "no";
    // Without the library's own "filesystem error: " in front.
    QTest::addRow("file-system error") << "file system"
                                       << "std::filesystem::__cxx11::filesystem_error"
                                       << "cannot remove session marker: Permission denied [/x/y]";
    QTest::addRow("not a std::exception") << "no exception"
                                          << "unknown"
                                          << "an unknown failure";
    QTest::addRow("nothing caught") << "none"
                                    << "unknown"
                                    << "an unknown failure";
}

void TstLogging::describe_failure() {
    QFETCH(QString, kind);
    QFETCH(QString, type);
    QFETCH(QString, message);
    sv::log::CaughtFailure failure;
    if (kind == "probe") {
        // Described while it is handled, as a catch block does.
        try {
            throw probe::Refusal("no");
        } catch (...) {
            failure = sv::log::describe_failure();
        }
    } else {
        failure = sv::log::describe_failure(failure_of(kind));
    }
    QCOMPARE(QString::fromStdString(failure.type), type);
    QCOMPARE(QString::fromStdString(failure.message), message);
}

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

    QTest::addRow("unwritten debug records do not break a run")
        << QStringList{"0 W a bad", "10 D a detail", "20 W a bad", "30 D a more", "40 I a next"}
        << QStringList{"W a: bad", "W a: Last message repeated 1 times", "I a: next"};

    // Two lines alternating ten times faster than the bound: five a second are written, and
    // the rest counted once the second has passed.
    QStringList alternating;
    for (int ms = 0; ms < 2500; ms += 10)
        alternating << QStringLiteral("%1 W a bad %2").arg(ms).arg(ms / 10 % 2 ? "two" : "one");
    QStringList bounded;
    for (int second = 0; second < 3; ++second) {
        bounded << "W a: bad one"
                << "W a: bad two"
                << "W a: bad one"
                << "W a: bad two"
                << "W a: bad one";
        bounded << QStringLiteral("W a: %1 more messages of this kind were left out")
                       .arg(second < 2 ? 95 : 45);
    }
    QTest::addRow("two alternating lines are bounded per second") << alternating << bounded;

    QStringList mixed;
    for (int i = 0; i < 8; ++i)
        mixed << QStringLiteral("%1 W a line %2").arg(i * 10).arg(i);
    mixed << "100 W b other"
          << "110 I a info"
          << "1200 W a later";
    QTest::addRow("the bound is per logger and level")
        << mixed << QStringList{"W a: line 0", "W a: line 1",
                                "W a: line 2", "W a: line 3",
                                "W a: line 4", "W b: other",
                                "I a: info",   "W a: 3 more messages of this kind were left out",
                                "W a: later"};
    QTest::addRow("a count held for another logger goes out before a later record")
        << QStringList{"0 W a 1", "1 W a 2", "2 W a 3",      "3 W a 4",
                       "4 W a 5", "5 W a 6", "1500 I b next"}
        << QStringList{"W a: 1",   "W a: 2", "W a: 3",
                       "W a: 4",   "W a: 5", "W a: 1 more messages of this kind were left out",
                       "I b: next"};
    QTest::addRow("a repeat count is told before the left-out count")
        << QStringList{"0 W a 1", "1 W a 2", "2 W a 3", "3 W a 4",
                       "4 W a 5", "5 W a 5", "6 W a 6", "1500 I b next"}
        << QStringList{"W a: 1",
                       "W a: 2",
                       "W a: 3",
                       "W a: 4",
                       "W a: 5",
                       "W a: Last message repeated 1 times",
                       "W a: 1 more messages of this kind were left out",
                       "I b: next"};
    QTest::addRow("a clock set back opens a new window")
        << QStringList{"5000 W a 1", "5001 W a 2", "5002 W a 3", "5003 W a 4",
                       "5004 W a 5", "5005 W a 6", "0 W a 7"}
        << QStringList{"W a: 1", "W a: 2", "W a: 3",
                       "W a: 4", "W a: 5", "W a: 1 more messages of this kind were left out",
                       "W a: 7"};

    // A crash is never held back, however many records come with it.
    QStringList crash;
    QStringList crash_written;
    for (int i = 0; i < 8; ++i) {
        crash << QStringLiteral("%1 C sorvanelle.crash Unhandled exception").arg(i);
        crash_written << "C sorvanelle.crash: Unhandled exception";
    }
    QTest::addRow("critical records are always written") << crash << crash_written;
}

void TstLogging::repeats() {
    QFETCH(QStringList, records);
    QFETCH(QStringList, written);
    SessionSink sink;
    auto kept = std::make_shared<RecordSink>();
    kept->set_level(spdlog::level::info); // as the session file without verbose logging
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
        else if (line.endsWith(QLatin1String(" more messages of this kind were left out")))
            total += line.section(QLatin1Char(' '), 2, 2).toLongLong();
        else
            ++total;
    }
    QCOMPARE(total, qsizetype(kThreads * kEach));
}

void TstLogging::file_stays_small_under_a_flood() {
    // The loggers' own path: a megabyte text logged two hundred times (200 MB) leaves a few
    // kilobytes for each second the flood lasts: the line cut to 4 KiB once a second, and a count
    // of the rest. (The flood's seconds are counted, however long a slow build or a loaded
    // machine takes for it.)
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "flood.log";
    const auto started = std::chrono::steady_clock::now();
    sv::log::attach_file(file, spdlog::level::info);
    const std::string huge(1 << 20, 'n');
    for (int i = 0; i < 200; ++i)
        sv::log::get("test.flood")->warn("peer sent {}", huge);
    sv::log::detach_all_sinks();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count() +
        1;
    const QByteArray text = sv::test::read_file(file);
    QVERIFY2(text.size() < (seconds + 1) * 4400,
             qPrintable(QString("%1 bytes in %2 s").arg(text.size()).arg(seconds)));
    QVERIFY(text.contains("WARNING  [test.flood] peer sent nnnn"));
    QVERIFY(text.contains("\u2026 [1044490 more bytes]\n"));
    QVERIFY(text.contains("WARNING  [test.flood] Last message repeated "));
}

void TstLogging::mixed_flood_stays_small() {
    // A minute of bad lines as fast as a socket takes them: 2000 a second, eight different texts
    // (short ones, and ones at the record cap), on two loggers at two levels.
    SessionSink sink;
    auto kept = std::make_shared<RecordSink>();
    kept->set_level(spdlog::level::info);
    sink.add_sink(kept);
    const std::string loggers[] = {"remote.protocol", "client_app.session"};
    const spdlog::level::level_enum levels[] = {spdlog::level::warn, spdlog::level::info,
                                                spdlog::level::debug};
    std::vector<std::string> texts;
    for (int i = 0; i < 8; ++i)
        texts.push_back("Bad hello " + std::to_string(i) + ": " +
                        std::string(i % 2 ? 300 : 8000, char('a' + i)));
    const auto start = spdlog::log_clock::time_point() + std::chrono::hours(1000);
    constexpr int kRecords = 60 * 2000;
    for (int i = 0; i < kRecords; ++i) {
        const auto time = start + std::chrono::microseconds(i * 500);
        sink.log(spdlog::details::log_msg(time, spdlog::source_loc{}, loggers[(i / 3) % 2],
                                          levels[i % 3], texts[(i * 7) % 8]));
    }
    sink.flush_repeats();
    // What a session file would hold (date, level, logger and message on each line): at most
    // five records a second of each logger and level, some at the 4 KiB record cap, and the
    // counts.
    qsizetype bytes = 0;
    qsizetype counted = 0;
    for (const RecordSink::Entry &e : kept->entries()) {
        bytes += qsizetype(20 + 9 + e.logger.size() + 3 + e.text.size() + 1);
        if (e.text.ends_with(" more messages of this kind were left out"))
            counted += std::stoll(e.text);
        else if (e.text.starts_with("Last message repeated "))
            counted += std::stoll(e.text.substr(22));
        else
            ++counted;
    }
    QVERIFY2(bytes < 4 * 1024 * 1024, QByteArray::number(bytes).constData());
    // Every record that the file takes (not the debug ones) is written or counted.
    QCOMPARE(counted, qsizetype(kRecords / 3 * 2));
}

void TstLogging::file_write_failure_is_said_data() {
    QTest::addColumn<bool>("recovers");
    QTest::addRow("a full disk") << false;
    QTest::addRow("a file that can be written again") << true;
}

void TstLogging::file_write_failure_is_said() {
    QFETCH(bool, recovers);
    // /dev/full refuses every write with "no space left on device"; a file-size limit refuses
    // writes past it ("file too large") until it is lifted.
    QTemporaryDir dir;
    const fs::path path =
        recovers ? fs::path(dir.path().toStdString()) / "session.log" : fs::path("/dev/full");
    const std::string reason = recovers ? "file too large" : "no space left on device";
    SessionSink sink;
    auto console = std::make_shared<RecordSink>();
    console->set_level(spdlog::level::warn);
    sink.add_sink(console);
    sink.add_sink(sv::log::internal::make_file_sink(path, spdlog::level::info));

    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    if (recovers) {
        offer(sink, "0 I a written");
        struct rlimit small = old;
        small.rlim_cur = static_cast<rlim_t>(fs::file_size(path));
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    offer(sink, "10 W a lost one");
    offer(sink, "20 I a lost two");
    offer(sink, "30 W a lost three");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, saved_handler);
    offer(sink, "40 I a after");

    // Said once, on the other sink, with the system's reason; the records still reach it.
    const std::string said = "Could not write to the log file " + path.string() + ": " + reason;
    QCOMPARE(lines(*console),
             (QStringList{"W a: lost one", "W root: " + QString::fromStdString(said),
                          "W a: lost three"}));
    if (!recovers)
        return;
    // The file tells the gap, then goes on.
    const QList<QByteArray> file_lines = sv::test::read_file(path).trimmed().split('\n');
    QCOMPARE(file_lines.size(), 3);
    QVERIFY(file_lines[0].endsWith("INFO     [a] written"));
    QVERIFY2(file_lines[1].endsWith(
                 "WARNING  [root] 3 records could not be written to this file: file too large"),
             file_lines[1].constData());
    QVERIFY(file_lines[2].endsWith("INFO     [a] after"));
}

QTEST_GUILESS_MAIN(TstLogging)
#include "tst_logging.moc"
