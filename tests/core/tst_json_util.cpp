/*
 * Pins down the sv::json helpers: trimming, printed forms, truth values, conversion to integers
 * and doubles, compact writing, QVariant conversion and the parser. Most tests come as a pair,
 * where the function ending in _data fills a table and its partner runs once for each row. The
 * conversion tests expect an empty optional for a value that cannot be converted. Printed forms
 * such as None, True and 1e-05 follow Python's spelling, so a change there is a change of format.
 * No test leaves state behind for another.
 */
#include "core/json_util.h"

#include <QTest>

#include <cmath>
#include <limits>

using sv::json::Json;

// Qt Test stores row values by meta-type, so types used in addColumn() and QFETCH() have to be
// known to that system.
Q_DECLARE_METATYPE(Json)
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<double>)

class TstJsonUtil : public QObject {
    Q_OBJECT
private slots:
    void trim_data();
    void trim();
    void text_form_data();
    void text_form();
    void truth_data();
    void truth();
    void to_int_data();
    void to_int();
    void to_int_saturating_data();
    void to_int_saturating();
    void to_number_data();
    void to_number();
    void compact_wire_text();
    void repr_data();
    void repr();
    void qvariant_round_trip();
    void reader_data();
    void reader();
    void non_finite_words_data();
    void non_finite_words();
    void duplicate_names_in_wide_objects();
    void wide_object_parses_in_linear_time();
};

void TstJsonUtil::trim_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::addRow("ascii blanks") << " \t\n\v\f\r x y \r\n"
                                  << "x y";
    // The literal is split because a hex escape takes as many hex digits as follow: "\x1fa" would
    // be one escape and not a separator and the letter a.
    QTest::addRow("file separators") << QString::fromUtf8("\x1c\x1f"
                                                          "a\x1d")
                                     << "a";
    QTest::addRow("nbsp and nel") << QString::fromUtf8("\u00a0\u0085a\u2028\u3000") << "a";
    // Only the ends are trimmed; the same no-break space stays when it stands between letters.
    QTest::addRow("inner kept") << QString::fromUtf8("a\u00a0b") << QString::fromUtf8("a\u00a0b");
    QTest::addRow("only space") << QString::fromUtf8(" \u2003 ") << "";
    QTest::addRow("non-space unicode")
        << QString::fromUtf8("\u00e9") << QString::fromUtf8("\u00e9");
}

void TstJsonUtil::trim() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(sv::json::trim(input), expected);
    // The second overload works on UTF-8 and must agree with the first. The temporary string lives
    // until the end of the full expression, so the view into it stays valid during the call.
    QCOMPARE(QString::fromStdString(sv::json::trim(std::string_view(input.toStdString()))),
             expected);
}

void TstJsonUtil::text_form_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<QString>("expected");
    QTest::addRow("text") << Json("abc") << "abc";
    QTest::addRow("null") << Json(nullptr) << "None";
    QTest::addRow("true") << Json(true) << "True";
    QTest::addRow("false") << Json(false) << "False";
    QTest::addRow("negative int") << Json(-42) << "-42";
    // A whole double keeps its ".0", which tells it apart from an integer in the printed form.
    QTest::addRow("float whole") << Json(2.0) << "2.0";
    QTest::addRow("float half") << Json(0.5) << "0.5";
    // The sign of zero is kept, although -0.0 == 0.0, so the text cannot be chosen by a comparison
    // with zero.
    QTest::addRow("negative zero") << Json(-0.0) << "-0.0";
    // This row and the next three fix where the exponent form starts: 1e-05 and 1e+16 use it,
    // 0.0001 and 1234567890123456.0 do not. The exponent has a sign and at least two digits.
    QTest::addRow("small") << Json(1e-05) << "1e-05";
    QTest::addRow("just above small") << Json(0.0001) << "0.0001";
    QTest::addRow("large") << Json(1e16) << "1e+16";
    QTest::addRow("below large") << Json(1234567890123456.0) << "1234567890123456.0";
    // The fewest digits that read back as the same double. The sum is not the double nearest to
    // 0.3, so it needs 17 digits.
    QTest::addRow("shortest") << Json(0.1 + 0.2) << "0.30000000000000004";
    QTest::addRow("mantissa exp") << Json(-1.5e-7) << "-1.5e-07";
    QTest::addRow("nan") << Json(std::nan("")) << "nan";
    QTest::addRow("inf") << Json(-std::numeric_limits<double>::infinity()) << "-inf";
}

