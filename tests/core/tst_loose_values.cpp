/*
 * Checks, row by row, how sv::values reads loosely typed values: a Json or a QVariant goes in, and
 * text, a truth value, an integer, a real or the other representation comes out. A _data slot
 * fills a table with inputs and expected results, and Qt Test then runs the slot of the same name
 * once per row, which fetches its columns by name and compares. The JSON and QVariant conversions
 * have separate tables because their rules differ in places, for example in how true is spelled.
 * Rows share no mutable state, so they can be added or reordered freely. Where a conversion can
 * fail, the table states the failure explicitly, as an empty optional, a false flag or an invalid
 * QVariant.
 */
#include "core/loose_values.h"
#include "core/utf8.h"

#include <QTest>
#include <QUrl>

#include <cmath>
#include <limits>

using sv::values::Json;

// Test columns travel through Qt's metatype system, so a type used with addColumn and QFETCH has
// to be known to it. The macro must stand at global scope, ahead of the first use of the type as a
// column.
Q_DECLARE_METATYPE(Json)
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

// NaN is unequal to itself, so rows using it expect a failure or a truth value rather than a NaN
// result.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The list holds a single 1, so a row expecting failure also shows that a conversion does not
// reach into the list and return its element.
QVariantList list_of_one() {
    return QVariantList{1};
}

// The one entry makes the map non-empty, which matters to the truth table, and gives the JSON rows
// a short known form, {"k":1}.
QVariantMap map_of_one() {
    return QVariantMap{{QStringLiteral("k"), 1}};
}

} // namespace

// The pairing of a test with its table rests on the names alone: foo_data feeds foo. Rename both
// together, or the test runs without its rows and its QFETCH calls find no data. They must remain
// private slots, since that is how Qt Test finds them through the meta-object.
class TstLooseValues : public QObject {
    Q_OBJECT

private slots:
    void text_form_json_data();
    void text_form_json();
    void truth_json_data();
    void truth_json();
    void to_int_json_data();
    void to_int_json();
    void to_number_json_data();
    void to_number_json();
    void repr_data();
    void repr();
    void qvariant_round_trip();
    void from_qvariant_data();
    void from_qvariant();
    void kinds_data();
    void kinds();
    void truth_variant_data();
    void truth_variant();
    void to_number_variant_data();
    void to_number_variant();
    void to_int_variant_data();
    void to_int_variant();
    void to_plain_int32_data();
    void to_plain_int32();
    void wire_text_variant_data();
    void wire_text_variant();
    void plain_text_data();
    void plain_text();
    void plain_text_of_data();
    void plain_text_of();
    void text_of_json_data();
    void text_of_json();
    void wire_text_json_data();
    void wire_text_json();
    void written_text_data();
    void written_text();
    void printed_data();
    void printed();
};

// The expected spellings are those of Python's str(): None, True and False, and floats that keep a
// decimal point or an exponent so that they cannot be mistaken for integers.
void TstLooseValues::text_form_json_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<QString>("expected");
    QTest::addRow("text") << Json("abc") << "abc";
    QTest::addRow("null") << Json(nullptr) << "None";
    QTest::addRow("true") << Json(true) << "True";
    QTest::addRow("false") << Json(false) << "False";
    QTest::addRow("negative int") << Json(-42) << "-42";
    QTest::addRow("float whole") << Json(2.0) << "2.0";
    QTest::addRow("float half") << Json(0.5) << "0.5";
    // Negative zero equals zero in a comparison, so the sign survives only if the formatter looks
    // at the sign itself and not at value < 0.
    QTest::addRow("negative zero") << Json(-0.0) << "-0.0";
    // This row and the next three fix where the notation changes: 0.0001 stays positional while
    // 1e-05 takes an exponent, and a 16-digit whole number stays positional while 1e16 does not.
    // The exponent has at least two digits, hence 1e-05 and not 1e-5.
    QTest::addRow("small") << Json(1e-05) << "1e-05";
    QTest::addRow("just above small") << Json(0.0001) << "0.0001";
    QTest::addRow("large") << Json(1e16) << "1e+16";
    QTest::addRow("below large") << Json(1234567890123456.0) << "1234567890123456.0";
    // The sum is not the double nearest to 0.3. It takes 17 significant digits to tell them apart,
    // so formatting with a fixed 15 digits would print 0.3 and fail here.
    QTest::addRow("shortest") << Json(0.1 + 0.2) << "0.30000000000000004";
    QTest::addRow("mantissa exp") << Json(-1.5e-7) << "-1.5e-07";
    QTest::addRow("nan") << Json(std::nan("")) << "nan";
    QTest::addRow("inf") << Json(-std::numeric_limits<double>::infinity()) << "-inf";
}

void TstLooseValues::text_form_json() {
    QFETCH(Json, value);
    QFETCH(QString, expected);
    QCOMPARE(sv::values::qtext_form(value), expected);
}

