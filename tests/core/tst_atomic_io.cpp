/*
 * Checks file writes that go through a sibling temporary, named after the target plus ".tmp", and
 * a rename over the target. The tests cover the bytes and JSON text produced, the modes of new
 * files and directories, and failures at each stage, after which the old content must stand and no
 * temporary may remain. The last test covers the clean-up of temporaries that killed writes left
 * behind. Each test works in its own fresh directory, while the umask is set once for the whole
 * process.
 */
#include "core/atomic_io.h"
#include "core/json_write.h"
#include "support/test_env.h"

#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace sv;
using sv::json::Json;

class TstAtomicIo : public QObject {
    Q_OBJECT
private slots:
    // The usual desktop umask, under which files would otherwise come out 0644 and directories
    // 0755.
    void initTestCase() { ::umask(022); }
    // Qt Test calls this before each test function and again before each data row, so no row sees
    // files from another. Replacing the pointer destroys the previous directory object, which
    // removes its tree.
    void init() { _dir = std::make_unique<QTemporaryDir>(); }
    void creates_missing_directories();
    void replaces_existing_and_reuses_leftover_temp();
    void bytes_written_verbatim_data();
    void bytes_written_verbatim();
    void json_layout_data();
    void json_layout();
    void failed_rename_keeps_target();
    void failed_write_keeps_target();
    void temp_link_not_followed();
    void no_file_name_fails();
    void files_and_new_directories_are_private();
    void floats_in_the_one_written_form_data();
    void floats_in_the_one_written_form();
    void unencodable_values_fail_data();
    void unencodable_values_fail();
    void lone_surrogate_text_fails();
    void stale_temporaries_removed();

private:
    fs::path dir() const { return _dir->path().toStdString(); }
    std::unique_ptr<QTemporaryDir> _dir;
};

void TstAtomicIo::creates_missing_directories() {
    const fs::path target = dir() / "a" / "b" / "state.json";
    atomic_write_text(target, std::string_view("hello"));
    QCOMPARE(test::read_file(target), QByteArray("hello"));
    QVERIFY(!fs::exists(dir() / "a" / "b" / "state.json.tmp"));
}

void TstAtomicIo::replaces_existing_and_reuses_leftover_temp() {
    const fs::path target = dir() / "update_state.json";
    test::write_file(target, "old");
    // The leftover is longer than the new content on purpose: opening it without truncating would
    // leave its tail after "new" and fail the comparison below.
    test::write_file(dir() / "update_state.json.tmp", "leftover of a crash, longer than new");
    atomic_write_bytes(target, std::string_view("new"));
    QCOMPARE(test::read_file(target), QByteArray("new"));
    QVERIFY(!fs::exists(dir() / "update_state.json.tmp"));
}

void TstAtomicIo::bytes_written_verbatim_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addRow("empty") << QByteArray();
    QTest::addRow("crlf kept") << QByteArray("a\r\nb\r\n");
    // The length is given because the first byte is NUL; without it the array would be built as an
    // empty C string.
    QTest::addRow("binary") << QByteArray("\x00\xff\x7f", 3);
}

void TstAtomicIo::bytes_written_verbatim() {
    QFETCH(QByteArray, data);
    const fs::path target = dir() / "f.bin";
    atomic_write_bytes(target, data);
    QCOMPARE(test::read_file(target), data);
    QCOMPARE(fs::file_size(target), static_cast<std::uintmax_t>(data.size()));
}

void TstAtomicIo::json_layout_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("indent"); // -1: none
    QTest::addColumn<bool>("sort_keys");
    QTest::addColumn<QByteArray>("expected");
    // The payload has b before a, and the unsorted rows expect that order back, so the parser and
    // writer must both keep insertion order.
    QTest::addRow("indent 2") << QByteArray(R"({"b":1,"a":[1,2]})") << 2 << false
                              << QByteArray("{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}");
    QTest::addRow("sorted") << QByteArray(R"({"b":1,"a":[1,2]})") << 2 << true
                            << QByteArray("{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
    QTest::addRow("empty object") << QByteArray("{}") << 2 << false << QByteArray("{}");
    QTest::addRow("empty members") << QByteArray(R"({"x":[],"y":{}})") << 2 << false
                                   << QByteArray("{\n  \"x\": [],\n  \"y\": {}\n}");
    QTest::addRow("one line") << QByteArray(R"({"b":1,"a":[1,2]})") << -1 << false
                              << QByteArray(R"({"b": 1, "a": [1, 2]})");
    // The output is pure ASCII. A character beyond U+FFFF needs two escapes: U+1F600 less 0x10000
    // is 0xF600, whose upper ten bits give d83d and lower ten de00.
    QTest::addRow("non-ascii escaped")
        << QByteArray("{\"n\":\"\xc3\xa9\xf0\x9f\x98\x80\"}") << 2 << false
        << QByteArray("{\n  \"n\": \"\\u00e9\\ud83d\\ude00\"\n}");
}

