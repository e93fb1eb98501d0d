// The session sink that every logger writes through: records cut to a bounded length, a record
// that keeps repeating counted instead of written again and again, and each kind of message
// (a call site) bounded per second of the session's clock. Also the words in which a caught
// failure reaches a log line.

#include "core/logging.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QDateTime>
#include <QScopeGuard>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <algorithm>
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

// One record of a table: "<ms> <D|I|W|E|C> <logger>[@<line>] <text>"; a text "*N" stands for N
// times "x". The time is what the sink goes by; "@<line>" names the call site, a line of
// "tables.cpp" (without it the record names no site).
void offer(SessionSink &sink, const QString &record) {
    const QStringList parts = record.split(QLatin1Char(' '));
    const auto time = spdlog::log_clock::time_point() + std::chrono::hours(1000) +
                      std::chrono::milliseconds(parts[0].toInt());
    const auto level = level_of(parts[1].at(0));
    const std::string logger = parts[2].section(QLatin1Char('@'), 0, 0).toStdString();
    const int line = parts[2].section(QLatin1Char('@'), 1, 1).toInt();
    const spdlog::source_loc site =
        line != 0 ? spdlog::source_loc("tables.cpp", line, nullptr) : spdlog::source_loc();
    std::string text = parts.mid(3).join(QLatin1Char(' ')).toStdString();
    if (text.starts_with('*'))
        text = std::string(std::stoul(text.substr(1)), 'x');
    sink.log(spdlog::details::log_msg(time, site, logger, level, text));
}

// What a session file would hold of these records: a date, the level, the logger and the text
// on each line.
qsizetype file_bytes(const std::vector<RecordSink::Entry> &entries) {
    qsizetype bytes = 0;
    for (const RecordSink::Entry &e : entries)
        bytes += qsizetype(20 + 9 + e.logger.size() + 3 + e.text.size() + 1);
    return bytes;
}