// Null, false-like zeros and empty text, arrays and objects count as false; anything with content
// counts as true, whatever that content says.
void TstLooseValues::truth_json_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<bool>("expected");
    QTest::addRow("null") << Json(nullptr) << false;
    QTest::addRow("zero") << Json(0) << false;
    QTest::addRow("zero float") << Json(0.0) << false;
    QTest::addRow("empty text") << Json("") << false;
    QTest::addRow("empty array") << Json::array() << false;
    QTest::addRow("empty object") << Json::object() << false;
    // Text is judged by its length and not by its meaning, so "false", "0" and a lone blank are
    // true. Trimming or parsing before the test would break these rows.
    QTest::addRow("text false") << Json("false") << true;
    QTest::addRow("text zero") << Json("0") << true;
    QTest::addRow("text blank") << Json(" ") << true;
    // NaN is not equal to zero, so it counts as true.
    QTest::addRow("nan") << Json(std::nan("")) << true;
    // The single element is itself false-like, which shows that the array's size decides and not
    // its elements.
    QTest::addRow("array") << Json::array({0}) << true;
}

void TstLooseValues::truth_json() {
    QFETCH(Json, value);
    QFETCH(bool, expected);
    QCOMPARE(sv::values::truth(value), expected);
}

// Each input has two expectations: to_int gives nothing when the number does not fit 64 bits,
// while to_int_saturating gives the nearer bound. Input that is no finite number at all gives
// nothing from either.
void TstLooseValues::to_int_json_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<std::optional<qint64>>("expected");
    QTest::addColumn<std::optional<qint64>>("saturated"); // what to_int_saturating gives
    using O = std::optional<qint64>;
    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::addRow("int") << Json(7) << O(7) << O(7);
    QTest::addRow("negative int") << Json(-7) << O(-7) << O(-7);
    QTest::addRow("bool") << Json(true) << O(1) << O(1);
    QTest::addRow("float truncates") << Json(-2.9) << O(-2) << O(-2);
    QTest::addRow("positive float truncates") << Json(2.9) << O(2) << O(2);
    // Doubles just under 2^63 lie 1024 apart, so 2^63 - 1024 = 9223372036854774784 is the largest
    // one that still fits a qint64.
    QTest::addRow("just below 2^63")
        << Json(9223372036854774784.0) << O(9223372036854774784) << O(9223372036854774784);
    // The largest qint64, 2^63 - 1, has no exact double and rounds up to 2^63. A range check
    // written as value <= double(max) would therefore let this input through to an overflowing
    // cast; the upper limit has to be exclusive.
    QTest::addRow("2^63") << Json(9223372036854775808.0) << O() << O(max);
    QTest::addRow("huge float") << Json(1e19) << O() << O(max);
    QTest::addRow("far beyond float") << Json(1e300) << O() << O(max);
    QTest::addRow("huge negative float") << Json(-1e300) << O() << O(min);
    // Saturation applies to finite numbers that are too large. NaN and both infinities give
    // nothing even from to_int_saturating, so a finite check has to come before the choice of a
    // bound.
    QTest::addRow("nan") << Json(std::nan("")) << O() << O();
    QTest::addRow("inf") << Json(inf) << O() << O();
    QTest::addRow("-inf") << Json(-inf) << O() << O();
    // This is 2^64 - 1. Reinterpreting its bits as signed would give -1, so unsigned JSON numbers
    // need a range check of their own.
    QTest::addRow("unsigned beyond") << Json(18446744073709551615ULL) << O() << O(max);
    // Surrounding whitespace, line feeds included, and one leading plus sign are accepted in text.
    QTest::addRow("text trimmed") << Json("  +12 \n") << O(12) << O(12);
    QTest::addRow("text negative") << Json("-5") << O(-5) << O(-5);
    QTest::addRow("text max") << Json("9223372036854775807") << O(max) << O(max);
    QTest::addRow("text min") << Json("-9223372036854775808") << O(min) << O(min);
    // One past the maximum, and in the next row one past the minimum: the smallest overflows in
    // text. The sign picks the bound, also with blanks around the digits.
    QTest::addRow("text beyond") << Json("9223372036854775808") << O() << O(max);
    QTest::addRow("text beyond, negative") << Json(" -9223372036854775809 ") << O() << O(min);
    // 400 nines exceed even the range of a double, about 1.8e308. Going through a double would
    // yield infinity, which counts as no value, so the overflow has to be recognised from the
    // digits.
    QTest::addRow("text far beyond") << Json(std::string(400, '9')) << O() << O(max);
    // The number 2.9 is cut to 2, but text has to be a whole integer literal: "1.5" is refused and
    // not cut to 1.
    QTest::addRow("text float") << Json("1.5") << O() << O();
    QTest::addRow("text empty") << Json(" ") << O() << O();
    QTest::addRow("text minus only") << Json("-") << O() << O();
    QTest::addRow("text plus only") << Json("+") << O() << O();
    QTest::addRow("null") << Json(nullptr) << O() << O();
    QTest::addRow("array") << Json::array() << O() << O();
    QTest::addRow("object") << Json::object() << O() << O();
}

