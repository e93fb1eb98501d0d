// The fixture catalog: merge order of built-in, user and session definitions, the readers'
// tolerance of broken and odd files (FIFOs, devices, huge or deep files), seeding (past user
// files that block one target), importing an overlay definition, and labels.

#include "core/app_paths.h"
#include "odd_files.h"
#include "shared/lighting/fixture_library/fixture_builder.h"
#include "shared/lighting/fixture_library/fixture_catalog.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

namespace fs = std::filesystem;
using sv::json::Json;
using sv::test::LogCapture;

namespace {

// Creates the missing parent directories, so a test need not set up the built-in or user directory
// first. WriteOnly truncates a file that is already there. The bytes are flushed when the QFile
// goes out of scope, before the catalog code reads them. QVERIFY returns from this helper alone:
// the test is marked failed, but its remaining lines still run.
void write_file(const fs::path &path, const QByteArray &bytes) {
    fs::create_directories(path.parent_path());
    QFile file(QString::fromStdString(path.string()));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A missing or unreadable file gives the same empty array as an empty file, so compare the result
// with non-empty bytes when the file has to exist.
QByteArray read_file(const fs::path &path) {
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Both arguments are inserted as they stand, without JSON escaping, so an id or model must not
// contain quotes or backslashes. def("b2", "user") gives
// {"fixture_type_id":"b2","manufacturer":"M","model":"user"}. The two-argument arg() replaces both
// markers in one pass, so a "%2" inside the id would stay untouched.
QByteArray def(const char *id, const char *model) {
    return QString(R"({"fixture_type_id":"%1","manufacturer":"M","model":"%2"})")
        .arg(id, model)
        .toUtf8();
}

// "id=model" for every entry, in catalog order.
QString listing(const Json &catalog) {
    // The order matters: the expected strings in the tests are not alphabetical, so they also
    // check where each id was first inserted. A definition without a model shows as "?".
    QStringList out;
    for (const auto &[id, definition] : catalog.items())
        out << QString::fromStdString(id + "=" + definition.value("model", std::string("?")));
    return out.join(',');
}

} // namespace

// Qt Test calls init() before and cleanup() after each test function, and for each row of a
// data-driven one. The tests share process-wide state, namely the assets directory, the session
// overlay and the user fixture directory, so those two slots must keep one row from leaking into
// the next. A slot ending in _data supplies the rows for the slot of the same name.
class TstFixtureCatalog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void merges_builtin_user_and_session();
    void broken_files_are_skipped_data();
    void broken_files_are_skipped();
    void odd_files_are_skipped_data();
    void odd_files_are_skipped();
    void session_overlay_keeps_usable_ids();
    void save_session_fixture_writes_unescaped();
    void seeding_adds_only_missing_files();
    void seeding_names_targets_data();
    void seeding_names_targets();
    void seeding_skips_unusable_targets_data();
    void seeding_skips_unusable_targets();
    void label_data();
    void label();

private:
    // Depends on _assets, so it is meaningful only once init() has run.
    fs::path _builtin() const { return _assets / "fixtures_builtin"; }
    fs::path _user() const { return sv::get_user_fixtures_dir(); }
    // Replaced by each init(), which deletes the previous directory and its contents. The new one
    // is created before the old one is destroyed, so the two paths differ.
    std::unique_ptr<QTemporaryDir> _tmp;
    fs::path _assets;
};

// Runs once ahead of the first init(), so the application's names are in place before the user
// fixture directory is first asked for.
void TstFixtureCatalog::initTestCase() {
    QCoreApplication::setOrganizationName("Sorvanelle");
    QCoreApplication::setApplicationName("Sorvanelle Client");
}

// Starts each row with an empty world: a new assets path with no built-in files, no user files and
// no session overlay. The assets directory itself is not created here; write_file() does that on
// first use. remove_all() accepts a path that does not exist.
void TstFixtureCatalog::init() {
    _tmp = std::make_unique<QTemporaryDir>();
    _assets = fs::path(_tmp->path().toStdString()) / "assets";
    sv::set_assets_dir(_assets);
    fs::remove_all(_user());
    sv::clear_session_fixtures();
}

// Runs after a failed or skipped row too, so the process does not keep an assets path into a
// temporary directory that is about to vanish.
void TstFixtureCatalog::cleanup() {
    sv::set_assets_dir({});
    sv::clear_session_fixtures();
}

// A later layer replaces a definition but leaves it in its first position, and new ids go to the
// end. "shared" starts as built-in and becomes the user's; "b2" goes from built-in to user2 to
// session, still in third place; "user_only" and "session_only" are appended in that order.
void TstFixtureCatalog::merges_builtin_user_and_session() {
    write_file(_builtin() / "b.json",
               "{\"fixtures\":[" + def("shared", "builtin") + "," + def("b2", "builtin") + "]}");
    // B.json is read before b.json because upper case sorts first by byte value, which puts
    // "upper" at the head of the list. The test needs a case-sensitive file system, as otherwise
    // this write would replace b.json.
    write_file(_builtin() / "B.json", "{\"fixtures\":[" + def("upper", "builtin") + "]}");
    // The extension is matched by case: "ignored" must not appear in the listing.
    write_file(_builtin() / "c.JSON", "{\"fixtures\":[" + def("ignored", "builtin") + "]}");
    write_file(_user() / "u.json", "{\"fixtures\":[" + def("user_only", "user") + "," +
                                       def("shared", "user") + "," + def("b2", "user2") + "]}");
    sv::set_session_fixtures(Json::parse("[" + def("session_only", "session").toStdString() + "," +
                                         def("b2", "session").toStdString() + "]"));
    const Json catalog = sv::build_fixture_catalog();
    QCOMPARE(listing(catalog), QString("upper=builtin,shared=user,b2=session,user_only=user,"
                                       "session_only=session"));
    // The session overlay is the caller's: clearing it leaves a built catalog unchanged.
    sv::clear_session_fixtures();
    // Without the overlay, "b2" falls back to the user's value, not to the built-in one.
    QCOMPARE(listing(sv::build_fixture_catalog()),
             QString("upper=builtin,shared=user,b2=user2,user_only=user"));
    QCOMPARE(listing(catalog).count("=session"), 2);
}

// The warned column separates files that cannot be read as a JSON object, which are logged, from
// valid objects without a fixtures array, which silently count as holding no definitions.
void TstFixtureCatalog::broken_files_are_skipped_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("warned");
    QTest::newRow("syntax error") << QByteArray("{oops") << true;
    QTest::newRow("invalid utf-8") << QByteArray("{\"fixtures\":[\"\xFF\"]}") << true;
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"fixtures\":[]}") << true;
    QTest::newRow("top-level array") << QByteArray("[]") << true;
    QTest::newRow("no fixtures member") << QByteArray(R"({"other":1})") << false;
    QTest::newRow("fixtures object") << QByteArray(R"({"fixtures":{}})") << false;
}

