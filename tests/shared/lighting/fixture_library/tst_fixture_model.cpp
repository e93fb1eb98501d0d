// Fixture records and their JSON form, validation, identifiers, safe paths and attribute names.

#include "core/json_write.h"
#include "shared/lighting/fixture_library/fixture_builder.h"
#include "support/log_capture.h"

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

// Registers the types with Qt's meta-type system so that they can be used as test data columns and
// fetched with QFETCH. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(sv::ModeDef)
Q_DECLARE_METATYPE(sv::FixtureDef)

namespace {

// std::nullopt for a number means that it is not set, which is different from 0: a coarse of 0 is
// out of range, while an unset one may be allowed.
AttrDef attr(std::string name, std::optional<std::int64_t> coarse, std::optional<std::int64_t> fine,
             std::optional<std::int64_t> def) {
    return AttrDef{std::move(name), coarse, fine, def};
}

// Passes validate_mode: pan and tilt are both present, each has a coarse channel and a default,
// and channels 1, 2 and 3 do not overlap.
ModeDef valid_mode(std::string name = "Basic") {
    return ModeDef{
        std::move(name), 4, {attr("pan", 1, 2, 128), attr("tilt", 3, std::nullopt, 128)}};
}

Json parse(const char *text) {
    return Json::parse(text);
}

// Comparing the compact text also checks member order and tells null from a missing member, which
// a comparison of values would partly hide.
QString compact(const Json &value) {
    return QString::fromStdString(sv::json::dump_compact(value));
}

} // namespace

// The tests keep no state in the object. Those that check warnings create their own LogCapture, so
// records from one row do not reach the next.
class TstFixtureModel : public QObject {
    Q_OBJECT
private slots:
    void from_dict_reads_leniently_data();
    void from_dict_reads_leniently();
    void from_dict_rejects_wrong_kinds_data();
    void from_dict_rejects_wrong_kinds();
    void from_dict_unsafe_id_is_rewritten_with_warning();
    void to_dict_round_trip();

    void validate_mode_messages_data();
    void validate_mode_messages();
    void validate_library_messages_data();
    void validate_library_messages();
    void highest_channel();

    void slug_data();
    void slug();
    void build_fixture_id_data();
    void build_fixture_id();
    void clean_attr_input_data();
    void clean_attr_input();
    void path_safety_data();
    void path_safety();
    void safe_fixture_id_logs_rewrites_data();
    void safe_fixture_id_logs_rewrites();
    void resolve_within_data();
    void resolve_within();
    void resolve_within_refuses_links_out();

    void attr_names_data();
    void attr_names();
    void auto_default_data();
    void auto_default();
    void gdtf_attribute_mapping_data();
    void gdtf_attribute_mapping();
};

// ---- Definition model ------------------------------------------------------------------------

