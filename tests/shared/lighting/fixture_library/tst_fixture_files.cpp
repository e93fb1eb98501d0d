// Fixture files: the shapes a file may take when read, files that must be refused (not regular,
// too large, too deep), library saves, saves back into a source file (merging by id, never
// replacing a file that cannot be read), and exports, checked byte for byte.

#include "core/app_paths.h"
#include "odd_files.h"
#include "shared/lighting/fixture_library/fixture_builder.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

namespace fs = std::filesystem;
using sv::AttrDef;
using sv::FixtureDef;
using sv::FixtureError;
using sv::ModeDef;
using sv::json::Json;
using sv::test::LogCapture;

namespace {

// The mode has pan but no tilt. validate_mode would report tilt as missing, yet the saves below
// are expected to accept this fixture, so saving must not depend on that check.
FixtureDef fixture(std::string id, std::string model = "Spot") {
    return FixtureDef{std::move(id),
                      "Maker",
                      std::move(model),
                      {ModeDef{"Basic", 2, {AttrDef{"pan", 1, std::nullopt, 128}}}}};
}

// The parent directory must already exist, because QFile does not create it. A failed QVERIFY here
// records the failure but returns only from this helper, so the calling test carries on.
void write_file(const fs::path &path, const QByteArray &bytes) {
    QFile file(QString::fromStdString(path.string()));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// An open failure gives empty bytes, so a caller cannot tell a missing file from an empty one by
// the result alone.
QByteArray read_file(const fs::path &path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The ids of the "fixtures" array of a file, joined by ",".
QString ids_in(const fs::path &path) {
    // This reads through sv::json::parse because the helper is also used on a saved file that
    // holds NaN and Infinity, which strict JSON does not allow.
    const Json data = sv::json::parse(read_file(path).toStdString()).value();
    QStringList ids;
    // An entry without an id shows up as "?" instead of being passed over, so a stray entry in a
    // saved file changes the joined text and fails the comparison.
    for (const Json &entry : data.at("fixtures"))
        ids << QString::fromStdString(entry.value("fixture_type_id", std::string("?")));
    return ids.join(',');
}

// A file holding the ids as a "fixtures" array beside another member, or as a top-level array
// that also holds a number.
QByteArray entries(const QStringList &ids, bool top_level_array = false) {
    // For A and B the object form is {"fixtures":[{"fixture_type_id":"A","model":"Old
    // A"},...],"extra":1}. arg() fills both %1 markers with the same id, and the "Old " model
    // later tells untouched entries from saved ones.
    QStringList parts;
    for (const QString &id : ids)
        parts << QString(R"({"fixture_type_id":"%1","model":"Old %1"})").arg(id);
    // With no ids this gives [5], an array that holds no definition. The number must be gone after
    // a save, since the tests then read each entry as an object.
    if (top_level_array)
        return QString("[%1]").arg((parts << "5").join(',')).toUtf8();
    // The "extra" member lets the merge test check that only "fixtures" is written back.
    return QString(R"({"fixtures":[%1],"extra":1})").arg(parts.join(',')).toUtf8();
}

} // namespace

// Qt Test runs the private slots in declaration order and calls a slot once for each row of its
// matching _data slot. The tests share one temporary directory but work under different names
// inside it, and the row-driven ones clear their own path first, so no row depends on what an
// earlier one left.
class TstFixtureFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void load_accepts_shapes_data();
    void load_accepts_shapes();
    void library_save_rewrites_unsafe_id();
    void load_refuses_odd_files_data();
    void load_refuses_odd_files();
    void save_into_source_merges_by_id_data();
    void save_into_source_merges_by_id();
    void save_into_unreadable_source_fails_data();
    void save_into_unreadable_source_fails();
    void save_into_source_keeps_non_finite_numbers();
    void save_into_source_without_definitions_rewrites_it();
    void export_writes_exact_bytes();

private:
    // Lives as long as the test object and removes its contents when destroyed.
    QTemporaryDir _tmp;
};

void TstFixtureFiles::initTestCase() {
    // Qt builds per-application storage paths from these two names, so they are set before a test
    // asks for the user fixtures directory.
    QCoreApplication::setOrganizationName("Sorvanelle");
    QCoreApplication::setApplicationName("Sorvanelle Client");
    // The other tests write below this directory. A failure in initTestCase makes Qt Test leave
    // out the remaining tests.
    QVERIFY(_tmp.isValid());
}

void TstFixtureFiles::load_accepts_shapes_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("result"); // ids joined by ",", or the start of the error message
    const QString none = "No fixture definitions found in selected file.";
    QTest::newRow("empty array") << QByteArray("[]") << none;
    QTest::newRow("empty fixtures") << QByteArray(R"({"fixtures":[]})") << none;
    QTest::newRow("fixtures without objects") << QByteArray(R"({"fixtures":[1,"a"]})") << none;
    // A lone number or null is valid JSON, so it is reported as holding no definitions, not as
    // unreadable.
    QTest::newRow("number") << QByteArray("5") << none;
    QTest::newRow("null") << QByteArray("null") << none;
    // An object without a "fixtures" array but with a "modes" member is itself taken as the one
    // definition.
    QTest::newRow("bare definition") << QByteArray(R"({"fixture_type_id":"a","modes":[]})") << "a";
    // "fixtures" counts only when it is an array. Here it is an object, so the presence of "modes"
    // decides, and even a null value is enough.
    QTest::newRow("fixtures object with modes")
        << QByteArray(R"({"fixtures":{},"fixture_type_id":"b","modes":null})") << "b";
    // The array is used although the outer object would pass as a bare definition, so "d" is not
    // loaded.
    QTest::newRow("fixtures array wins over modes")
        << QByteArray(R"({"fixtures":[{"fixture_type_id":"c"}],"fixture_type_id":"d","modes":[]})")
        << "c";
    QTest::newRow("array skips non objects")
        << QByteArray(R"([1,{"fixture_type_id":"e"},"x",{"fixture_type_id":"f"}])") << "e,f";
    // The bad object is second in the array but is reported as index 1: the number 3 is dropped
    // before counting, and counting starts at 1.
    QTest::newRow("index counts objects only") << QByteArray(R"({"fixtures":[3,{"modes":5}]})")
                                               << "Invalid fixture definition at index 1: ";
    // One bad definition fails the whole load, so the valid "a" is not returned.
    // FixtureDef::from_dict reports null channels as Kind::Type, while the loader must report
    // Kind::Value with the index in front.
    QTest::newRow("second definition invalid")
        << QByteArray(R"([{"fixture_type_id":"a"},{"modes":[{"channels":null}]}])")
        << "Invalid fixture definition at index 2: ";
    // The JSON after the mark is well formed, so this row fails if the reader skips the mark
    // silently.
    QTest::newRow("byte-order mark")
        << QByteArray("\xEF\xBB\xBF{\"fixtures\":[{}]}") << "Cannot read fixture file: ";
    QTest::newRow("syntax error") << QByteArray("{\"fixtures\":[") << "Cannot read fixture file: ";
    // The byte 0xFF cannot occur in valid UTF-8. It must be refused, not replaced by a substitute
    // character.
    QTest::newRow("invalid utf-8")
        << QByteArray("{\"fixtures\":[{\"model\":\"\xFF\"}]}") << "Cannot read fixture file: ";
    // NaN and Infinity are not standard JSON. The loader must accept them even in members that a
    // definition does not use.
    QTest::newRow("non-finite numbers")
        << QByteArray(R"({"fixtures":[{"fixture_type_id":"n","x":NaN,"y":[Infinity,-Infinity]}]})")
        << "n";
    // The refusal has to come from a nesting limit with its own message. A reader that recursed
    // without one could exhaust the stack on such input.
    QTest::newRow("nested 200000 levels")
        << odd_files::deep_json() << "Cannot read fixture file: not valid JSON: nesting deeper";
    // Empty content tells the test body to write no file at all, so this row covers a missing file
    // and not an empty one.
    QTest::newRow("missing file") << QByteArray() << "Cannot read fixture file: ";
}