// The bad file sorts before the good one in both directories, so the good definitions appear only
// if reading goes on after a failure.
void TstFixtureCatalog::broken_files_are_skipped() {
    QFETCH(QByteArray, content);
    QFETCH(bool, warned);
    write_file(_builtin() / "a_bad.json", content);
    // Four unusable entries precede the good one: a string, a number, an object without an id and
    // one with a numeric id. They are dropped without a log record, as the exact comparisons below
    // confirm.
    write_file(_builtin() / "b_good.json",
               "{\"fixtures\":[\"text\",5,{\"model\":\"no id\"},{\"fixture_type_id\":7}," +
                   def("good", "builtin") + "]}");
    write_file(_user() / "a_bad.json", content);
    write_file(_user() / "b_good.json", "{\"fixtures\":[" + def("mine", "user") + "]}");
    LogCapture catalog_log("core.fixture_catalog");
    QCOMPARE(listing(sv::build_fixture_catalog()), QString("good=builtin,mine=user"));
    const QStringList records = catalog_log.records();
    if (!warned) {
        QCOMPARE(records, QStringList());
        return;
    }
    // Built-in files are read first, so their warning comes first; the two layers use different
    // wording.
    QCOMPARE(records,
             (QStringList{QString::fromStdString("warning|Failed to read fixture file " +
                                                 (_builtin() / "a_bad.json").string()),
                          QString::fromStdString("warning|Failed to load custom fixture file " +
                                                 (_user() / "a_bad.json").string())}));
}