void TstFixtureModel::from_dict_reads_leniently_data() {
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("expected");
    // The name goes through "%s" because addRow takes a printf-style format, and a percent sign in
    // a name would otherwise be read as a conversion.
    const auto row = [](const char *name, const char *raw, const char *expected) {
        QTest::addRow("%s", name) << QString(raw) << QString(expected);
    };
    // With nothing given, the model falls back to "Fixture", and the id comes out as the matching
    // "fixture".
    row("empty object", "{}",
        R"({"fixture_type_id":"fixture","manufacturer":"","model":"Fixture","modes":[]})");
    // These six values all count as no modes. Other values of the wrong kind, such as 5 or "abc",
    // are refused, as the rows for wrong kinds show.
    for (const char *modes : {"null", "false", "0", "\"\"", "[]", "{}"})
        QTest::addRow("modes %s", modes)
            << QString(R"({"fixture_type_id":"x","modes":%1})").arg(modes)
            << QString(R"({"fixture_type_id":"x","manufacturer":"","model":"Fixture","modes":[]})");
    // Missing members get defaults: "Default" for the mode name, 1 for channels and "attr" for the
    // attribute name. Missing numbers of an attribute stay null.
    row("attribute defaults", R"({"fixture_type_id":"x","modes":[{"attributes":[{"coarse":1}]}]})",
        R"({"fixture_type_id":"x","manufacturer":"","model":"Fixture","modes":[{"name":"Default","channels":1,"attributes":[{"attr":"attr","coarse":1,"fine":null,"default":null}]}]})");
    // Attribute names are trimmed and, if they are then valid, keep their case and slash, as
    // "Pan/Fine" does. Others are normalised, so "Pan Tilt" becomes pan_tilt and "2nd" becomes
    // attr_2nd. True turns into the text "True", while 0 counts as no name. The mode name keeps
    // its outer blanks.
    row("names",
        R"({"fixture_type_id":"x","modes":[{"name":"  Basic  ","channels":"12","attributes":[
            {"attr":"  tilt  "},{"attr":"Pan/Fine"},{"attr":"Pan Tilt"},{"attr":"color.wheel"},
            {"attr":"2nd"},{"attr":true},{"attr":0}]}]})",
        R"({"fixture_type_id":"x","manufacturer":"","model":"Fixture","modes":[{"name":"  Basic  ","channels":12,"attributes":[{"attr":"tilt","coarse":null,"fine":null,"default":null},{"attr":"Pan/Fine","coarse":null,"fine":null,"default":null},{"attr":"pan_tilt","coarse":null,"fine":null,"default":null},{"attr":"color_wheel","coarse":null,"fine":null,"default":null},{"attr":"attr_2nd","coarse":null,"fine":null,"default":null},{"attr":"True","coarse":null,"fine":null,"default":null},{"attr":"attr","coarse":null,"fine":null,"default":null}]}]})");
    // Numbers are cut towards zero, so 5.9 gives 5 and -0.5 gives 0, and booleans give 1 or 0. A
    // null name is present, not missing, so it becomes "None" and not "Default".
    row("integers", R"({"fixture_type_id":"x","modes":[{"name":null,"channels":2.7,"attributes":[
            {"attr":"a","coarse":"5","fine":5.9,"default":-0.5},{"attr":"b","coarse":true,"fine":false,"default":null}]}]})",
        R"({"fixture_type_id":"x","manufacturer":"","model":"Fixture","modes":[{"name":"None","channels":2,"attributes":[{"attr":"a","coarse":5,"fine":5,"default":0},{"attr":"b","coarse":1,"fine":0,"default":null}]}]})");
    // Channel counts of 0 and -3 are raised to 1. An empty mode name is kept, unlike a missing
    // one.
    row("channels below one",
        R"({"fixture_type_id":"x","modes":[{"name":16,"channels":0},{"name":"","channels":-3}]})",
        R"({"fixture_type_id":"x","manufacturer":"","model":"Fixture","modes":[{"name":"16","channels":1,"attributes":[]},{"name":"","channels":1,"attributes":[]}]})");
    // A blank model counts as missing, but a null manufacturer becomes the text "None". The given
    // id is only trimmed and keeps its capital letter and dash.
    row("identity", R"({"manufacturer":null,"model":"   ","fixture_type_id":"  Spot-2  "})",
        R"({"fixture_type_id":"Spot-2","manufacturer":"None","model":"Fixture","modes":[]})");
    // Without an id, one is built from manufacturer and model in the same form that
    // build_fixture_id gives.
    row("built id", R"({"manufacturer":"Maker One","model":"Spot 2"})",
        R"({"fixture_type_id":"maker_one_spot_2","manufacturer":"Maker One","model":"Spot 2","modes":[]})");
}

// The definition is compared through to_dict, so each row covers reading and writing together.
// Corrections to names and numbers must stay silent; only an unsafe id is worth a warning.
void TstFixtureModel::from_dict_reads_leniently() {
    QFETCH(QString, raw);
    QFETCH(QString, expected);
    LogCapture log("core.fixture_builder");
    const FixtureDef fixture = FixtureDef::from_dict(Json::parse(raw.toStdString()));
    QCOMPARE(compact(fixture.to_dict()), expected);
    QVERIFY(log.records().isEmpty());
}