// One body serves both outcomes. If a row that expects an error loads without one, the joined ids
// are compared with the message text and fail. If a row that expects ids throws, the message does
// not start with those ids.
void TstFixtureFiles::load_accepts_shapes() {
    QFETCH(QByteArray, content);
    QFETCH(QString, result);
    const fs::path path = fs::path(_tmp.path().toStdString()) / "load.json";
    // The rows share one file name, so the previous row's file has to go or the "missing file" row
    // would load it.
    fs::remove(path);
    if (!content.isEmpty())
        write_file(path, content);
    try {
        QStringList ids;
        for (const FixtureDef &def : sv::load_fixture_defs_from_file(path))
            ids << QString::fromStdString(def.fixture_type_id);
        QCOMPARE(ids.join(','), result);
    } catch (const FixtureError &error) {
        // Unreadable files, empty files and bad definitions are all expected to surface as the
        // same kind, leaving the message to tell them apart.
        QCOMPARE(error.kind(), FixtureError::Kind::Value);
        QVERIFY2(QString(error.what()).startsWith(result), error.what());
    }
}

// Without a source path the save goes to the user's library. The id passed as the third argument
// must not affect the file name there: "../x" gives x.json, not y.json.
void TstFixtureFiles::library_save_rewrites_unsafe_id() {
    LogCapture log("core.fixture_builder");
    const fs::path written = sv::save_fixture_file(fixture("../x"), std::nullopt, std::string("y"));
    // canonical() throws for a path that does not exist, so the expected path is worked out only
    // after the save has written into the directory.
    const fs::path expected = fs::canonical(sv::get_user_fixtures_dir()) / "x.json";
    QCOMPARE(QString::fromStdString(written.string()), QString::fromStdString(expected.string()));
    QVERIFY(written.is_absolute());
    // Only the file name uses the rewritten id. The id stored inside the file stays as given.
    QCOMPARE(ids_in(written), QString("../x"));
    // Checked before the second save, so exactly one warning belongs to one save.
    QCOMPARE(log.records(), QStringList{"warning|Unsafe fixture_type_id '../x' rewritten as 'x'"});
    // A second library save replaces the file whole; no merging.
    sv::save_fixture_file(fixture("../x", "Other"), std::nullopt, std::nullopt);
    QCOMPARE(ids_in(written), QString("../x"));
}