// Both conversions run on the same input, so a row also documents where they part: a value in one
// column and an empty optional in the other.
void TstLooseValues::to_int_json() {
    QFETCH(Json, value);
    QFETCH(std::optional<qint64>, expected);
    QFETCH(std::optional<qint64>, saturated);
    QCOMPARE(sv::values::to_int(value), expected);
    QCOMPARE(sv::values::to_int_saturating(value), saturated);
}

// Text may omit the digits on one side of the decimal point, as in "5." and ".5", may carry an
// exponent and a plus sign, and may name infinity.
void TstLooseValues::to_number_json_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<std::optional<double>>("expected");
    using O = std::optional<double>;
    QTest::addRow("int") << Json(3) << O(3.0);
    QTest::addRow("bool") << Json(false) << O(0.0);
    QTest::addRow("float") << Json(0.25) << O(0.25);
    QTest::addRow("text trailing dot") << Json("5.") << O(5.0);
    QTest::addRow("text leading dot") << Json(" .5 ") << O(0.5);
    QTest::addRow("text exponent") << Json("-1.5E+2") << O(-150.0);
    QTest::addRow("text plus") << Json("+2") << O(2.0);
    QTest::addRow("text infinity")
        << Json("-Infinity") << O(-std::numeric_limits<double>::infinity());
    // The C library's strtod would accept "0x10", and also "nan(1)" below. These rows keep such
    // forms out, so the parser cannot simply hand the text over to it.
    QTest::addRow("text hex fails") << Json("0x10") << O();
    QTest::addRow("text double sign fails") << Json("+-1") << O();
    QTest::addRow("text word fails") << Json("abc") << O();
    QTest::addRow("text nan payload fails") << Json("nan(1)") << O();
    QTest::addRow("null fails") << Json(nullptr) << O();
    QTest::addRow("object fails") << Json::object() << O();
}

void TstLooseValues::to_number_json() {
    QFETCH(Json, value);
    QFETCH(std::optional<double>, expected);
    QCOMPARE(sv::values::to_number(value), expected);
    // NaN cannot be a table row, because two optionals holding NaN compare unequal. It is checked
    // here with isnan instead, and also covers trimming and mixed case. The check repeats with
    // each row, which does no harm as it does not depend on the row.
    const auto nan = sv::values::to_number(Json(" NaN "));
    QVERIFY(nan && std::isnan(*nan));
}

// Single quotes are the default. Text that has a single quote but no double quote switches to
// double quotes, so it's becomes "it's" without escapes; text with both goes back to single quotes
// and escapes the inner single one.
void TstLooseValues::repr_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::addRow("plain") << "abc"
                           << "'abc'";
    QTest::addRow("single quote") << "it's"
                                  << "\"it's\"";
    QTest::addRow("both quotes") << "it's \"x\""
                                 << "'it\\'s \"x\"'";
    // A line feed gets its short escape, the backslash is doubled, and the control character 1 is
    // written as \x01 with two hex digits.
    QTest::addRow("controls") << "a\nb\\\x01"
                              << "'a\\nb\\\\\\x01'";
}