// The error kind travels as an int, which Qt Test can store in a column without registering the
// enum.
void TstFixtureModel::from_dict_rejects_wrong_kinds_data() {
    QTest::addColumn<QString>("raw");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    const auto row = [](const char *name, const char *raw, FixtureError::Kind kind,
                        const char *message) {
        QTest::addRow("%s", name) << QString(raw) << static_cast<int>(kind) << QString(message);
    };
    using K = FixtureError::Kind;
    // The kinds follow a pattern: Attribute where an object was needed, Type where a list or a
    // number was needed, and Value for a text that does not hold a whole number.
    row("not an object", "[1]", K::Attribute, "Expected an object, found a list.");
    row("modes number", R"({"modes":5})", K::Type, "Expected a list, found an integer.");
    row("modes holds text", R"({"modes":["x"]})", K::Attribute,
        "Expected an object, found a text.");
    // A text is walked like a list, so the complaint is about its first character not being an
    // object, and the kind is Attribute instead of Type.
    row("modes text", R"({"modes":"abc"})", K::Attribute, "Expected an object, found a text.");
    row("attributes true", R"({"modes":[{"attributes":true}]})", K::Type,
        "Expected a list, found a boolean.");
    row("attribute not object", R"({"modes":[{"attributes":[3]}]})", K::Attribute,
        "Expected an object, found an integer.");
    // A text must be a whole number as written. The JSON number 5.9 is cut to 5, but the text
    // "5.0" is refused.
    row("coarse 5.0 text", R"({"modes":[{"attributes":[{"coarse":"5.0"}]}]})", K::Value,
        "Not a whole number: '5.0'");
    row("coarse empty text", R"({"modes":[{"attributes":[{"coarse":""}]}]})", K::Value,
        "Not a whole number: ''");
    row("default array", R"({"modes":[{"attributes":[{"default":[]}]}]})", K::Type,
        "Expected an integer, found a list.");
    // Null means unset for coarse, fine and default, but a channel count cannot be unset.
    row("channels null", R"({"modes":[{"channels":null}]})", K::Type,
        "Expected an integer, found null.");
    // The modes are read before the id is checked, so the error comes first and the unsafe id
    // leaves no warning in the log.
    row("bad id never reached", R"({"fixture_type_id":"../x","modes":[{"channels":"x"}]})",
        K::Value, "Not a whole number: 'x'");
}

void TstFixtureModel::from_dict_rejects_wrong_kinds() {
    QFETCH(QString, raw);
    QFETCH(int, kind);
    QFETCH(QString, message);
    LogCapture log("core.fixture_builder");
    try {
        FixtureDef::from_dict(Json::parse(raw.toStdString()));
        QFAIL("no error");
    } catch (const FixtureError &error) {
        QCOMPARE(static_cast<int>(error.kind()), kind);
        // The whole message is compared, unlike in the file tests, because no path or parser text
        // is mixed into it.
        QCOMPARE(QString::fromUtf8(error.what()), message);
    }
    QVERIFY(log.records().isEmpty());
}

// Reading replaces the id in the definition itself. A definition built directly keeps its raw id,
// and then only the file name is made safe when it is saved.
void TstFixtureModel::from_dict_unsafe_id_is_rewritten_with_warning() {
    LogCapture log("core.fixture_builder");
    const FixtureDef fixture = FixtureDef::from_dict(parse(R"({"fixture_type_id":"../x"})"));
    QCOMPARE(fixture.fixture_type_id, std::string("x"));
    QCOMPARE(log.records(), QStringList{"warning|Unsafe fixture_type_id '../x' rewritten as 'x'"});
}

void TstFixtureModel::to_dict_round_trip() {
    const FixtureDef fixture{
        "maker_spot", "Maker", "Spot \u00e9", {valid_mode(), ModeDef{"Empty", 1, {}}}};
    const Json dict = fixture.to_dict();
    // An empty attribute list is written as [] and not left out.
    QCOMPARE(compact(dict["modes"][1]),
             QString(R"({"name":"Empty","channels":1,"attributes":[]})"));
    // The unset fine channel is written as null, so the member is present in each attribute.
    QCOMPARE(compact(dict["modes"][0]["attributes"][1]),
             QString(R"({"attr":"tilt","coarse":3,"fine":null,"default":128})"));
    // Holds because the id, names and numbers are already in the form that from_dict would give
    // them.
    QCOMPARE(FixtureDef::from_dict(dict), fixture);
}

// ---- Validation ------------------------------------------------------------------------------