void TstAtomicIo::json_layout() {
    QFETCH(QByteArray, payload);
    QFETCH(int, indent);
    QFETCH(bool, sort_keys);
    QFETCH(QByteArray, expected);
    const fs::path target = dir() / "x.json";
    JsonWriteOptions options;
    // The data column is a plain int, so -1 stands in for an unset indent. Unset means a single
    // line with a space after each comma and colon.
    options.indent = indent < 0 ? std::nullopt : std::optional<int>(indent);
    options.sort_keys = sort_keys;
    atomic_write_json(target, *json::parse(payload.toStdString()), options);
    QCOMPARE(test::read_file(target), expected);
}

void TstAtomicIo::failed_rename_keeps_target() {
    // A directory where the file should go: the rename fails, nothing is left behind.
    fs::create_directories(dir() / "target" / "inner");
    // The temporary is written in full before the rename is refused, so this exercises the
    // clean-up after a late failure.
    QVERIFY_THROWS_EXCEPTION(fs::filesystem_error,
                             atomic_write_bytes(dir() / "target", std::string_view("x")));
    QVERIFY(fs::is_directory(dir() / "target" / "inner"));
    QVERIFY(!fs::exists(dir() / "target.tmp"));
}

void TstAtomicIo::failed_write_keeps_target() {
    // A file-size limit makes the write fail part-way, as a full disk would.
    const fs::path target = dir() / "keep.txt";
    // These eight bytes have to be written before the limit of four is in force.
    test::write_file(target, "precious");
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write return an error
    // that can be turned into an exception.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process may raise
    // the soft one back afterwards. The 24 bytes written below get no further than the fourth.
    small.rlim_cur = 4;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is kept in a flag and checked after the limit is restored. A failing QVERIFY
    // returns from the function at once, which would leave the four-byte limit on every later
    // test.
    bool threw = false;
    try {
        atomic_write_bytes(target, std::string_view("far more than four bytes"));
    } catch (const fs::filesystem_error &) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    QVERIFY(threw);
    QCOMPARE(test::read_file(target), QByteArray("precious"));
    QVERIFY(!fs::exists(dir() / "keep.txt.tmp"));
}

void TstAtomicIo::temp_link_not_followed() {
    // A link planted under the temporary name must not redirect the write.
    const fs::path victim = dir() / "victim";
    test::write_file(victim, "untouched");
    fs::create_symlink(victim, dir() / "f.json.tmp");
    atomic_write_bytes(dir() / "f.json", std::string_view("data"));
    QCOMPARE(test::read_file(victim), QByteArray("untouched"));
    QCOMPARE(test::read_file(dir() / "f.json"), QByteArray("data"));
    // Renaming moves a link itself, not what it points to, so a reused link would now sit at the
    // target's name.
    QVERIFY(!fs::is_symlink(dir() / "f.json"));
}

void TstAtomicIo::no_file_name_fails() {
    // A path ending in a separator has an empty file name, so there is nothing to name the target
    // or its temporary after.
    QVERIFY_THROWS_EXCEPTION(fs::filesystem_error,
                             atomic_write_bytes(dir() / "sub/", std::string_view("x")));
}

void TstAtomicIo::files_and_new_directories_are_private() {
    const fs::path existing = dir() / "existing";
    fs::create_directories(existing);
    ::chmod(existing.c_str(), 0755);
    const fs::path target = existing / "new" / "deeper" / "state.json";
    atomic_write_json(target, Json::object());
    // Returns the permission bits, or 01000 when stat fails. That value lies outside the 0777
    // mask, so a missing path can never equal an expected mode.
    const auto mode = [](const fs::path &path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
    };
    QCOMPARE(mode(target), 0600u);
    QCOMPARE(mode(existing / "new"), 0700u);
    QCOMPARE(mode(existing / "new" / "deeper"), 0700u);
    QCOMPARE(mode(existing), 0755u); // what existed is left as it was
    // A replaced file takes the new file's mode, whatever the old one had.
    ::chmod(target.c_str(), 0644);
    atomic_write_text(target, QStringLiteral("{}"));
    QCOMPARE(mode(target), 0600u);
}