void TstLooseValues::repr() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(sv::values::repr(input.toStdString())), expected);
    // In nested values the quoting rule applies to each string on its own: the key k gets single
    // quotes, while it's gets double ones because of its apostrophe. Null, true and 2.0 take the
    // same forms as in text_form_json.
    const auto nested = sv::json::parse(R"([1, "it's", null, {"k": true, "f": 2.0}])");
    QCOMPARE(QString::fromStdString(sv::values::repr_value(*nested)),
             QString(R"([1, "it's", None, {'k': True, 'f': 2.0}])"));
}

// Goes from JSON to QVariant and back. The two lookups in between make sure the variant is a real
// map and list, which an equal result after the return trip would not prove.
void TstLooseValues::qvariant_round_trip() {
    const auto parsed = sv::json::parse(R"({"a":[1,"x",null,{"b":false}],"c":2.5})");
    QVERIFY(parsed);
    const QVariant variant = sv::values::to_qvariant(*parsed);
    QCOMPARE(variant.toMap().value("c").toDouble(), 2.5);
    QCOMPARE(variant.toMap().value("a").toList().at(1).toString(), QString("x"));
    // nlohmann compares numbers by value across signed, unsigned and float, so this equality does
    // not show that the number type survived. The type column of from_qvariant covers that.
    QVERIFY(sv::values::from_qvariant(variant) == *parsed);
}

void TstLooseValues::from_qvariant_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<Json>("expected");
    QTest::addColumn<int>("type"); // of the JSON value, as nlohmann::json::value_t
    // The type is taken from the expected value itself, so a row cannot state the two
    // inconsistently. The name goes through "%s" because addRow treats its first argument as a
    // format string.
    const auto row = [](const char *name, const QVariant &value, const Json &expected) {
        QTest::addRow("%s", name) << value << expected << int(expected.type());
    };
    row("invalid", QVariant(), Json());
    row("null", QVariant::fromValue(nullptr), Json());
    row("bool", QVariant(true), Json(true));
    row("int", QVariant(-3), Json(std::int64_t(-3)));
    // A signed int keeps the signed JSON type even when it is positive, while 3u below becomes
    // unsigned. Both dump as 3, so the type column alone tells them apart.
    row("positive int stays signed", QVariant(3), Json(std::int64_t(3)));
    row("short", QVariant::fromValue(short(-2)), Json(std::int64_t(-2)));
    row("unsigned", QVariant(3u), Json(std::uint64_t(3)));
    row("quint64 max", QVariant(std::numeric_limits<quint64>::max()),
        Json(std::numeric_limits<std::uint64_t>::max()));
    // 2.5 is exact in binary, so widening the float to a double changes nothing and the dumps can
    // be compared.
    row("float", QVariant(2.5f), Json(2.5));
    row("text", QVariant(QStringLiteral("\u00e9")), Json("\u00e9"));
    row("byte array", QVariant(QByteArray("ab")), Json("ab"));
    row("string list", QVariant(QStringList{QStringLiteral("a")}), Json::array({"a"}));
    row("nested list", QVariant(QVariantList{1, QVariantList{}}), Json::array({1, Json::array()}));
    row("map", QVariant(map_of_one()), Json::object({{"k", 1}}));
    // A QVariantHash becomes null although is_map accepts it, as the kinds table shows. Passing
    // is_map is therefore no promise that a value has a JSON form.
    row("hash has no JSON form", QVariant(QVariantHash{{QStringLiteral("k"), 1}}), Json());
    // A type without a JSON counterpart falls back to its text form if it has one, as QUrl does.
    row("other type with a text", QVariant(QUrl(QStringLiteral("http://x/"))), Json("http://x/"));
}

// The dumps are compared first because they make a failure readable; the type check then catches
// what the dump hides, such as signed against unsigned.
void TstLooseValues::from_qvariant() {
    QFETCH(QVariant, value);
    QFETCH(Json, expected);
    QFETCH(int, type);
    const Json result = sv::values::from_qvariant(value);
    QCOMPARE(QString::fromStdString(result.dump()), QString::fromStdString(expected.dump()));
    QCOMPARE(int(result.type()), type);
}

// A row lists the letters of the kinds that must hold, and a missing letter is a check too: the
// predicate must then return false. An empty string means the value belongs to none of them.
void TstLooseValues::kinds_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("kinds"); // b=bool t=text i=integer r=real l=list m=map
    QTest::addRow("invalid") << QVariant() << "";
    QTest::addRow("bool") << QVariant(true) << "b";
    QTest::addRow("text") << QVariant(QStringLiteral("5")) << "t";
    QTest::addRow("int") << QVariant(5) << "i";
    QTest::addRow("unsigned") << QVariant(5u) << "i";
    QTest::addRow("qint64") << QVariant(qint64(5)) << "i";
    QTest::addRow("short") << QVariant::fromValue(short(5)) << "i";
    QTest::addRow("double") << QVariant(2.5) << "r";
    QTest::addRow("float") << QVariant(2.5f) << "r";
    QTest::addRow("list") << QVariant(list_of_one()) << "l";
    QTest::addRow("string list") << QVariant(QStringList{QStringLiteral("a")}) << "l";
    QTest::addRow("map") << QVariant(map_of_one()) << "m";
    QTest::addRow("hash") << QVariant(QVariantHash{{QStringLiteral("k"), 1}}) << "m";
    // A byte array is not text here, even though from_qvariant turns one into a JSON string.
    QTest::addRow("byte array") << QVariant(QByteArray("5")) << "";
}

// Runs all the predicates on each value. is_number is expected to be integer or real, and
// is_scalar adds bool and text. A bool is neither an integer nor a number, so callers that accept
// flags as numbers must ask for both.
void TstLooseValues::kinds() {
    QFETCH(QVariant, value);
    QFETCH(QString, kinds);
    QCOMPARE(sv::values::is_bool(value), kinds.contains(u'b'));
    QCOMPARE(sv::values::is_text(value), kinds.contains(u't'));
    QCOMPARE(sv::values::is_integer(value), kinds.contains(u'i'));
    QCOMPARE(sv::values::is_real(value), kinds.contains(u'r'));
    QCOMPARE(sv::values::is_number(value), kinds.contains(u'i') || kinds.contains(u'r'));
    QCOMPARE(sv::values::is_scalar(value), kinds.contains(u'b') || kinds.contains(u't') ||
                                               kinds.contains(u'i') || kinds.contains(u'r'));
    QCOMPARE(sv::values::is_list(value), kinds.contains(u'l'));
    QCOMPARE(sv::values::is_map(value), kinds.contains(u'm'));
}