void TstFixtureModel::validate_mode_messages_data() {
    QTest::addColumn<ModeDef>("mode");
    QTest::addColumn<QString>("message");
    const auto none = std::nullopt;
    // Each of these modes declares two channels, yet several rows use higher ones. The declared
    // count is not part of the check.
    const auto row = [](const char *name, std::vector<AttrDef> attrs, const char *message) {
        QTest::addRow("%s", name) << ModeDef{"M", 2, std::move(attrs)} << QString(message);
    };
    row("no attributes", {}, "At least one attribute is required.");
    // All missing names are gathered into one message, while the other rules stop at the first
    // problem found.
    row("only dimmer", {attr("dimmer", 1, none, 0)}, "Missing required attributes: pan, tilt");
    row("pan and dimmer", {attr("pan", 1, none, 0), attr("dimmer", 2, none, 0)},
        "Missing required attributes: tilt");
    // The search for required names ignores case and outer blanks, so " PAN " counts as pan. The
    // name check then refuses it, and the message repeats it with its blanks, hence the two spaces
    // after the colon.
    row("blank upper pan", {attr(" PAN ", 1, none, 0), attr("tilt", 2, none, 0)},
        "Invalid attribute name:  PAN ");
    // The dimmer lacks a default as well, but the missing channel is reported first.
    row("no channels before default",
        {attr("pan", 1, none, 0), attr("tilt", 2, none, 0), attr("dimmer", none, none, none)},
        "dimmer: assign at least Coarse or Fine channel.");
    row("pan fine only", {attr("pan", none, 2, 0), attr("tilt", 3, none, 0)},
        "pan: Coarse channel is required.");
    // The coarse rule looks at the exact name "pan", so "Pan" counts as the required attribute but
    // may have a fine channel alone.
    row("Pan fine only passes", {attr("Pan", none, 2, 0), attr("tilt", 3, none, 0)}, "");
    // Attributes are checked one after another, each through its rules. Pan's missing default is
    // therefore reported before the bad name of the next attribute is reached.
    row("first lacks default",
        {attr("pan", 1, none, none), attr("9bad", 2, none, 0), attr("tilt", 3, none, 0)},
        "Default value required for: pan");
    row("coarse 0", {attr("pan", 0, none, 0), attr("tilt", 3, none, 0)},
        "pan: Coarse out of range (1..512)");
    // Both ends of the range 1..512 are allowed; the rows around this one try 0 and 513.
    row("coarse 1 and 512", {attr("pan", 1, none, 0), attr("tilt", 512, none, 0)}, "");
    row("coarse 513", {attr("pan", 1, none, 0), attr("tilt", 513, none, 0)},
        "tilt: Coarse out of range (1..512)");
    row("fine 513", {attr("pan", 1, 513, 0), attr("tilt", 3, none, 0)},
        "pan: Fine out of range (1..512)");
    // A clash inside one attribute has its own message, separate from a clash between two
    // attributes.
    row("fine equals coarse", {attr("pan", 5, 5, 0), attr("tilt", 3, none, 0)},
        "pan: Fine cannot equal Coarse");
    // Coarse and fine channels share one set of used numbers: pan's fine 2 collides with tilt's
    // coarse 2.
    row("shared channel", {attr("pan", 1, 2, 0), attr("tilt", 2, none, 0)},
        "Channel 2 used by both 'pan' and 'tilt'");
    // Channel 10 in a two-channel mode and defaults of 300 and -1 all pass, so a caller cannot
    // take a passing mode as proof of sensible values there.
    row("beyond channel count and odd defaults",
        {attr("pan", 10, none, 300), attr("tilt", 3, none, -1)}, "");
}

// No result means that the mode is valid. It is compared as an empty string, so rows that expect
// success use "".
void TstFixtureModel::validate_mode_messages() {
    QFETCH(ModeDef, mode);
    QFETCH(QString, message);
    const auto result = sv::validate_mode(mode);
    QCOMPARE(result ? QString::fromStdString(*result) : QString(), message);
}

void TstFixtureModel::validate_library_messages_data() {
    QTest::addColumn<FixtureDef>("fixture");
    QTest::addColumn<QString>("message");
    // The prefix is built from manufacturer and model, with "Fixture" standing in when both are
    // empty. The model is checked before the modes, so this row does not mention that there are
    // none.
    QTest::addRow("nothing") << FixtureDef{"", "", "", {}} << "Fixture: fixture model is required.";
    QTest::addRow("blank model") << FixtureDef{"", "Maker One", "  ", {}}
                                 << "Maker One: fixture model is required.";
    QTest::addRow("no modes") << FixtureDef{"", "Maker One", "Spot 2", {}}
                              << "Maker One Spot 2: must have at least one mode.";
    ModeDef extended{"Extended", 3, {attr("pan", 1, std::nullopt, 0)}};
    // The first mode is valid, so the check has to go on to the second, whose name is added to the
    // prefix after a slash.
    QTest::addRow("second mode fails")
        << FixtureDef{"", "Maker One", "Spot 2", {valid_mode(), extended}}
        << "Maker One Spot 2 / Extended: Missing required attributes: tilt";
    // Neither the id nor the manufacturer is required.
    QTest::addRow("passes") << FixtureDef{"", "", "Spot", {valid_mode()}} << "";
}