void TstJsonUtil::text_form() {
    QFETCH(Json, value);
    QFETCH(QString, expected);
    QCOMPARE(sv::json::qtext_form(value), expected);
}

// Null, false-like numbers and empty texts or containers are false. The content of a text or an
// array is not looked at.
void TstJsonUtil::truth_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<bool>("expected");
    QTest::addRow("null") << Json(nullptr) << false;
    QTest::addRow("zero") << Json(0) << false;
    QTest::addRow("zero float") << Json(0.0) << false;
    QTest::addRow("empty text") << Json("") << false;
    QTest::addRow("empty array") << Json::array() << false;
    QTest::addRow("empty object") << Json::object() << false;
    // A text is true when it has at least one character, whatever it spells; a single blank is
    // enough, so there is no trimming here.
    QTest::addRow("text false") << Json("false") << true;
    QTest::addRow("text zero") << Json("0") << true;
    QTest::addRow("text blank") << Json(" ") << true;
    // NaN is not equal to zero, and so it is true.
    QTest::addRow("nan") << Json(std::nan("")) << true;
    // The array counts as true because it has an element, even though that element alone would be
    // false.
    QTest::addRow("array") << Json::array({0}) << true;
}

void TstJsonUtil::truth() {
    QFETCH(Json, value);
    QFETCH(bool, expected);
    QCOMPARE(sv::json::truth(value), expected);
}

void TstJsonUtil::to_int_data() {
    // An empty optional means that the conversion failed, which keeps failure apart from a valid
    // 0.
    QTest::addColumn<Json>("value");
    QTest::addColumn<std::optional<qint64>>("expected");
    using O = std::optional<qint64>;
    QTest::addRow("int") << Json(7) << O(7);
    QTest::addRow("bool") << Json(true) << O(1);
    // Rounds toward zero: -2.9 gives -2, where rounding down would give -3.
    QTest::addRow("float truncates") << Json(-2.9) << O(-2);
    QTest::addRow("nan fails") << Json(std::nan("")) << O();
    QTest::addRow("inf fails") << Json(std::numeric_limits<double>::infinity()) << O();
    // 1e19 lies above the largest qint64, about 9.22e18. Casting such a double to qint64 would be
    // undefined behaviour, so the range has to be checked first.
    QTest::addRow("huge float fails") << Json(1e19) << O();
    // Blanks around the number and a leading plus are accepted.
    QTest::addRow("text trimmed") << Json("  +12 \n") << O(12);
    QTest::addRow("text negative") << Json("-5") << O(-5);
    // The smallest value has no positive counterpart in qint64, so reading the digits first and
    // negating afterwards would overflow.
    QTest::addRow("text min") << Json("-9223372036854775808")
                              << O(std::numeric_limits<qint64>::min());
    // One more than the largest qint64.
    QTest::addRow("text beyond fails") << Json("9223372036854775808") << O();
    // Text must be a whole number. It is not read as a double and truncated, unlike a value that
    // is a double already.
    QTest::addRow("text float fails") << Json("1.5") << O();
    QTest::addRow("text empty fails") << Json(" ") << O();
    QTest::addRow("text sign only fails") << Json("-") << O();
    // The value is held as unsigned 64-bit. Taken as signed without a check, it would turn into
    // -1.
    QTest::addRow("unsigned beyond fails") << Json(18446744073709551615ULL) << O();
    QTest::addRow("null fails") << Json(nullptr) << O();
    QTest::addRow("array fails") << Json::array() << O();
}

void TstJsonUtil::to_int() {
    QFETCH(Json, value);
    QFETCH(std::optional<qint64>, expected);
    QCOMPARE(sv::json::to_int(value), expected);
}