void TstLooseValues::truth_variant_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("expected");
    QTest::addRow("invalid") << QVariant() << false;
    QTest::addRow("null") << QVariant::fromValue(nullptr) << false;
    QTest::addRow("false") << QVariant(false) << false;
    QTest::addRow("true") << QVariant(true) << true;
    QTest::addRow("zero") << QVariant(0) << false;
    QTest::addRow("unsigned zero") << QVariant(0u) << false;
    // 2^63 has 32 zero low bits, so cutting it to an int would read it as false. The test for zero
    // has to use the full width.
    QTest::addRow("large unsigned") << QVariant(quint64(1) << 63) << true;
    QTest::addRow("minus one") << QVariant(-1) << true;
    QTest::addRow("0.0") << QVariant(0.0) << false;
    QTest::addRow("-0.0") << QVariant(-0.0) << false;
    QTest::addRow("NaN") << QVariant(kNan) << true;
    QTest::addRow("empty text") << QVariant(QString()) << false;
    QTest::addRow("text false") << QVariant(QStringLiteral("false")) << true;
    QTest::addRow("text 0") << QVariant(QStringLiteral("0")) << true;
    QTest::addRow("text blank") << QVariant(QStringLiteral(" ")) << true;
    QTest::addRow("empty list") << QVariant(QVariantList()) << false;
    QTest::addRow("list") << QVariant(list_of_one()) << true;
    QTest::addRow("empty map") << QVariant(QVariantMap()) << false;
    QTest::addRow("map") << QVariant(map_of_one()) << true;
    // An empty byte array is true, unlike an empty QString: the emptiness rule covers text, lists
    // and maps, and other valid types count as true.
    QTest::addRow("other type") << QVariant(QByteArray()) << true;
}

void TstLooseValues::truth_variant() {
    QFETCH(QVariant, value);
    QFETCH(bool, expected);
    QCOMPARE(sv::values::truth(value), expected);
}

// Where ok is false, the expected 0.0 is just filler and is not compared.
void TstLooseValues::to_number_variant_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("expected");
    QTest::addRow("int") << QVariant(3) << true << 3.0;
    QTest::addRow("double") << QVariant(2.5) << true << 2.5;
    QTest::addRow("true") << QVariant(true) << true << 1.0;
    QTest::addRow("false") << QVariant(false) << true << 0.0;
    QTest::addRow("text trimmed") << QVariant(QStringLiteral(" 1e3 ")) << true << 1000.0;
    QTest::addRow("text 5.") << QVariant(QStringLiteral("5.")) << true << 5.0;
    QTest::addRow("text .5") << QVariant(QStringLiteral(".5")) << true << 0.5;
    QTest::addRow("text -inf") << QVariant(QStringLiteral("-Infinity")) << true << -kInf;
    // Python's float() takes single underscores between digits but not doubled ones, so this text
    // fails under either rule.
    QTest::addRow("text double underscore") << QVariant(QStringLiteral("1__0")) << false << 0.0;
    QTest::addRow("text word") << QVariant(QStringLiteral("abc")) << false << 0.0;
    QTest::addRow("empty text") << QVariant(QString()) << false << 0.0;
    QTest::addRow("invalid") << QVariant() << false << 0.0;
    QTest::addRow("list") << QVariant(list_of_one()) << false << 0.0;
    QTest::addRow("map") << QVariant(map_of_one()) << false << 0.0;
    // The same digit in a QString would be read; as a byte array it is refused, in line with the
    // kinds table.
    QTest::addRow("byte array") << QVariant(QByteArray("5")) << false << 0.0;
}

// The flag is compared first, so the optional is read only once it is known to hold a value.
void TstLooseValues::to_number_variant() {
    QFETCH(QVariant, value);
    QFETCH(bool, ok);
    QFETCH(double, expected);
    const auto result = sv::values::to_number(value);
    QCOMPARE(result.has_value(), ok);
    if (ok)
        QCOMPARE(*result, expected);
}