void TstFixtureFiles::load_refuses_odd_files_data() {
    QTest::addColumn<QString>("kind");
    // The rows come from the shared list of odd files, which also feeds the test for saving into
    // an unreadable source, so a kind added there is covered by both.
    for (const QString &kind : odd_files::kinds())
        QTest::newRow(kind.toUtf8()) << kind;
}

void TstFixtureFiles::load_refuses_odd_files() {
    QFETCH(QString, kind);
    const fs::path path = fs::path(_tmp.path().toStdString()) / "odd" / "load.json";
    // remove_all clears whatever sort of entry the previous row left, including a directory with
    // contents.
    fs::remove_all(path.parent_path());
    // A kind that cannot be created skips its row instead of failing it.
    if (!odd_files::make(kind, path))
        QSKIP("the file system cannot hold this kind of file");
    try {
        sv::load_fixture_defs_from_file(path);
        QFAIL("no failure");
    } catch (const FixtureError &error) {
        QCOMPARE(error.kind(), FixtureError::Kind::Value);
        QVERIFY2(QString(error.what()).startsWith("Cannot read fixture file: "), error.what());
        // The reason ties the refusal to this kind of file, so an error with some other cause does
        // not pass.
        QVERIFY2(QString(error.what()).contains(odd_files::reason(kind)), error.what());
    }
}

// An empty source_id stands for none. The result column lists the ids in file order, so it checks
// the position of the saved entry as well as its presence.
void TstFixtureFiles::save_into_source_merges_by_id_data() {
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<bool>("top_level_array");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("source_id");
    QTest::addColumn<QString>("result");
    // Each case runs against both file shapes. Saving D with source id B turns A,B into A,D, while
    // without a source id D is appended. A file with the single entry X takes Y in its place even
    // though the ids differ. With A,A only the first entry is replaced, so two remain.
    for (const bool array : {false, true}) {
        // The lambda returns a pointer because a plain auto return would try to copy the row
        // object, which cannot be copied.
        const auto row = [array](const char *name) {
            return &QTest::addRow("%s%s", array ? "top-level array: " : "", name);
        };
        *row("replace in place") << QStringList{"A", "B", "C"} << array << "B"
                                 << ""
                                 << "A,B,C";
        *row("renamed via source id") << QStringList{"A", "B"} << array << "D"
                                      << "B"
                                      << "A,D";
        *row("new id appended") << QStringList{"A", "B"} << array << "D"
                                << ""
                                << "A,B,D";
        *row("single entry replaced") << QStringList{"X"} << array << "Y"
                                      << ""
                                      << "Y";
        *row("first of two matches") << QStringList{"A", "A"} << array << "A"
                                     << ""
                                     << "A,A";
        *row("empty array") << QStringList{} << array << "A"
                            << ""
                            << "A";
    }
    QTest::newRow("no file yet") << QStringList{"<none>"} << false << "A"
                                 << ""
                                 << "A";
}