// The rows sit on both sides of the switch between plain and exponent form: plain from 1e-4 up to
// just below 1e16, exponent outside that. Whole numbers keep a trailing ".0" so that they read
// back as floats, and exponents have at least two digits, as in 1e-05.
void TstAtomicIo::floats_in_the_one_written_form_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("text");
    QTest::addRow("1e15") << 1e15 << QByteArray("1000000000000000.0");
    QTest::addRow("1.5e15") << 1.5e15 << QByteArray("1500000000000000.0");
    // Doubles of this size are 2 apart, so this is the last one below 1e16.
    QTest::addRow("just below 1e16") << 9999999999999998.0 << QByteArray("9999999999999998.0");
    QTest::addRow("1e16") << 1e16 << QByteArray("1e+16");
    QTest::addRow("1e-4") << 1e-4 << QByteArray("0.0001");
    QTest::addRow("1e-5") << 1e-5 << QByteArray("1e-05");
    // Only the text comparisons can catch a lost sign here, since -0.0 == 0.0 holds in the final
    // check.
    QTest::addRow("negative zero") << -0.0 << QByteArray("-0.0");
    QTest::addRow("shortest round trip") << 0.1 << QByteArray("0.1");
    QTest::addRow("smallest") << 5e-324 << QByteArray("5e-324");
    // Standard JSON has no spelling for this or the infinities, so the reader has to accept the
    // same words that the writer emits.
    QTest::addRow("NaN") << std::nan("") << QByteArray("NaN");
    QTest::addRow("infinity") << std::numeric_limits<double>::infinity() << QByteArray("Infinity");
    QTest::addRow("minus infinity")
        << -std::numeric_limits<double>::infinity() << QByteArray("-Infinity");
}

// Sends one value through the bare float encoder, the one-line serializer and the file writer,
// both as a member and as an array element, then parses the file again.
void TstAtomicIo::floats_in_the_one_written_form() {
    QFETCH(double, value);
    QFETCH(QByteArray, text);
    Json payload = Json::object();
    payload["v"] = value;
    payload["list"] = Json::array({value});
    // The state and fixture files print a float exactly as the wire encoder does.
    std::string wire;
    json::append_json_float(wire, value);
    QCOMPARE(QByteArray::fromStdString(wire), text);
    QCOMPARE(QByteArray::fromStdString(serialize_json(payload, {std::nullopt, false, true})),
             "{\"v\": " + text + ", \"list\": [" + text + "]}");
    const fs::path target = dir() / "f.json";
    atomic_write_json(target, payload);
    const QByteArray written = test::read_file(target);
    // The default options indent by two and do not sort: "v" stays ahead of "list".
    QCOMPARE(written, "{\n  \"v\": " + text + ",\n  \"list\": [\n    " + text + "\n  ]\n}");
    // And the one reader takes it back as the same number.
    const auto back = json::parse(std::string_view(written.constData(), written.size()));
    QVERIFY(back);
    const double read = back->at("v").get<double>();
    // NaN is unequal to itself, so that row passes only through the second half.
    QVERIFY(read == value || (std::isnan(read) && std::isnan(value)));
}

void TstAtomicIo::unencodable_values_fail_data() {
    QTest::addColumn<int>("which");
    QTest::addRow("lone surrogate in UTF-8 form") << 0;
    QTest::addRow("stray byte in a key") << 1;
}

// Encoding must fail before the target is touched, for a bad string value as well as for a bad
// key.
void TstAtomicIo::unencodable_values_fail() {
    QFETCH(int, which);
    Json payload = Json::object();
    switch (which) {
    case 0:
        // These three bytes are what the UTF-8 scheme would give for U+D800, but UTF-8 does not
        // allow surrogates.
        payload["t"] = std::string("a\xed\xa0\x80z");
        break;
    default:
        // The byte 0xFF occurs nowhere in valid UTF-8.
        payload[std::string("k\xff")] = 1;
        break;
    }
    const fs::path target = dir() / "state.json";
    test::write_file(target, "old");
    bool failed = false;
    try {
        atomic_write_json(target, payload);
    } catch (const std::system_error &) {
        failed = true;
    }
    QVERIFY(failed);
    QCOMPARE(test::read_file(target), QByteArray("old"));
    QVERIFY(!fs::exists(dir() / "state.json.tmp"));
}

void TstAtomicIo::lone_surrogate_text_fails() {
    const fs::path target = dir() / "t.txt";
    test::write_file(target, "old");
    // A QString holds UTF-16 units and can carry half a pair. Here "z" follows where the low
    // surrogate should be, so the text has no UTF-8 form.
    const QString text = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("z");
    QVERIFY_THROWS_EXCEPTION(std::system_error, atomic_write_text(target, text));
    QCOMPARE(test::read_file(target), QByteArray("old"));
    QVERIFY(!fs::exists(dir() / "t.txt.tmp"));
    // A well-formed pair is fine.
    atomic_write_text(target, QString::fromUtf8("\xf0\x9f\x98\x80"));
    QCOMPARE(test::read_file(target), QByteArray("\xf0\x9f\x98\x80"));
}