// Same input kinds as to_int(), but a finite number out of range gives the nearest end of qint64
// and not a failure. Values that are no number still fail.
void TstJsonUtil::to_int_saturating_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<std::optional<qint64>>("expected");
    using O = std::optional<qint64>;
    const qint64 max = std::numeric_limits<qint64>::max();
    const qint64 min = std::numeric_limits<qint64>::min();
    QTest::addRow("int") << Json(-7) << O(-7);
    QTest::addRow("float truncates") << Json(2.9) << O(2);
    // This is 2^63 - 1024, the largest double below 2^63, so it must convert exactly and not be
    // clamped.
    QTest::addRow("just below 2^63") << Json(9223372036854774784.0) << O(9223372036854774784);
    // The largest qint64 is 2^63 - 1, which a double cannot hold; converted to double it becomes
    // 2^63. A range check must therefore treat 2^63 itself as too large.
    QTest::addRow("2^63") << Json(9223372036854775808.0) << O(max);
    QTest::addRow("huge float") << Json(1e300) << O(max);
    QTest::addRow("huge negative float") << Json(-1e300) << O(min);
    QTest::addRow("unsigned beyond") << Json(18446744073709551615ULL) << O(max);
    QTest::addRow("text max") << Json("9223372036854775807") << O(max);
    QTest::addRow("text beyond") << Json("9223372036854775808") << O(max);
    QTest::addRow("text min") << Json("-9223372036854775808") << O(min);
    // One below the smallest qint64; the sign decides which end is used.
    QTest::addRow("text beyond, negative") << Json(" -9223372036854775809 ") << O(min);
    // 400 digits are beyond the range of a double too, so clamping has to work from the text and
    // its sign.
    QTest::addRow("text far beyond") << Json(std::string(400, '9')) << O(max);
    QTest::addRow("nan fails") << Json(std::nan("")) << O();
    // Infinity is refused and not clamped, although the finite 1e300 is.
    QTest::addRow("inf fails") << Json(-std::numeric_limits<double>::infinity()) << O();
    QTest::addRow("text float fails") << Json("1.5") << O();
    QTest::addRow("text sign only fails") << Json("+") << O();
    QTest::addRow("null fails") << Json(nullptr) << O();
    QTest::addRow("object fails") << Json::object() << O();
}

void TstJsonUtil::to_int_saturating() {
    QFETCH(Json, value);
    QFETCH(std::optional<qint64>, expected);
    QCOMPARE(sv::json::to_int_saturating(value), expected);
}

void TstJsonUtil::to_number_data() {
    // The expected values are exactly representable as doubles, which lets the test compare them
    // without a tolerance.
    QTest::addColumn<Json>("value");
    QTest::addColumn<std::optional<double>>("expected");
    using O = std::optional<double>;
    QTest::addRow("int") << Json(3) << O(3.0);
    QTest::addRow("bool") << Json(false) << O(0.0);
    QTest::addRow("float") << Json(0.25) << O(0.25);
    // Digits may be missing on one side of the point, which JSON's own number syntax does not
    // allow.
    QTest::addRow("text trailing dot") << Json("5.") << O(5.0);
    QTest::addRow("text leading dot") << Json(" .5 ") << O(0.5);
    QTest::addRow("text exponent") << Json("-1.5E+2") << O(-150.0);
    QTest::addRow("text plus") << Json("+2") << O(2.0);
    // The word is accepted in text and gives a real infinity, whereas to_int() has no result for
    // one.
    QTest::addRow("text infinity")
        << Json("-Infinity") << O(-std::numeric_limits<double>::infinity());
    QTest::addRow("text hex fails") << Json("0x10") << O();
    // Guards against skipping the plus and handing "-1" to a parser that would accept it.
    QTest::addRow("text double sign fails") << Json("+-1") << O();
    QTest::addRow("text word fails") << Json("abc") << O();
    // Some C library readers accept this form of NaN; here only the plain word counts.
    QTest::addRow("text nan payload fails") << Json("nan(1)") << O();
    QTest::addRow("null fails") << Json(nullptr) << O();
    QTest::addRow("object fails") << Json::object() << O();
}

void TstJsonUtil::to_number() {
    QFETCH(Json, value);
    QFETCH(std::optional<double>, expected);
    QCOMPARE(sv::json::to_number(value), expected);
    // NaN is checked outside the table because two optionals holding NaN do not compare equal. The
    // blanks and the mixed case show that the text is trimmed and that case does not matter.
    const auto nan = sv::json::to_number(Json(" NaN "));
    QVERIFY(nan && std::isnan(*nan));
}

void TstJsonUtil::compact_wire_text() {
    // Members must come out in the order in which they are added here, not sorted by name.
    Json value = Json::object();
    value["type"] = "hello";
    value["name"] = "Caf\u00e9 \U0001F600";
    value["list"] = Json::array({1, 2.5, nullptr, true});
    QCOMPARE(
        QByteArray::fromStdString(sv::json::dump_compact(value)),
        QByteArray(R"({"type":"hello","name":"Caf\u00e9 \ud83d\ude00","list":[1,2.5,null,true]})"));
}