// How many records these entries stand for: the records written, and those counted in the
// "repeated" and "left out" lines.
qsizetype records_told(const std::vector<RecordSink::Entry> &entries) {
    qsizetype told = 0;
    for (const RecordSink::Entry &e : entries) {
        if (e.text.ends_with(" more messages of this kind were left out"))
            told += std::stoll(e.text);
        else if (e.text.starts_with("Last message repeated "))
            told += std::stoll(e.text.substr(22));
        else
            ++told;
    }
    return told;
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
    void call_sites_budgeted_apart();
    void a_flood_of_call_sites_stays_bounded();
    void file_write_failure_is_said_data();
    void file_write_failure_is_said();
    void file_stops_at_its_limit_data();
    void file_stops_at_its_limit();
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
    QTest::addRow("records without a site: the bound is per logger and level")
        << mixed << QStringList{"W a: line 0", "W a: line 1",
                                "W a: line 2", "W a: line 3",
                                "W a: line 4", "W b: other",
                                "I a: info",   "W a: 3 more messages of this kind were left out",
                                "W a: later"};
    // One message flooding with distinct texts (ten in a tenth of a second) and another of the
    // same logger and level now and then: each has its own five a second.
    QStringList two_sites;
    for (int i = 0; i < 10; ++i) {
        two_sites << QStringLiteral("%1 W a@10 flood %2").arg(i * 10).arg(i);
        if (i % 4 == 1)
            two_sites << QStringLiteral("%1 W a@20 other %2").arg(i * 10 + 5).arg(i / 4);
    }
    two_sites << "1200 W a@10 later";
    QTest::addRow("each call site has its own bound")
        << two_sites
        << QStringList{
               "W a: flood 0", "W a: flood 1", "W a: other 0",
               "W a: flood 2", "W a: flood 3", "W a: flood 4",
               "W a: other 1", "W a: other 2", "W a: 5 more messages of this kind were left out",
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
    // What a session file would hold: at most five records a second of each logger and level,
    // some at the 4 KiB record cap, and the counts.
    const qsizetype bytes = file_bytes(kept->entries());
    QVERIFY2(bytes < 4 * 1024 * 1024, QByteArray::number(bytes).constData());
    // Every record that the file takes (not the debug ones) is written or counted.
    QCOMPARE(records_told(kept->entries()), qsizetype(kRecords / 3 * 2));
}

void TstLogging::call_sites_budgeted_apart() {
    // The loggers' own path, on the session's clock: a hundred fixture files that cannot be
    // read in one second, and meanwhile four bad states on the same logger.
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "sites.log";
    sv::SteadyTime now{};
    const QString stamp = QDateTime::fromSecsSinceEpoch(1'000'000'000)
                              .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The clock stands for that second of the wall from here on.
    sv::log::set_clock([&now] { return now; },
                       spdlog::log_clock::time_point(std::chrono::seconds(1'000'000'000)));
    const auto restore = qScopeGuard([] { sv::log::set_clock({}); });
    sv::log::attach_file(file, spdlog::level::info);
    const sv::log::Logger logger = sv::log::get("test.sites");
    for (int i = 0; i < 100; ++i) {
        logger->warn("Failed to read fixture file {}", i);
        if (i % 25 == 10)
            logger->warn("Bad state {}", i / 25);
        now += std::chrono::milliseconds(9);
    }
    sv::log::detach_all_sinks();

    const QList<QByteArray> lines = sv::test::read_file(file).trimmed().split('\n');
    const auto count = [&lines](const QByteArray &text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&text](const QByteArray &line) { return line.contains(text); });
    };
    QCOMPARE(count("WARNING  [test.sites] Bad state "), 4);
    QCOMPARE(count("WARNING  [test.sites] Failed to read fixture file "), 5);
    QCOMPARE(count("WARNING  [test.sites] 95 more messages of this kind were left out"), 1);
    QCOMPARE(lines.size(), 10);
    // Every line carries the session clock's time, however long the loop took.
    for (const QByteArray &line : lines)
        QVERIFY2(line.startsWith(stamp.toUtf8()), line.constData());
}

void TstLogging::a_flood_of_call_sites_stays_bounded() {
    // Ten thousand call sites in one second (every line of a generated QML file warning, say).
    SessionSink sink;
    auto kept = std::make_shared<RecordSink>();
    kept->set_level(spdlog::level::info);
    sink.add_sink(kept);
    const auto start = spdlog::log_clock::time_point() + std::chrono::hours(1000);
    constexpr int kSites = 10000;
    for (int i = 0; i < kSites; ++i)
        sink.log(spdlog::details::log_msg(start + std::chrono::microseconds(i * 50),
                                          spdlog::source_loc("flood.qml", i + 1, nullptr), "qml",
                                          spdlog::level::warn, "warning " + std::to_string(i)));
    // Once the second has passed, a site has a bound of its own again.
    sink.log(spdlog::details::log_msg(start + std::chrono::seconds(2),
                                      spdlog::source_loc("flood.qml", kSites + 1, nullptr), "qml",
                                      spdlog::level::warn, "after"));
    sink.flush_repeats();
    const std::vector<RecordSink::Entry> entries = kept->entries();
    // The sites followed each wrote their one record, the rest shared the logger's five.
    const qsizetype written = std::count_if(entries.begin(), entries.end(), [](const auto &e) {
        return e.text.starts_with("warning ") || e.text == "after";
    });
    QCOMPARE(written, qsizetype(SessionSink::kMaxKinds + SessionSink::kMaxRecordsPerWindow + 1));
    QCOMPARE(records_told(entries), qsizetype(kSites + 1));
    QVERIFY(std::any_of(entries.begin(), entries.end(),
                        [](const auto &e) { return e.text == "after"; }));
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

void TstLogging::file_stops_at_its_limit_data() {
    QTest::addColumn<qint64>("earlier");
    QTest::addRow("a new file") << qint64(0);
    // A run started within the same second appends to the file of the one before.
    QTest::addRow("a file an earlier run nearly filled")
        << qint64(sv::log::kMaxSessionLogBytes - 10'000);
}

void TstLogging::file_stops_at_its_limit() {
    QFETCH(qint64, earlier);
    // A peer that keeps its line within the rate (four a second, each text new), hour after
    // hour: only the size of the file can stop it.
    QTemporaryDir dir;
    const fs::path path = fs::path(dir.path().toStdString()) / "session.log";
    if (earlier > 0) {
        sv::test::write_file(path, QByteArray("older\n"));
        fs::resize_file(path, static_cast<std::uintmax_t>(earlier));
    }
    SessionSink sink;
    auto console = std::make_shared<RecordSink>();
    console->set_level(spdlog::level::warn);
    sink.add_sink(console);
    sink.add_sink(sv::log::internal::make_file_sink(path, spdlog::level::info));
    const auto start = spdlog::log_clock::time_point() + std::chrono::hours(1000);
    const std::string text(4000, 'p');
    const int records = int(sv::log::kMaxSessionLogBytes / 4000) + 100;
    for (int i = 0; i < records; ++i)
        sink.log(spdlog::details::log_msg(start + std::chrono::milliseconds(250 * i),
                                          spdlog::source_loc("peer.cpp", 1, nullptr), "peer",
                                          spdlog::level::info, std::to_string(i) + text));
    // A crash record still reaches the full file.
    sink.log(spdlog::details::log_msg(start + std::chrono::milliseconds(250 * records),
                                      spdlog::source_loc{}, "sorvanelle.crash",
                                      spdlog::level::critical, "Unhandled exception"));
    sink.flush_repeats();

    const std::string said = "Log file " + path.string() +
                             " reached its limit of 32 MiB: later records of this session are "
                             "not written to it, except crash records";
    QCOMPARE(lines(*console), (QStringList{"W root: " + QString::fromStdString(said),
                                           "C sorvanelle.crash: Unhandled exception"}));
    const QByteArray file = sv::test::read_file(path);
    const QList<QByteArray> last = file.right(10'000).split('\n');
    QVERIFY(last.size() >= 3);
    QVERIFY2(last[last.size() - 3].endsWith("WARNING  [root] " + QByteArray::fromStdString(said)),
             last[last.size() - 3].right(200).constData());
    QVERIFY(last[last.size() - 2].endsWith("CRITICAL [sorvanelle.crash] Unhandled exception"));
    QVERIFY2(file.size() - last[last.size() - 2].size() - 1 <= qint64(sv::log::kMaxSessionLogBytes),
             QByteArray::number(file.size()).constData());
}

QTEST_GUILESS_MAIN(TstLogging)
#include "tst_logging.moc"