void TstLooseValues::to_int_variant_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("expected");
    // What to_int_saturating gives: the same where to_int reads a value, the nearest 64-bit
    // bound where the value lies beyond them, nothing (an invalid value) where both fail.
    QTest::addColumn<QVariant>("saturated");
    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    // A default QVariant is invalid, and stands in the saturated column for "no value". A zero
    // could not do that, because zero is a legitimate result.
    const QVariant fails;
    QTest::addRow("int") << QVariant(-7) << true << qint64(-7) << QVariant(qint64(-7));
    QTest::addRow("qint64 max") << QVariant(max) << true << max << QVariant(max);
    QTest::addRow("true") << QVariant(true) << true << qint64(1) << QVariant(qint64(1));
    QTest::addRow("2.9 cut") << QVariant(2.9) << true << qint64(2) << QVariant(qint64(2));
    QTest::addRow("-2.9 cut") << QVariant(-2.9) << true << qint64(-2) << QVariant(qint64(-2));
    QTest::addRow("NaN") << QVariant(kNan) << false << qint64(0) << fails;
    QTest::addRow("inf") << QVariant(kInf) << false << qint64(0) << fails;
    // Finite but out of range gives a bound, whereas the infinity one row up gives nothing.
    // Merging the two cases would break one of these rows.
    QTest::addRow("1e300") << QVariant(1e300) << false << qint64(0) << QVariant(max);
    QTest::addRow("-1e300") << QVariant(-1e300) << false << qint64(0) << QVariant(min);
    QTest::addRow("unsigned beyond")
        << QVariant(std::numeric_limits<quint64>::max()) << false << qint64(0) << QVariant(max);
    QTest::addRow("text signed") << QVariant(QStringLiteral(" +42 ")) << true << qint64(42)
                                 << QVariant(qint64(42));
    QTest::addRow("text beyond") << QVariant(QStringLiteral("99999999999999999999999")) << false
                                 << qint64(0) << QVariant(max);
    QTest::addRow("text beyond, negative")
        << QVariant(QStringLiteral(" -9223372036854775809")) << false << qint64(0) << QVariant(min);
    // to_number reads texts such as " 1e3 ", but to_int wants plain digits with an optional sign.
    // Neither "3.0" nor "1e3" is converted by way of a real, and saturation does not rescue them,
    // as they are malformed and not too large.
    QTest::addRow("text 3.0") << QVariant(QStringLiteral("3.0")) << false << qint64(0) << fails;
    QTest::addRow("text 1e3") << QVariant(QStringLiteral("1e3")) << false << qint64(0) << fails;
    QTest::addRow("empty text") << QVariant(QString()) << false << qint64(0) << fails;
    QTest::addRow("invalid") << QVariant() << false << qint64(0) << fails;
    QTest::addRow("list") << QVariant(list_of_one()) << false << qint64(0) << fails;
    QTest::addRow("map") << QVariant(map_of_one()) << false << qint64(0) << fails;
}

// The saturated column carries two facts: its validity says whether to_int_saturating must give a
// value, and its content says which one. So 1e300 fails the first conversion and still yields the
// maximum in the second.
void TstLooseValues::to_int_variant() {
    QFETCH(QVariant, value);
    QFETCH(bool, ok);
    QFETCH(qint64, expected);
    QFETCH(QVariant, saturated);
    const auto result = sv::values::to_int(value);
    QCOMPARE(result.has_value(), ok);
    if (ok)
        QCOMPARE(qint64(*result), expected);
    const auto wide = sv::values::to_int_saturating(value);
    QCOMPARE(wide.has_value(), saturated.isValid());
    if (wide)
        QCOMPARE(qint64(*wide), saturated.toLongLong());
}

// This conversion yields a plain int. It cuts reals toward zero and reads bools as 1 and 0, as
// to_int does, but refuses whatever falls outside 32 bits.
void TstLooseValues::to_plain_int32_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("expected");
    QTest::addRow("int") << QVariant(8080) << true << 8080;
    QTest::addRow("negative") << QVariant(-1) << true << -1;
    QTest::addRow("true") << QVariant(true) << true << 1;
    QTest::addRow("false") << QVariant(false) << true << 0;
    QTest::addRow("real cut") << QVariant(80.9) << true << 80;
    QTest::addRow("negative real cut") << QVariant(-2.9) << true << -2;
    // The bound is tested on both sides: 2147483647 = 2^31 - 1 passes and the next integer fails.
    // It is neither wrapped to a negative number nor clamped.
    QTest::addRow("int max") << QVariant(qint64(2147483647)) << true << 2147483647;
    QTest::addRow("beyond 32 bits") << QVariant(qint64(2147483648)) << false << 0;
    QTest::addRow("NaN") << QVariant(kNan) << false << 0;
    QTest::addRow("inf") << QVariant(kInf) << false << 0;
    QTest::addRow("text trimmed signed") << QVariant(QStringLiteral(" +81 ")) << true << 81;
    // Underscores between digits are refused, so "8_0" is not read as 80.
    QTest::addRow("text underscore fails") << QVariant(QStringLiteral("8_0")) << false << 0;
    // These characters are the digits 8 and 0 in Unicode, so a parser using Unicode digit values
    // would return 80. Only ASCII digits count here.
    QTest::addRow("text Arabic-Indic digits fail")
        << QVariant(QStringLiteral("\u0668\u0660")) << false << 0;
    QTest::addRow("text real fails") << QVariant(QStringLiteral("80.5")) << false << 0;
    QTest::addRow("empty text") << QVariant(QString()) << false << 0;
    QTest::addRow("invalid") << QVariant() << false << 0;
    QTest::addRow("list") << QVariant(list_of_one()) << false << 0;
}