// Single quotes are the default. Double quotes are used when the text has a single quote but no
// double one; with both, single quotes stay and the inner single quote is escaped.
void TstJsonUtil::repr_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::addRow("plain") << "abc"
                           << "'abc'";
    QTest::addRow("single quote") << "it's"
                                  << "\"it's\"";
    QTest::addRow("both quotes") << "it's \"x\""
                                 << "'it\\'s \"x\"'";
    // The input is a, line feed, b, backslash and byte 1. The line feed and the backslash have
    // short escapes, byte 1 is written as \x01.
    QTest::addRow("controls") << "a\nb\\\x01"
                              << "'a\\nb\\\\\\x01'";
}

void TstJsonUtil::repr() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(sv::json::repr(input.toStdString())), expected);
    // A fixed value, independent of the row: strings inside containers follow the same quoting
    // rule, and 2.0 stays a double through parsing and printing.
    const auto nested = sv::json::parse(R"([1, "it's", null, {"k": true, "f": 2.0}])");
    QCOMPARE(QString::fromStdString(sv::json::repr_value(*nested)),
             QString(R"([1, "it's", None, {'k': True, 'f': 2.0}])"));
}

void TstJsonUtil::qvariant_round_trip() {
    const auto parsed = sv::json::parse(R"({"a":[1,"x",null,{"b":false}],"c":2.5})");
    QVERIFY(parsed);
    // An object becomes a QVariantMap, which sorts by key. The names here are in that order
    // already, so the way back cannot change the order of members.
    const QVariant variant = sv::json::to_qvariant(*parsed);
    QCOMPARE(variant.toMap().value("c").toDouble(), 2.5);
    QCOMPARE(variant.toMap().value("a").toList().at(1).toString(), QString("x"));
    QVERIFY(sv::json::from_qvariant(variant) == *parsed);
    // The error argument may be left out; failure then shows only as an empty result.
    QVERIFY(!sv::json::parse("{not json"));
}

namespace {

// Builds a text of known depth: nested(3) is "[[[0]]]". With inner left at its default the result
// is complete JSON, so the rows at the limit differ from those past it in depth alone.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "0") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

} // namespace

void TstJsonUtil::reader_data() {
    using sv::json::MAX_JSON_DEPTH;
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("reason");
    // Converts from std::string with its length, and keeps the reason as a fragment to be found in
    // the error message.
    const auto row = [](const char *name, const std::string &text, bool accepted,
                        const char *reason = "") {
        QTest::addRow("%s", name) << QByteArray::fromStdString(text) << accepted << reason;
    };
    // The limit itself is accepted and one level more is refused, for arrays and for objects; the
    // pairs would show a count that is off by one.
    row("arrays at the limit", nested(MAX_JSON_DEPTH), true);
    row("arrays just past the limit", nested(MAX_JSON_DEPTH + 1), false, "nesting deeper");
    row("objects at the limit", nested(MAX_JSON_DEPTH, R"({"k":)", "}"), true);
    row("objects just past the limit", nested(MAX_JSON_DEPTH + 1, R"({"k":)", "}"), false,
        "nesting deeper");
    row("50 000 levels", R"({"type":"server_state","zones":)" + nested(50000) + "}", false,
        "nesting deeper");
    // No bracket is ever closed, yet the message must name the depth and not the missing end.
    row("unclosed 100 000 levels", std::string(100000, '['), false, "nesting deeper");
    row("brackets inside strings do not count", "[\"" + std::string(5000, '[') + "\\\"{\"]", true);
    // The text after the mark is valid, so the mark alone causes the refusal, and it has a message
    // of its own.
    row("byte-order mark", "\xEF\xBB\xBF{}", false, "byte-order mark");
    // The rows from here to the unquoted name bound the extension for non-finite words: exact
    // case, no plus sign, no minus before NaN, nothing attached, and values only.
    row("lower-case nan", "[nan]", false, "parse error");
    row("signed +Infinity", "[+Infinity]", false, "parse error");
    row("-NaN", "[-NaN]", false, "parse error");
    row("word run on", "[Infinityx]", false, "parse error");
    row("word as a name", "{NaN:1}", false, "parse error");
    row("comment", "[1 /* c */]", false, "parse error");
    row("truncated", R"({"a":[1,2)", false, "parse error");
    // The byte after 0xC3 does not continue the sequence it starts, and the parser refuses the
    // text rather than replacing the byte.
    row("invalid UTF-8 in a string", "[\"\xC3\x28\"]", false, "parse error");
    // A complete value followed by anything but blanks is an error, not a value with the rest
    // ignored.
    row("trailing data", "{} {}", false, "parse error");
}

void TstJsonUtil::reader() {
    QFETCH(QByteArray, text);
    QFETCH(bool, accepted);
    QFETCH(QString, reason);
    std::string error;
    const auto value = sv::json::parse(std::string_view(text.constData(), text.size()), &error);
    // QCOMPARE returns from the function when it fails, so the code below dereferences value only
    // when there is one.
    QCOMPARE(value.has_value(), accepted);
    if (accepted) {
        QVERIFY(error.empty());
        // Walks over an accepted value stay within the stack.
        QVERIFY(sv::json::from_qvariant(sv::json::to_qvariant(*value)) == *value);
        QVERIFY(!sv::json::repr_value(*value).empty());
    } else {
        // The full message is printed on failure, which shows what was reported in place of the
        // expected reason.
        QVERIFY2(QString::fromStdString(error).contains(reason), error.c_str());
    }
}

void TstJsonUtil::non_finite_words_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected"); // the value's printed form
    QTest::addRow("NaN") << QByteArray("NaN") << "nan";
    QTest::addRow("in an array, with numbers around")
        << QByteArray("[1,NaN,2.5,Infinity,-Infinity,-3]") << "[1, nan, 2.5, inf, -inf, -3]";
    // The words are accepted with and without blanks around them, in nested arrays and objects.
    QTest::addRow("member values")
        << QByteArray(R"({"zones":[{"v":NaN}],"x":-Infinity, "y" : Infinity })")
        << "{'zones': [{'v': nan}], 'x': -inf, 'y': inf}";
    // Quoted words and words after an escaped quote stay text, while the bare one at the end
    // becomes a number.
    QTest::addRow("words inside strings stay text")
        << QByteArray(R"(["NaN","a \"NaN\" b",NaN])") << R"(['NaN', 'a "NaN" b', nan])";
    QTest::addRow("line breaks and tabs around")
        << QByteArray("[\n\tNaN\r\n,\tInfinity]") << "[nan, inf]";
}