void TstFixtureModel::validate_library_messages() {
    QFETCH(FixtureDef, fixture);
    QFETCH(QString, message);
    const auto result = sv::validate_library(fixture);
    QCOMPARE(result ? QString::fromStdString(*result) : QString(), message);
}

void TstFixtureModel::highest_channel() {
    // The result is the highest channel number, not a count: channels 1, 2 and 7 give 7, not 3.
    QCOMPARE(sv::internal::compute_channels_from_attrs(
                 {attr("a", 1, 2, 0), attr("b", 7, std::nullopt, 0)}),
             std::int64_t(7));
    // Without attributes the result is 0, below the minimum of 1 that from_dict applies to a
    // channel count.
    QCOMPARE(sv::internal::compute_channels_from_attrs({}), std::int64_t(0));
}

// ---- Identifiers and safe paths --------------------------------------------------------------

void TstFixtureModel::slug_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("slug");
    QTest::newRow("spaces") << "  Spot Light 2  "
                            << "spot_light_2";
    // A run of other characters becomes one underscore, so the blank and the bracket give just
    // one, and the underscore left by the closing bracket is trimmed.
    QTest::newRow("punctuation") << "Mover-575 (16bit)"
                                 << "mover_575_16bit";
    QTest::newRow("double underscore") << "a__b"
                                       << "a_b";
    QTest::newRow("edge underscores") << "_x_"
                                      << "x";
    // When nothing remains after trimming, the slug falls back to "fixture", so it is not empty.
    QTest::newRow("dashes") << "---"
                            << "fixture";
    QTest::newRow("blanks") << "   "
                            << "fixture";
    QTest::newRow("empty") << ""
                           << "fixture";
    // Letters outside ASCII are lowered and kept, unlike in attribute names.
    QTest::newRow("accented") << "\u00c9clair"
                              << "\u00e9clair";
    QTest::newRow("sigma") << "\u03a3\u0391\u03a3"
                           << "\u03c3\u03b1\u03c3";
    QTest::newRow("numerics") << "x\u00b2\u00bd"
                              << "x\u00b2\u00bd";
    // A separate combining mark is not a word character and is dropped, so this spelling loses its
    // accent, while the single accented letter above keeps it.
    QTest::newRow("combining mark") << "e\u0301"
                                    << "e";
    // Dots and slashes vanish like other punctuation, which is why a slug can serve as a
    // replacement for an unsafe id.
    QTest::newRow("traversal") << "../etc/x"
                               << "etc_x";
}

void TstFixtureModel::slug() {
    QFETCH(QString, input);
    QFETCH(QString, slug);
    QCOMPARE(QString::fromStdString(sv::internal::slug(input.toStdString())), slug);
}

void TstFixtureModel::build_fixture_id_data() {
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("id");
    QTest::newRow("both") << "Maker One"
                          << "Spot 2"
                          << "maker_one_spot_2";
    QTest::newRow("no manufacturer") << ""
                                     << "Spot 2"
                                     << "spot_2";
    // A blank manufacturer is left out together with its underscore.
    QTest::newRow("blank manufacturer") << "  "
                                        << "Spot 2"
                                        << "spot_2";
    // A missing model is not left out; its slug falls back to "fixture".
    QTest::newRow("no model") << "Maker One"
                              << ""
                              << "maker_one_fixture";
    QTest::newRow("symbol model") << "Maker One"
                                  << "***"
                                  << "maker_one_fixture";
    QTest::newRow("nothing") << ""
                             << ""
                             << "fixture";
    // Dashes are not blank, so the manufacturer is kept and its slug falls back to "fixture",
    // which ends up in front of the model.
    QTest::newRow("punctuation manufacturer") << "---"
                                              << "Spot 2"
                                              << "fixture_spot_2";
}

void TstFixtureModel::build_fixture_id() {
    QFETCH(QString, manufacturer);
    QFETCH(QString, model);
    QFETCH(QString, id);
    QCOMPARE(QString::fromStdString(
                 sv::build_fixture_id(manufacturer.toStdString(), model.toStdString())),
             id);
}

void TstFixtureModel::clean_attr_input_data() {
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("clean");
    // Runs of blanks become one underscore, outer blanks go and case is kept.
    QTest::newRow("runs") << "  Color  Wheel "
                          << "Color_Wheel";
    QTest::newRow("single and double") << "a b  c"
                                       << "a_b_c";
    // Only the space character is replaced; a tab passes through unchanged.
    QTest::newRow("tab stays") << "a\tb"
                               << "a\tb";
    QTest::newRow("blanks") << "   "
                            << "";
}