void TstLooseValues::to_plain_int32() {
    QFETCH(QVariant, value);
    QFETCH(bool, ok);
    QFETCH(int, expected);
    const auto result = sv::values::to_plain_int32(value);
    QCOMPARE(result.has_value(), ok);
    if (ok)
        QCOMPARE(*result, expected);
}

// Text passes through unchanged, without quotes or trimming; other values are written as compact
// JSON. An invalid variant thus becomes the word null, and a text "null" gives the same output.
void TstLooseValues::wire_text_variant_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");
    QTest::addRow("text as is") << QVariant(QStringLiteral(" a b ")) << " a b ";
    QTest::addRow("invalid") << QVariant() << "null";
    QTest::addRow("true") << QVariant(true) << "true";
    QTest::addRow("int") << QVariant(5) << "5";
    // The decimal point is kept, so a reader of the text can still tell the real 2.0 from the
    // integer 2.
    QTest::addRow("whole double") << QVariant(2.0) << "2.0";
    QTest::addRow("double") << QVariant(2.5) << "2.5";
    QTest::addRow("list") << QVariant(QVariantList{1, QStringLiteral("a")}) << R"([1,"a"])";
    QTest::addRow("map") << QVariant(map_of_one()) << R"({"k":1})";
}

void TstLooseValues::wire_text_variant() {
    QFETCH(QVariant, value);
    QFETCH(QString, expected);
    QCOMPARE(sv::values::wire_text(value), expected);
}

// Scalars get their text, including 0 and false, while an invalid value or a list gives empty
// text. An empty result can therefore mean either no usable value or an empty string.
void TstLooseValues::plain_text_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");
    QTest::addRow("invalid") << QVariant() << "";
    QTest::addRow("text untrimmed") << QVariant(QStringLiteral(" h ")) << " h ";
    QTest::addRow("int") << QVariant(8080) << "8080";
    QTest::addRow("zero") << QVariant(0) << "0";
    QTest::addRow("false") << QVariant(false) << "false";
    QTest::addRow("double") << QVariant(2.5) << "2.5";
    QTest::addRow("list") << QVariant(list_of_one()) << "";
}

void TstLooseValues::plain_text() {
    QFETCH(QVariant, value);
    QFETCH(QString, expected);
    QCOMPARE(sv::values::plain_text(value), expected);
}

// Values that count as false give empty text, so 0 and false disappear here although plain_text
// writes them as "0" and "false".
void TstLooseValues::plain_text_of_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");
    QTest::addRow("invalid") << QVariant() << "";
    QTest::addRow("false") << QVariant(false) << "";
    QTest::addRow("true") << QVariant(true) << "true";
    QTest::addRow("zero") << QVariant(0) << "";
    QTest::addRow("0.0") << QVariant(0.0) << "";
    QTest::addRow("number") << QVariant(12) << "12";
    QTest::addRow("empty text") << QVariant(QString()) << "";
    QTest::addRow("blank text kept") << QVariant(QStringLiteral("  ")) << "  ";
    // The text "0" is non-empty and thus true, so it is kept, whereas the number 0 above is
    // dropped.
    QTest::addRow("text 0 kept") << QVariant(QStringLiteral("0")) << "0";
}

void TstLooseValues::plain_text_of() {
    QFETCH(QVariant, value);
    QFETCH(QString, expected);
    QCOMPARE(sv::values::plain_text_of(value), expected);
}

// Inputs are JSON source and not built values, so the parser decides the number type: 2.0 arrives
// as a float and keeps its point, 7 as an integer. False-like values give empty text, and true
// takes the capitalised spelling.
void TstLooseValues::text_of_json_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("expected");
    QTest::addRow("null") << QByteArray("null") << "";
    QTest::addRow("false") << QByteArray("false") << "";
    QTest::addRow("true") << QByteArray("true") << "True";
    QTest::addRow("zero") << QByteArray("0") << "";
    QTest::addRow("integer") << QByteArray("7") << "7";
    QTest::addRow("float") << QByteArray("2.0") << "2.0";
    QTest::addRow("empty text") << QByteArray(R"("")") << "";
    QTest::addRow("text") << QByteArray(R"(" x ")") << " x ";
    QTest::addRow("empty list") << QByteArray("[]") << "";
}

// text_of returns UTF-8 text, which is turned into a QString for the comparison.
void TstLooseValues::text_of_json() {
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    const auto value = sv::json::parse(json.toStdString());
    QVERIFY(value);
    QCOMPARE(sv::utf8::qstr(sv::values::text_of(*value)), expected);
}