void TstJsonUtil::non_finite_words() {
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    std::string error;
    const auto value = sv::json::parse(std::string_view(text.constData(), text.size()), &error);
    // On failure the parser's own message is shown, and the value is not touched.
    QVERIFY2(value.has_value(), error.c_str());
    QCOMPARE(QString::fromStdString(sv::json::repr_value(*value)), expected);
}

void TstJsonUtil::duplicate_names_in_wide_objects() {
    // Past a few members names are found through an index: the rule must not change there.
    std::string text = "{";
    // Gives k0 to k39 with their own numbers as values, so a value that differs later must come
    // from a repeated name.
    for (int i = 0; i < 40; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("k3":"late","k39":null,"new":1,"k0":{"a":1,"a":2}})";
    const auto value = sv::json::parse(text);
    QVERIFY(value);
    // 40 + 1: of the names in the tail only "new" was not there before.
    QCOMPARE(value->size(), std::size_t(41));
    auto it = value->begin();
    QCOMPARE(it.key(), std::string("k0"));
    QCOMPARE(it.value().dump(), std::string(R"({"a":2})"));
    // The later value replaces the earlier 3, while the next check finds the name still at its
    // first position.
    QVERIFY(value->at("k3") == Json("late"));
    QCOMPARE(std::next(value->begin(), 3).key(), std::string("k3"));
    // A null that comes later also replaces the number; it does not remove the member.
    QVERIFY(value->at("k39").is_null());
    QCOMPARE((--value->end()).key(), std::string("new"));
}

void TstJsonUtil::wide_object_parses_in_linear_time() {
    // 300 000 members: a reader that searched the members for every name would take minutes.
    constexpr int kMembers = 300000;
    std::string text = "{";
    for (int i = 0; i < kMembers; ++i)
        text += "\"t" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The last character is a comma at this point, and turning it into the closing brace makes the
    // text valid.
    text.back() = '}';
    const auto value = sv::json::parse(text);
    QVERIFY(value);
    // The names are all different, so the member count shows that none was lost or merged.
    QCOMPARE(value->size(), std::size_t(kMembers));
    QCOMPARE((--value->end()).key(), "t" + std::to_string(kMembers - 1));
}

QTEST_APPLESS_MAIN(TstJsonUtil)
#include "tst_json_util.moc"