void TstFixtureModel::clean_attr_input() {
    QFETCH(QString, raw);
    QFETCH(QString, clean);
    QCOMPARE(QString::fromStdString(sv::clean_attr_input(raw.toStdString())), clean);
}

void TstFixtureModel::path_safety_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("safe");
    for (const char *id :
         {"", "   ", "null", ".", "..", "...", ". .", "a/b", "a\\\\b", "a\\u0000b", "/etc/passwd"})
        QTest::addRow("unsafe %s", id) << QString(id) << false;
    // Dots are harmful only when nothing but dots and blanks is left, so ".hidden" and "..x" are
    // fine. A number is accepted as well as a text.
    for (const char *id : {"Spot-2_b", ".hidden", " x ", "..x", "5"})
        QTest::addRow("safe %s", id) << QString(id) << true;
}

void TstFixtureModel::path_safety() {
    QFETCH(QString, id);
    QFETCH(bool, safe);
    // "null" and "5" stand for the JSON values; everything else is a text.
    Json value = id == "null" ? Json()
                 : id == "5"  ? Json(5)
                              : Json::parse("\"" + id.toStdString() + "\"");
    QCOMPARE(sv::is_path_safe_fixture_id(value), safe);
    if (!safe) {
        // A rewritten id has to pass the same test, or the replacement could itself be refused.
        const std::string rewritten = sv::safe_fixture_id(value);
        QVERIFY(sv::is_path_safe_fixture_id(Json(rewritten)));
    }
}

// The logged column holds the complete record, and an empty one means that nothing may be logged.
void TstFixtureModel::safe_fixture_id_logs_rewrites_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("logged");
    // Trimming alone does not count as a rewrite, so it is silent.
    QTest::newRow("stripped") << R"(" Spot-2 ")"
                              << "Spot-2"
                              << "";
    QTest::newRow("traversal") << R"("../etc/x")"
                               << "etc_x"
                               << "warning|Unsafe fixture_type_id '../etc/x' rewritten as 'etc_x'";
    QTest::newRow("empty") << R"("")"
                           << "fixture"
                           << "warning|Unsafe fixture_type_id '' rewritten as 'fixture'";
    // A null id appears as None without quotes, which keeps it apart from the empty text in the
    // row above.
    QTest::newRow("absent") << "null"
                            << "fixture"
                            << "warning|Unsafe fixture_type_id None rewritten as 'fixture'";
    // Safe as they stand, but stripping would leave a directory step.
    QTest::newRow("tabs around ..")
        << R"("\t..\t")"
        << "fixture"
        << "warning|Unsafe fixture_type_id '\\t..\\t' rewritten as 'fixture'";
    QTest::newRow("line feeds around .")
        << R"("\n.\n")"
        << "fixture"
        << "warning|Unsafe fixture_type_id '\\n.\\n' rewritten as 'fixture'";
    // No-break spaces are stripped like ordinary blanks, leaving "..". The message shows them as
    // they are, while tabs and line feeds are escaped.
    QTest::newRow("no-break spaces around ..")
        << "\"\u00a0..\u00a0\""
        << "fixture"
        << "warning|Unsafe fixture_type_id '\u00a0..\u00a0' rewritten as 'fixture'";
}

void TstFixtureModel::safe_fixture_id_logs_rewrites() {
    QFETCH(QString, json);
    QFETCH(QString, result);
    QFETCH(QString, logged);
    LogCapture log("core.fixture_builder");
    const std::string safe = sv::safe_fixture_id(Json::parse(json.toStdString()));
    QCOMPARE(QString::fromStdString(safe), result);
    QCOMPARE(log.records(), logged.isEmpty() ? QStringList() : QStringList{logged});
    // Whatever comes back passes the function's own test.
    QVERIFY(sv::is_path_safe_fixture_id(Json(safe)));
}

void TstFixtureModel::resolve_within_data() {
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QString>("expected"); // relative to the directory; "!" for a refusal
    QTest::newRow("plain") << "x.json"
                           << "x.json";
    // The directory "sub" does not exist, so the step back has to be resolved without looking it
    // up.
    QTest::newRow("inner step back") << "sub/../x.json"
                                     << "x.json";
    QTest::newRow("parent") << "../x.json"
                            << "!";
    // Joining a directory with an absolute path yields the absolute path alone, so the check must
    // be made on the result of the join.
    QTest::newRow("absolute elsewhere") << "/etc/passwd"
                                        << "!";
    // The base directory is named "fixtures", so a comparison of plain text prefixes would accept
    // "fixtures2". Whole path components have to match.
    QTest::newRow("sibling prefix") << "../fixtures2/x.json"
                                    << "!";
    // An empty name or "." resolves to the directory itself, which is accepted.
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("dot") << "."
                         << "";
}

