#include "core/atomic_io.h"
#include "support/test_env.h"

#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace sv;
using sv::json::Json;

class TstAtomicIo : public QObject {
    Q_OBJECT
private slots:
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
    test::write_file(dir() / "update_state.json.tmp", "leftover of a crash, longer than new");
    atomic_write_bytes(target, std::string_view("new"));
    QCOMPARE(test::read_file(target), QByteArray("new"));
    QVERIFY(!fs::exists(dir() / "update_state.json.tmp"));
}

void TstAtomicIo::bytes_written_verbatim_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addRow("empty") << QByteArray();
    QTest::addRow("crlf kept") << QByteArray("a\r\nb\r\n");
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
    QTest::addRow("indent 2") << QByteArray(R"({"b":1,"a":[1,2]})") << 2 << false
                              << QByteArray("{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}");
    QTest::addRow("sorted") << QByteArray(R"({"b":1,"a":[1,2]})") << 2 << true
                            << QByteArray("{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
    QTest::addRow("empty object") << QByteArray("{}") << 2 << false << QByteArray("{}");
    QTest::addRow("empty members") << QByteArray(R"({"x":[],"y":{}})") << 2 << false
                                   << QByteArray("{\n  \"x\": [],\n  \"y\": {}\n}");
    QTest::addRow("one line") << QByteArray(R"({"b":1,"a":[1,2]})") << -1 << false
                              << QByteArray(R"({"b": 1, "a": [1, 2]})");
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
    options.indent = indent < 0 ? std::nullopt : std::optional<int>(indent);
    options.sort_keys = sort_keys;
    atomic_write_json(target, *json::parse(payload.toStdString()), options);
    QCOMPARE(test::read_file(target), expected);
}

void TstAtomicIo::failed_rename_keeps_target() {
    // A directory where the file should go: the rename fails, nothing is left behind.
    fs::create_directories(dir() / "target" / "inner");
    QVERIFY_THROWS_EXCEPTION(fs::filesystem_error,
                             atomic_write_bytes(dir() / "target", std::string_view("x")));
    QVERIFY(fs::is_directory(dir() / "target" / "inner"));
    QVERIFY(!fs::exists(dir() / "target.tmp"));
}

void TstAtomicIo::failed_write_keeps_target() {
    // A file-size limit makes the write fail part-way, as a full disk would.
    const fs::path target = dir() / "keep.txt";
    test::write_file(target, "precious");
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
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
    QVERIFY(!fs::is_symlink(dir() / "f.json"));
}

void TstAtomicIo::no_file_name_fails() {
    QVERIFY_THROWS_EXCEPTION(fs::filesystem_error,
                             atomic_write_bytes(dir() / "sub/", std::string_view("x")));
}

QTEST_APPLESS_MAIN(TstAtomicIo)
#include "tst_atomic_io.moc"