// The kind strings are matched literally in odd_files::make() and odd_files::reason(). A kind
// added without its own branches would get the deeply nested file and the reason "not a regular
// file".
void TstFixtureCatalog::odd_files_are_skipped_data() {
    QTest::addColumn<QString>("kind");
    for (const QString &kind : odd_files::kinds())
        QTest::newRow(kind.toUtf8()) << kind;
}

void TstFixtureCatalog::odd_files_are_skipped() {
    // Neither waited on (a FIFO would block for ever) nor read whole (a device or a huge file
    // would exhaust memory) nor walked (deep nesting): each is skipped with its warning.
    QFETCH(QString, kind);
    write_file(_builtin() / "b_good.json", "{\"fixtures\":[" + def("good", "builtin") + "]}");
    write_file(_user() / "b_good.json", "{\"fixtures\":[" + def("mine", "user") + "]}");
    if (!odd_files::make(kind, _builtin() / "a_odd.json") ||
        !odd_files::make(kind, _user() / "a_odd.json"))
        QSKIP("the file system cannot hold this kind of file");
    LogCapture catalog_log("core.fixture_catalog");
    QCOMPARE(listing(sv::build_fixture_catalog()), QString("good=builtin,mine=user"));
    QCOMPARE(catalog_log.records(),
             (QStringList{QString::fromStdString("warning|Failed to read fixture file " +
                                                 (_builtin() / "a_odd.json").string()),
                          QString::fromStdString("warning|Failed to load custom fixture file " +
                                                 (_user() / "a_odd.json").string())}));
    // The detail line beneath each warning says what failed, in plain words.
    QCOMPARE(catalog_log.text().count(odd_files::reason(kind)), 2);
    QVERIFY2(!catalog_log.text().contains("Error:"), qPrintable(catalog_log.text()));

    // Seeding reads the same built-in files: the odd one is skipped, the good one seeded.
    catalog_log.clear();
    fs::remove(_user() / "b_good.json");
    // The target is good.json although the source is b_good.json, since the name comes from the
    // first definition's id. The single warning below shows that seeding does not read the user's
    // odd file.
    sv::seed_builtin_fixtures();
    QVERIFY(fs::exists(_user() / "good.json"));
    QCOMPARE(catalog_log.records(),
             (QStringList{QString::fromStdString("warning|Failed to read fixture file " +
                                                 (_builtin() / "a_odd.json").string()),
                          "info|Seeded built-in fixture good.json"}));
}

// Of eight entries, two ids remain: "ok" and " ". Only an empty id is refused, not a blank one.
// The repeated "ok" takes the last model but keeps its first position, hence "ok=second, =blank".
void TstFixtureCatalog::session_overlay_keeps_usable_ids() {
    LogCapture log("core.fixture_catalog");
    sv::set_session_fixtures(Json::parse(
        R"(["text", 3, {"model":"no id"}, {"fixture_type_id":7}, {"fixture_type_id":""},
            {"fixture_type_id":"ok","model":"first"}, {"fixture_type_id":" ","model":"blank"},
            {"fixture_type_id":"ok","model":"second"}])"));
    QCOMPARE(log.records().first(), QString("debug|Session fixture overlay set: 2 type(s)"));
    QCOMPARE(sv::get_session_fixture("ok")->value("model", std::string()), std::string("second"));
    QVERIFY(sv::get_session_fixture(" ").has_value());
    // A numeric id is not converted to text here, whereas seeding turns 12 into 12.json.
    QVERIFY(!sv::get_session_fixture("7").has_value());
    QCOMPARE(listing(sv::build_fixture_catalog()), QString("ok=second, =blank"));
    log.clear();
    // A null value replaces the overlay with an empty one; it does not leave the old entries in
    // place.
    sv::set_session_fixtures(Json());
    QCOMPARE(log.records(), QStringList{"debug|Session fixture overlay set: 0 type(s)"});
    QVERIFY(!sv::get_session_fixture("ok").has_value());
    log.clear();
    sv::clear_session_fixtures();
    QCOMPARE(log.records(), QStringList{"debug|Session fixture overlay cleared."});
}