void TstFixtureModel::resolve_within() {
    QFETCH(QString, filename);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    // The temporary directory may lie behind a link. Making it canonical first keeps the expected
    // text equal to the resolved one.
    const fs::path dir = fs::canonical(tmp.path().toStdString()) / "fixtures";
    // Missing directory is accepted: resolution does not need it to exist.
    if (expected == "!") {
        try {
            sv::resolve_within(dir, filename.toStdString());
            QFAIL("not refused");
        } catch (const FixtureError &error) {
            QCOMPARE(error.kind(), FixtureError::Kind::Value);
            QVERIFY(QString(error.what())
                        .startsWith(QString::fromStdString("Refusing to write outside " +
                                                           dir.string() + ": ")));
        }
        return;
    }
    // Joining with an empty path would add a trailing separator, so the directory is used as it
    // is.
    const fs::path want = expected.isEmpty() ? dir : dir / expected.toStdString();
    QCOMPARE(QString::fromStdString(sv::resolve_within(dir, filename.toStdString()).string()),
             QString::fromStdString(want.string()));
}

void TstFixtureModel::resolve_within_refuses_links_out() {
    QTemporaryDir tmp;
    const fs::path root = fs::canonical(tmp.path().toStdString());
    fs::create_directories(root / "fixtures");
    fs::create_directories(root / "elsewhere");
    // By its text "link/x.json" stays inside the directory. Only following the link shows that it
    // leads to "elsewhere".
    fs::create_directory_symlink(root / "elsewhere", root / "fixtures" / "link");
    QVERIFY_THROWS_EXCEPTION(FixtureError, sv::resolve_within(root / "fixtures", "link/x.json"));
    // The target file does not exist, so this link dangles. It must still be followed, since
    // writing through it would create the file outside.
    fs::create_symlink(root / "elsewhere" / "x.json", root / "fixtures" / "x.json");
    QVERIFY_THROWS_EXCEPTION(FixtureError, sv::resolve_within(root / "fixtures", "x.json"));
}

// ---- Attribute names -------------------------------------------------------------------------

void TstFixtureModel::attr_names_data() {
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("normalised");
    QTest::addColumn<QString>("safe");
    // Two functions are checked side by side: the normalised name may be empty or start with a
    // digit, while the safe name repairs both cases.
    QTest::newRow("words") << "Colour Wheel 1"
                           << "colour_wheel_1"
                           << "colour_wheel_1";
    QTest::newRow("gdtf") << "ColorAdd_R"
                          << "coloradd_r"
                          << "coloradd_r";
    QTest::newRow("slash") << "Pan/Tilt Speed"
                           << "pan_tilt_speed"
                           << "pan_tilt_speed";
    QTest::newRow("underscores") << "__a__b__"
                                 << "a_b"
                                 << "a_b";
    QTest::newRow("dash") << "A-B"
                          << "a_b"
                          << "a_b";
    // The two neighbouring letters outside ASCII collapse into one underscore.
    QTest::newRow("sharp s") << "Gr\u00f6\u00dfe"
                             << "gr_e"
                             << "gr_e";
    QTest::newRow("accent") << "a\u00e9b"
                            << "a_b"
                            << "a_b";
    // The Kelvin sign lowers to a plain k, so lowering has to come before characters outside ASCII
    // are removed.
    QTest::newRow("kelvin sign") << "\u212aey"
                                 << "key"
                                 << "key";
    // A name may not start with a digit, so the safe form gets the prefix "attr_".
    QTest::newRow("digit first") << "3D"
                                 << "3d"
                                 << "attr_3d";
    QTest::newRow("digit") << "1"
                           << "1"
                           << "attr_1";
    QTest::newRow("blanks") << "   "
                            << ""
                            << "attr";
    QTest::newRow("non ascii only") << "\u00e9\u00e9"
                                    << ""
                                    << "attr";
}

void TstFixtureModel::attr_names() {
    QFETCH(QString, raw);
    QFETCH(QString, normalised);
    QFETCH(QString, safe);
    QCOMPARE(QString::fromStdString(sv::internal::norm_attr_name(raw.toStdString())), normalised);
    const std::string safe_name = sv::internal::safe_attr_name(raw.toStdString());
    QCOMPARE(QString::fromStdString(safe_name), safe);
    // The safe name must satisfy the same pattern that the validation of names relies on, whatever
    // the input was.
    QVERIFY(sv::matches_attr_name(safe_name));
}