// Each row covers two functions: text is what qwire_text gives, and text_of is what wire_text_of
// gives, which drops null, false and zero. True is lower case here, as in JSON, and not True as
// from text_of.
void TstLooseValues::wire_text_json_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("absent");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("text_of");
    // Here wire_text_of receives a null pointer, while qwire_text still runs on the parsed null.
    // The next row passes a pointer to a JSON null; absent and null must both end as empty text.
    QTest::addRow("absent") << QByteArray("null") << true << "null"
                            << "";
    QTest::addRow("null") << QByteArray("null") << false << "null"
                          << "";
    QTest::addRow("false") << QByteArray("false") << false << "false"
                           << "";
    QTest::addRow("true") << QByteArray("true") << false << "true"
                          << "true";
    QTest::addRow("zero") << QByteArray("0") << false << "0"
                          << "";
    QTest::addRow("float") << QByteArray("2.0") << false << "2.0"
                           << "2.0";
    QTest::addRow("text") << QByteArray(R"(" 1.1.0 ")") << false << " 1.1.0 "
                          << " 1.1.0 ";
    // The blank after the comma is gone: the value is written anew in compact form, so the spacing
    // of the source does not survive.
    QTest::addRow("list") << QByteArray("[1, 2]") << false << "[1,2]"
                          << "[1,2]";
}

void TstLooseValues::wire_text_json() {
    QFETCH(QByteArray, json);
    QFETCH(bool, absent);
    QFETCH(QString, text);
    QFETCH(QString, text_of);
    const auto value = sv::json::parse(json.toStdString());
    QVERIFY(value);
    QCOMPARE(sv::values::qwire_text(*value), text);
    // wire_text_of takes a pointer so that a missing value can be told from a present one. The
    // pointer refers into value, which has to outlive the call.
    QCOMPARE(sv::values::wire_text_of(absent ? nullptr : &*value), text_of);
}

// Unlike wire_text_of, this keeps false as "false"; a missing value and a null give empty text.
void TstLooseValues::written_text_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("absent");
    QTest::addColumn<QString>("expected");
    // The source is 1 and not null, so the empty result can come only from the null pointer and
    // not from the parsed value.
    QTest::addRow("absent") << QByteArray("1") << true << "";
    QTest::addRow("null") << QByteArray("null") << false << "";
    QTest::addRow("true") << QByteArray("true") << false << "true";
    QTest::addRow("false") << QByteArray("false") << false << "false";
    QTest::addRow("integer") << QByteArray("9000") << false << "9000";
    // A float with no fraction loses its ".0", so 9000 and 9000.0 give the same text. qwire_text
    // differs: it writes 2.0 as "2.0".
    QTest::addRow("whole float") << QByteArray("9000.0") << false << "9000";
    QTest::addRow("fraction") << QByteArray("2.5") << false << "2.5";
    QTest::addRow("text") << QByteArray(R"(" a ")") << false << " a ";
}

void TstLooseValues::written_text() {
    QFETCH(QByteArray, json);
    QFETCH(bool, absent);
    QFETCH(QString, expected);
    const auto value = sv::json::parse(json.toStdString());
    QVERIFY(value);
    QCOMPARE(sv::values::written_text(absent ? nullptr : &*value), expected);
}

// A string at the top level is quoted and escaped by the same rules as repr, and null, true and
// floats use the spellings of text_form_json.
void TstLooseValues::printed_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("expected");
    QTest::addRow("text") << QByteArray(R"("x")") << "'x'";
    QTest::addRow("text with quote") << QByteArray(R"("it's")") << R"("it's")";
    // The parser turns the JSON escape into a real line feed, and the output escapes it again. The
    // expected raw string therefore holds a backslash and an n, not a line break.
    QTest::addRow("text with line feed") << QByteArray(R"("a\nb")") << R"('a\nb')";
    QTest::addRow("null") << QByteArray("null") << "None";
    QTest::addRow("true") << QByteArray("true") << "True";
    QTest::addRow("float") << QByteArray("2.0") << "2.0";
    // Strings inside a list keep JSON's double quotes, although a bare "x" is printed as 'x'. This
    // sets it apart from repr_value, which applies the repr quoting at depth too.
    QTest::addRow("list keeps JSON quotes") << QByteArray(R"(["a"])") << R"(["a"])";
}

void TstLooseValues::printed() {
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    const auto value = sv::json::parse(json.toStdString());
    QVERIFY(value);
    QCOMPARE(sv::utf8::qstr(sv::values::printed(*value)), expected);
}

// Supplies a main() that creates no application object, so a test added here must not rely on one,
// for instance for an event loop. The moc output has to be included below because the Q_OBJECT
// class is defined in a source file and not in a header.
QTEST_APPLESS_MAIN(TstLooseValues)
#include "tst_loose_values.moc"