// An unknown id yields no path and leaves the user directory empty. A known one overwrites an
// existing file, here the "old" spot.json, unlike seeding, which leaves such files alone.
void TstFixtureCatalog::save_session_fixture_writes_unescaped() {
    QVERIFY(!sv::save_session_fixture_to_library("missing").has_value());
    QVERIFY(fs::is_empty(_user()));
    sv::set_session_fixtures(Json::parse(
        R"([{"fixture_type_id":"spot","model":"Sp\u00f6t","extra":[1,2.5]},
            {"fixture_type_id":"../up","model":"Up"}])"));
    write_file(_user() / "spot.json", "old");
    LogCapture log("core.fixture_catalog");
    const auto written = sv::save_session_fixture_to_library("spot");
    QVERIFY(written.has_value());
    // The returned path is built on the resolved directory, so the expected one needs canonical()
    // in case a parent directory is a symbolic link.
    QCOMPARE(QString::fromStdString(written->string()),
             QString::fromStdString((fs::canonical(_user()) / "spot.json").string()));
    QCOMPARE(read_file(*written),
             QByteArray("{\n  \"fixtures\": [\n    {\n      \"fixture_type_id\": \"spot\",\n"
                        "      \"model\": \"Sp\xC3\xB6t\",\n      \"extra\": [\n        1,\n"
                        "        2.5\n      ]\n    }\n  ]\n}"));
    QCOMPARE(log.records(),
             QStringList{QString::fromStdString(
                 "info|Imported session fixture 'spot' to library: " + written->string())});
    // An id that would leave the directory is written under its slug, inside it.
    QCOMPARE(sv::save_session_fixture_to_library("../up")->filename().string(),
             std::string("up.json"));
}

// A built-in file is copied as a whole: one.json carries "extra" along with its first definition,
// whose padded id " one " still leads to one.json. An empty fixtures array produces no file, and
// an existing target is kept without a log record.
void TstFixtureCatalog::seeding_adds_only_missing_files() {
    write_file(_builtin() / "one.json",
               "{\"fixtures\":[{\"fixture_type_id\":\" one \",\"model\":\"\xC3\xA9\"}," +
                   def("extra", "second") + "]}");
    write_file(_builtin() / "two.json", "{\"fixtures\":[" + def("two", "builtin") + "]}");
    write_file(_builtin() / "empty.json", R"({"fixtures":[]})");
    write_file(_user() / "two.json", "user edits");
    LogCapture log("core.fixture_catalog");
    sv::seed_builtin_fixtures();
    QCOMPARE(log.records(), QStringList{"info|Seeded built-in fixture one.json"});
    QCOMPARE(read_file(_user() / "two.json"), QByteArray("user edits"));
    QVERIFY(!fs::exists(_user() / "empty.json"));
    const QByteArray seeded = read_file(_user() / "one.json");
    // Seeding escapes non-ASCII characters, in contrast to saving a session fixture.
    QVERIFY(seeded.contains("\"model\": \"\\u00e9\""));
    QVERIFY(seeded.contains("\"fixture_type_id\": \"extra\""));
    log.clear();
    // Running it again changes nothing, because both targets now exist.
    sv::seed_builtin_fixtures();
    QCOMPARE(log.records(), QStringList());
}

// A missing, null or zero id, or a first entry that is not an object, falls back to the source
// file's stem. Other ids are made into a plain file name: "a/b" becomes a_b, and "..", which
// leaves nothing usable, becomes "fixture".
void TstFixtureCatalog::seeding_names_targets_data() {
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QString>("target");
    QTest::newRow("no id") << QByteArray(R"({"model":"x"})") << "stem.json";
    QTest::newRow("null id") << QByteArray(R"({"fixture_type_id":null})") << "stem.json";
    QTest::newRow("zero id") << QByteArray(R"({"fixture_type_id":0})") << "stem.json";
    QTest::newRow("not an object") << QByteArray(R"("text")") << "stem.json";
    QTest::newRow("separator") << QByteArray(R"({"fixture_type_id":"a/b"})") << "a_b.json";
    QTest::newRow("parent step") << QByteArray(R"({"fixture_type_id":".."})") << "fixture.json";
    QTest::newRow("number id") << QByteArray(R"({"fixture_type_id":12})") << "12.json";
}