void TstFixtureFiles::save_into_source_merges_by_id() {
    QFETCH(QStringList, existing);
    QFETCH(bool, top_level_array);
    QFETCH(QString, id);
    QFETCH(QString, source_id);
    QFETCH(QString, result);
    const fs::path path = fs::path(_tmp.path().toStdString()) / "merge" / "sub" / "source.json";
    // Removes "merge" itself, not just "sub", so the row without a file starts with neither
    // directory.
    fs::remove_all(path.parent_path().parent_path());
    if (existing != QStringList{"<none>"}) {
        fs::create_directories(path.parent_path());
        write_file(path, entries(existing, top_level_array));
    }
    const fs::path written = sv::save_fixture_file(
        fixture(id.toStdString(), "New"), path,
        source_id.isEmpty() ? std::nullopt : std::optional(source_id.toStdString()));
    QCOMPARE(QString::fromStdString(written.string()), QString::fromStdString(path.string()));
    QCOMPARE(ids_in(path), result);
    const Json data = Json::parse(read_file(path).toStdString());
    // A source that was a top-level array also comes back as an object with a "fixtures" member.
    QCOMPARE(data.size(), std::size_t(1)); // other top-level members are not written back
    // The replaced entry is the first with the saved id; every other entry is kept as it was.
    bool replaced = false;
    for (const Json &entry : data["fixtures"]) {
        const std::string entry_id = entry.value("fixture_type_id", std::string());
        // The flag limits the match to one entry: for A,A saved as A, the first must read "New"
        // and the second still "Old A".
        const bool saved = !replaced && entry_id == id.toStdString();
        replaced = replaced || saved;
        QCOMPARE(entry.value("model", std::string()),
                 saved ? std::string("New") : "Old " + entry_id);
    }
}

void TstFixtureFiles::save_into_unreadable_source_fails_data() {
    QTest::addColumn<QString>("kind"); // an odd file, or "content" for the bytes below
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("syntax error") << "content" << QByteArray("{not json");
    // The entry behind the mark has the very id being saved, so a reader that skipped the mark
    // would merge and overwrite the file.
    QTest::newRow("byte-order mark")
        << "content" << QByteArray("\xEF\xBB\xBF{\"fixtures\":[{\"fixture_type_id\":\"B\"}]}");
    QTest::newRow("invalid utf-8")
        << "content" << QByteArray("{\"fixtures\":[{\"model\":\"\xFF\"}]}");
    for (const QString &kind : odd_files::kinds())
        QTest::newRow(kind.toUtf8()) << kind << QByteArray();
}

void TstFixtureFiles::save_into_unreadable_source_fails() {
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    const fs::path path = fs::path(_tmp.path().toStdString()) / "unreadable" / "source.json";
    fs::remove_all(path.parent_path());
    if (kind == "content") {
        fs::create_directories(path.parent_path());
        write_file(path, content);
    } else if (!odd_files::make(kind, path)) {
        QSKIP("the file system cannot hold this kind of file");
    }
    // symlink_status looks at the entry itself and does not follow a link, so replacing a link
    // with a regular file would show up as a changed type.
    const auto status_before = fs::symlink_status(path);
    // Bytes are compared only for the small files written above. Odd files may be too large or not
    // regular, so for them the type check stands in.
    const QByteArray before = kind == "content" ? read_file(path) : QByteArray();
    try {
        sv::save_fixture_file(fixture("B"), path, std::nullopt);
        QFAIL("the save replaced a file it could not read");
    } catch (const FixtureError &error) {
        QCOMPARE(error.kind(), FixtureError::Kind::Value);
        // Unlike the load error, this message names the path of the file.
        const QString prefix =
            QString::fromStdString("Cannot read existing fixture file " + path.string() + ": ");
        QVERIFY2(QString(error.what()).startsWith(prefix), error.what());
    }
    // Untouched: same kind of entry, same bytes, and no temporary file left beside it.
    QCOMPARE(fs::symlink_status(path).type(), status_before.type());
    if (kind == "content")
        QCOMPARE(read_file(path), before);
    // The source is the only entry expected in its directory, so a leftover temporary file would
    // make the count two.
    QCOMPARE(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
             std::ptrdiff_t(1));
}