void TstFixtureModel::auto_default_data() {
    QTest::addColumn<QString>("attr");
    QTest::addColumn<int>("value");
    QTest::newRow("Pan") << "Pan" << 128;
    // Case and outer blanks do not matter when the default is looked up.
    QTest::newRow("zoom blanks") << "  Zoom " << 128;
    QTest::newRow("UV") << "UV" << 255;
    QTest::newRow("shutter") << "shutter" << 255;
    // The whole name has to match: the number after "Shutter" is enough to give 0 instead of 255.
    QTest::newRow("Shutter 1") << "Shutter 1" << 0;
    QTest::newRow("cyan") << "cyan" << 0;
    QTest::newRow("intensity") << "intensity" << 0;
    QTest::newRow("empty") << "" << 0;
}

void TstFixtureModel::auto_default() {
    QFETCH(QString, attr);
    QFETCH(int, value);
    QCOMPARE(sv::internal::auto_default(attr.toStdString()), value);
}

void TstFixtureModel::gdtf_attribute_mapping_data() {
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("mapped");
    QTest::addColumn<bool>("fine");
    // Fine or LSB endings are removed repeatedly, without needing a separator: "Tilt_Fine_Fine"
    // gives tilt and "Define" gives de. If nothing is left, the name is "attr". Trailing numbers
    // go only where a known name remains, so "pan_1_2" gives pan but "channel_3" stays. In
    // "ColorAdd_R_Fine" the ending is removed before the colour is looked up, giving red with the
    // fine flag set. Unknown colours such as "ColorAdd_RY" are just normalised.
    const char *rows[][3] = {
        {"Dimmer", "intensity", "0"},
        {"Master Dimmer", "intensity", "0"},
        {"DimmerMSB", "intensity", "0"},
        {"Dimmer_MSB", "dimmer_msb", "0"},
        {"Pan", "pan", "0"},
        {"PanFine", "pan", "1"},
        {"Pan_LSB", "pan", "1"},
        {"Tilt fine", "tilt", "1"},
        {"Tilt_Fine_Fine", "tilt", "1"},
        {"Intensity_Fine_LSB", "intensity", "1"},
        {"Zoom1", "zoom", "0"},
        {"Focus_2", "focus", "0"},
        {"pan_1_2", "pan", "0"},
        {"Gobo1Pos", "gobo1pos", "0"},
        {"ColorAdd_R", "red", "0"},
        {"ColorAdd_R2", "red", "0"},
        {"ColorAdd_WW", "white", "0"},
        {"ColorAdd_UV", "uv", "0"},
        {"ColorAdd_R_Fine", "red", "1"},
        {"ColorRGB_Red", "red", "0"},
        {"Colour_Amber", "amber", "0"},
        {"ColorAdd_Lime", "coloradd_lime", "0"},
        {"ColorAdd_RY", "coloradd_ry", "0"},
        {"ColorSub_C", "colorsub_c", "0"},
        {"Color1", "color1", "0"},
        {"Gobo1", "gobo1", "0"},
        {"gobo_1_2", "gobo_1_2", "0"},
        {"channel_3", "channel_3", "0"},
        {"3D", "attr_3d", "0"},
        {"Fine", "attr", "1"},
        {"LSB", "attr", "1"},
        {"Define", "de", "1"},
        {"", "attr", "0"},
        {"...", "attr", "0"},
    };
    // The table holds only C strings, so the flag is read from the first character of the third
    // column.
    for (const auto &row : rows)
        QTest::addRow("%s", row[0]) << QString(row[0]) << QString(row[1]) << (row[2][0] == '1');
}

void TstFixtureModel::gdtf_attribute_mapping() {
    QFETCH(QString, raw);
    QFETCH(QString, mapped);
    QFETCH(bool, fine);
    // The second value is true when an ending marked the attribute as the fine half of a channel
    // pair; the name then equals that of the coarse attribute.
    const auto [name, hint] = sv::internal::map_gdtf_attribute(raw.toStdString());
    QCOMPARE(QString::fromStdString(name), mapped);
    QCOMPARE(hint, fine);
    QVERIFY(sv::matches_attr_name(name));
}

QTEST_GUILESS_MAIN(TstFixtureModel)
#include "tst_fixture_model.moc"