void TstFixtureCatalog::seeding_names_targets() {
    QFETCH(QByteArray, first);
    QFETCH(QString, target);
    write_file(_builtin() / "stem.json", "{\"fixtures\":[" + first + "]}");
    sv::seed_builtin_fixtures();
    // Directory order is unspecified, but one name is expected, so no sorting is needed. A stray
    // second file would fail the comparison as well.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(_user()))
        names.push_back(entry.path().filename().string());
    QCOMPARE(names, std::vector<std::string>{target.toStdString()});
}

// The reason column is a fragment looked for in the log text; for the loop it is the system's own
// message for ELOOP.
void TstFixtureCatalog::seeding_skips_unusable_targets_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("link out of the directory") << "link out"
                                               << "Refusing to write outside ";
    QTest::newRow("link loop") << "link loop"
                               << "Too many levels of symbolic links";
}

void TstFixtureCatalog::seeding_skips_unusable_targets() {
    // A user file in the way of one built-in fixture costs that fixture only: the built-ins
    // after it are still seeded.
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    write_file(_builtin() / "a.json", "{\"fixtures\":[" + def("a", "builtin") + "]}");
    write_file(_builtin() / "b.json", "{\"fixtures\":[" + def("b", "builtin") + "]}");
    write_file(_builtin() / "c.json", "{\"fixtures\":[" + def("c", "builtin") + "]}");
    const fs::path outside = fs::path(_tmp->path().toStdString()) / "outside.json";
    // The first link dangles, as outside.json does not exist: a plain existence check would follow
    // it, report the target missing, and a write would then create the outside file. The second
    // link points to itself, so resolving it fails. Both need the user directory to exist before
    // anything is written there.
    if (kind == "link out")
        fs::create_symlink(outside, _user() / "b.json");
    else
        fs::create_symlink(_user() / "b.json", _user() / "b.json");
    LogCapture log("core.fixture_catalog");
    sv::seed_builtin_fixtures();
    QCOMPARE(log.records(),
             (QStringList{"info|Seeded built-in fixture a.json",
                          QString::fromStdString("warning|Failed to seed built-in fixture " +
                                                 (_user() / "b.json").string()),
                          "info|Seeded built-in fixture c.json"}));
    QVERIFY2(log.text().contains(reason), qPrintable(log.text()));
    QVERIFY(!fs::exists(outside));
    // is_symlink() looks at the link itself, so this shows that seeding did not replace it with a
    // regular file.
    QVERIFY(fs::is_symlink(_user() / "b.json"));
    QVERIFY(fs::exists(_user() / "c.json"));
}

// The two parts are joined by a spaced dash and the ends are trimmed, so a missing part leaves no
// blank at the edge. When both parts are blank the id is used instead.
void TstFixtureCatalog::label_data() {
    QTest::addColumn<QString>("definition"); // empty: no entry
    QTest::addColumn<QString>("label");
    QTest::newRow("not in catalog") << ""
                                    << "the_id";
    QTest::newRow("empty object") << "{}"
                                  << "the_id";
    QTest::newRow("both") << R"({"manufacturer":"M","model":"X"})"
                          << "M \u2014 X";
    QTest::newRow("manufacturer only") << R"({"manufacturer":"M"})"
                                       << "M \u2014";
    QTest::newRow("model only") << R"({"model":"X"})"
                                << "\u2014 X";
    QTest::newRow("both blank") << R"({"manufacturer":" ","model":""})"
                                << "the_id";
    QTest::newRow("trailing blank") << R"({"manufacturer":"M ","model":"X"})"
                                    << "M  \u2014 X";
    // A number is shown in its JSON form, so 2.0 does not shrink to 2.
    QTest::newRow("number model") << R"({"model":2.0})"
                                  << "\u2014 2.0";
}

void TstFixtureCatalog::label() {
    QFETCH(QString, definition);
    QFETCH(QString, label);
    Json catalog = Json::object();
    // An empty column leaves the id out of the catalog, while "{}" adds an entry without members;
    // both must give the id as label.
    if (!definition.isEmpty())
        catalog["the_id"] = Json::parse(definition.toStdString());
    QCOMPARE(QString::fromStdString(sv::fixture_label(catalog, "the_id")), label);
}

// Runs the tests under QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TstFixtureCatalog)
#include "tst_fixture_catalog.moc"