void TstFixtureFiles::save_into_source_keeps_non_finite_numbers() {
    // Another entry's NaN and infinities are numbers like any other: they are written back.
    const fs::path path = fs::path(_tmp.path().toStdString()) / "non_finite.json";
    // The odd numbers belong to A while B is the entry saved, so they have to survive being read
    // and written without passing through a FixtureDef.
    write_file(path, R"({"fixtures":[{"fixture_type_id":"A","x":NaN,"y":[Infinity,-Infinity]},)"
                     R"({"fixture_type_id":"B","model":"Old"}]})");
    sv::save_fixture_file(fixture("B", "New"), path, std::nullopt);
    const QByteArray written = read_file(path);
    QVERIFY2(written.contains("\"x\": NaN,\n"), written.constData());
    // Two spaces per level put the array items at eight: the outer object, the fixtures array, the
    // entry and "y".
    QVERIFY2(written.contains("\"y\": [\n        Infinity,\n        -Infinity\n"),
             written.constData());
    QCOMPARE(ids_in(path), QString("A,B"));
}

void TstFixtureFiles::save_into_source_without_definitions_rewrites_it() {
    // Readable, but holding no definitions: the file becomes the one fixture, and nothing is
    // logged.
    const fs::path path = fs::path(_tmp.path().toStdString()) / "no_definitions.json";
    write_file(path, R"({"other":[]})");
    // Capturing starts before the save, so an empty list at the end shows that dropping the old
    // content raised no warning.
    LogCapture log("core.fixture_builder");
    sv::save_fixture_file(fixture("A"), path, std::nullopt);
    QCOMPARE(ids_in(path), QString("A"));
    QCOMPARE(log.records(), QStringList());
}

void TstFixtureFiles::export_writes_exact_bytes() {
    // Neither "new" nor "dir" exists yet, so the export must create both.
    const fs::path target = fs::path(_tmp.path().toStdString()) / "new" / "dir" / "out.json";
    FixtureDef def{"maker_spot", "Mak\u00e9r", "Spot", {ModeDef{"Basic", 3, {}}}};
    def.modes[0].attrs.push_back(AttrDef{"pan", 1, 2, 128});
    def.modes.push_back(ModeDef{"Empty", 1, {}});
    QVERIFY(sv::export_fixture_file(def, target) == target);
    // Beyond the values, this fixes the member order, the two-space indent, the escape of the
    // accented letter as plain ASCII, "[]" for an empty list and the absence of a final line feed.
    const QByteArray expected = "{\n"
                                "  \"fixtures\": [\n"
                                "    {\n"
                                "      \"fixture_type_id\": \"maker_spot\",\n"
                                "      \"manufacturer\": \"Mak\\u00e9r\",\n"
                                "      \"model\": \"Spot\",\n"
                                "      \"modes\": [\n"
                                "        {\n"
                                "          \"name\": \"Basic\",\n"
                                "          \"channels\": 3,\n"
                                "          \"attributes\": [\n"
                                "            {\n"
                                "              \"attr\": \"pan\",\n"
                                "              \"coarse\": 1,\n"
                                "              \"fine\": 2,\n"
                                "              \"default\": 128\n"
                                "            }\n"
                                "          ]\n"
                                "        },\n"
                                "        {\n"
                                "          \"name\": \"Empty\",\n"
                                "          \"channels\": 1,\n"
                                "          \"attributes\": []\n"
                                "        }\n"
                                "      ]\n"
                                "    }\n"
                                "  ]\n"
                                "}";
    QCOMPARE(read_file(target), expected);
    // Reading the file back must restore the accented letter and the empty mode exactly.
    QVERIFY(sv::load_fixture_defs_from_file(target) == std::vector<FixtureDef>{def});
}

// Runs the tests with a QCoreApplication and no GUI. The .moc include that follows is needed
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstFixtureFiles)
#include "tst_fixture_files.moc"