namespace {

// Sets the modification time of `path` itself (a link is not followed) `age` into the past; a
// negative age lies in the future.
void age_entry(const fs::path &path, std::chrono::seconds age) {
    // Subtracting a negative age adds to the present, which is how an entry gets a time in the
    // future.
    const auto when = std::chrono::system_clock::now() - age;
    const auto since_epoch = when.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // The first element is the access time, the second the modification time, split into whole
    // seconds and the remaining nanoseconds: 100.25 s becomes 100 and 250000000.
    const struct timespec times[2] = {
        {secs.count(), 0},
        {secs.count(),
         static_cast<long>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count())}};
    QCOMPARE(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

} // namespace

// Each entry fails at most one condition for removal, whether name, kind or age, so a wrongly
// removed file points to the rule that broke. The fixed ages are set after all entries exist,
// because creating something inside a directory renews that directory's own time.
void TstAtomicIo::stale_temporaries_removed() {
    // What killed writes of the update state and of a fixture file left behind an hour or more
    // ago goes; nothing else.
    using std::chrono::hours;
    using std::chrono::minutes;
    using std::chrono::seconds;
    const fs::path outside = dir() / "outside";
    // This file has a matching name and is made old as well, so it survives only if the clean-up
    // does not go through the links to it.
    test::write_file(outside / "victim.json.tmp", "not ours to touch");
    const fs::path state = dir() / "state";
    test::write_file(state / "update_state.json.tmp", "{\"partial");
    test::write_file(state / "Generic Dimmer.json.tmp", "[");
    test::write_file(state / "update_state.json", "{}");
    // The name lacks the ".json" before ".tmp", so it does not count as a temporary of a JSON
    // file.
    test::write_file(state / "notes.tmp", "a user's file");
    test::write_file(state / ".json.tmp", "no target name");
    fs::create_directories(state / "folder.json.tmp" / "inside");
    fs::create_symlink(outside / "victim.json.tmp", state / "link.json.tmp");
    fs::create_directory_symlink(outside, state / "linked-dir.json.tmp");
    // Saves in flight, here or in another program writing the same directory: young temporaries.
    test::write_file(state / "Moving Head.json.tmp", "[{\"in flight");
    test::write_file(state / "Spot.json.tmp", "[{\"a slow save");
    test::write_file(state / "Wash.json.tmp", "[{\"clock set back");
    // All of these get the same age, so those that survive do so by name or kind. The links are
    // aged themselves, not their targets; otherwise they might be spared merely for being young.
    for (const char *name :
         {"update_state.json.tmp", "Generic Dimmer.json.tmp", "notes.tmp", ".json.tmp",
          "folder.json.tmp", "link.json.tmp", "linked-dir.json.tmp"})
        age_entry(state / name, hours(2));
    age_entry(outside / "victim.json.tmp", hours(2));
    // One minute short of the default limit of an hour.
    age_entry(state / "Spot.json.tmp", minutes(59));
    age_entry(state / "Wash.json.tmp", -hours(2));

    // The two are the update state and Generic Dimmer temporaries, the only old regular files with
    // a full matching name.
    QCOMPARE(remove_stale_temporaries(state), 2);
    QVERIFY(!fs::exists(state / "update_state.json.tmp"));
    QVERIFY(!fs::exists(state / "Generic Dimmer.json.tmp"));
    QCOMPARE(test::read_file(state / "update_state.json"), QByteArray("{}"));
    QVERIFY(fs::exists(state / "notes.tmp"));
    QVERIFY(fs::exists(state / ".json.tmp"));
    QVERIFY(fs::exists(state / "folder.json.tmp" / "inside"));
    QVERIFY(fs::is_symlink(state / "link.json.tmp"));
    QVERIFY(fs::is_symlink(state / "linked-dir.json.tmp"));
    QCOMPARE(test::read_file(outside / "victim.json.tmp"), QByteArray("not ours to touch"));
    QCOMPARE(test::read_file(state / "Moving Head.json.tmp"), QByteArray("[{\"in flight"));
    QVERIFY(fs::exists(state / "Spot.json.tmp"));
    QVERIFY(fs::exists(state / "Wash.json.tmp"));
    // Nothing left to do, and a directory that is not there is no failure.
    QCOMPARE(remove_stale_temporaries(state), 0);
    QCOMPARE(remove_stale_temporaries(dir() / "missing"), 0);
    // The age is the caller's to choose: with none, every temporary is stale.
    QCOMPARE(remove_stale_temporaries(state, seconds(0)), 2);
    // The two just removed were Moving Head and Spot. Wash is dated about two hours ahead, so its
    // age is negative and below even a limit of zero.
    QVERIFY(fs::exists(state / "Wash.json.tmp"));
}

QTEST_APPLESS_MAIN(TstAtomicIo)
#include "tst_atomic_io.moc"
