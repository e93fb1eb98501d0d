/*
 * Feeds JSON texts to sv::json::parse and checks what is accepted, what the error says and what
 * the resulting value holds. Table rows give the text and the verdict; the test functions parse it
 * and look at the value through sv::values, by a QVariant round trip or by its printed form. Two
 * further tests build wide objects in code to check duplicate names, member order and parsing
 * time.
 */
#include "core/json_read.h"
#include "core/loose_values.h"

#include <QTest>

#include <string>

using sv::json::Json;

class TstJsonRead : public QObject {
    Q_OBJECT
private slots:
    void reader_data();
    void reader();
    void non_finite_words_data();
    void non_finite_words();
    void duplicate_names_in_wide_objects();
    void wide_object_parses_in_linear_time();
};

namespace {

// Puts depth copies of open before inner and as many of close after it: nested(2) is "[[0]]", and
// with {"k": and } a depth of 1 gives {"k":0}. The inner 0 is no level of its own, so depth is the
// nesting that the parser meets.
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

void TstJsonRead::reader_data() {
    using sv::json::kMaxJsonDepth;
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("reason");
    // The reason is a part of the expected error message, not the whole. Accepted rows leave it
    // out. The name goes through "%s" because addRow() takes a printf format.
    const auto row = [](const char *name, const std::string &text, bool accepted,
                        const char *reason = "") {
        QTest::addRow("%s", name) << QByteArray::fromStdString(text) << accepted << reason;
    };
    row("arrays at the limit", nested(kMaxJsonDepth), true);
    row("arrays just past the limit", nested(kMaxJsonDepth + 1), false, "nesting deeper");
    row("objects at the limit", nested(kMaxJsonDepth, R"({"k":)", "}"), true);
    row("objects just past the limit", nested(kMaxJsonDepth + 1, R"({"k":)", "}"), false,
        "nesting deeper");
    // The object around the arrays is a level too, so this text is 50 001 deep.
    row("50 000 levels", R"({"type":"server_state","zones":)" + nested(50000) + "}", false,
        "nesting deeper");
    // The text is both too deep and unfinished; the depth has to be what is reported.
    row("unclosed 100 000 levels", std::string(100000, '['), false, "nesting deeper");
    // The escaped quote does not end the string, so the brace after it is still text and opens no
    // level.
    row("brackets inside strings do not count", "[\"" + std::string(5000, '[') + "\\\"{\"]", true);
    row("byte-order mark", "\xEF\xBB\xBF{}", false, "byte-order mark");
    row("lower-case nan", "[nan]", false, "parse error");
    row("signed +Infinity", "[+Infinity]", false, "parse error");
    row("-NaN", "[-NaN]", false, "parse error");
    row("word run on", "[Infinityx]", false, "parse error");
    row("word as a name", "{NaN:1}", false, "parse error");
    row("comment", "[1 /* c */]", false, "parse error");
    row("truncated", R"({"a":[1,2)", false, "parse error");
    row("not JSON", "{not json", false, "parse error");
    // 0xC3 starts a two-byte sequence, but 0x28 is not a continuation byte.
    row("invalid UTF-8 in a string", "[\"\xC3\x28\"]", false, "parse error");
    row("trailing data", "{} {}", false, "parse error");
}

void TstJsonRead::reader() {
    QFETCH(QByteArray, text);
    QFETCH(bool, accepted);
    QFETCH(QString, reason);
    std::string error;
    // The view gets its length from the byte array, so parsing does not depend on a terminating
    // NUL.
    const auto value = sv::json::parse(std::string_view(text.constData(), text.size()), &error);
    QCOMPARE(value.has_value(), accepted);
    // The round trip is compared with ==, which works as long as no accepted row holds NaN, since
    // NaN is not equal to itself. Texts with NaN belong in non_finite_words_data().
    if (accepted) {
        QVERIFY(error.empty());
        // Walks over an accepted value stay within the stack.
        QVERIFY(sv::values::from_qvariant(sv::values::to_qvariant(*value)) == *value);
        QVERIFY(!sv::values::repr_value(*value).empty());
    } else {
        QVERIFY2(QString::fromStdString(error).contains(reason), error.c_str());
    }
}

void TstJsonRead::non_finite_words_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected"); // the value's printed form
    QTest::addRow("NaN") << QByteArray("NaN") << "nan";
    QTest::addRow("in an array, with numbers around")
        << QByteArray("[1,NaN,2.5,Infinity,-Infinity,-3]") << "[1, nan, 2.5, inf, -inf, -3]";
    QTest::addRow("member values")
        << QByteArray(R"({"zones":[{"v":NaN}],"x":-Infinity, "y" : Infinity })")
        << "{'zones': [{'v': nan}], 'x': -inf, 'y': inf}";
    QTest::addRow("words inside strings stay text")
        << QByteArray(R"(["NaN","a \"NaN\" b",NaN])") << R"(['NaN', 'a "NaN" b', nan])";
    QTest::addRow("line breaks and tabs around")
        << QByteArray("[\n\tNaN\r\n,\tInfinity]") << "[nan, inf]";
}

void TstJsonRead::non_finite_words() {
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    std::string error;
    const auto value = sv::json::parse(std::string_view(text.constData(), text.size()), &error);
    QVERIFY2(value.has_value(), error.c_str());
    // The printed form is compared because a value with NaN in it would not equal an expected Json
    // value.
    QCOMPARE(QString::fromStdString(sv::values::repr_value(*value)), expected);
}

void TstJsonRead::duplicate_names_in_wide_objects() {
    // Past a few members names are found through an index: the rule must not change there.
    std::string text = "{";
    for (int i = 0; i < 40; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats k3, k39 and k0 and adds one new name. The nested object repeats "a" as well, so the
    // rule is also checked in a small object.
    text += R"("k3":"late","k39":null,"new":1,"k0":{"a":1,"a":2}})";
    const auto value = sv::json::parse(text);
    QVERIFY(value);
    // 40 names from the loop and "new"; a repeated name adds no member.
    QCOMPARE(value->size(), std::size_t(41));
    auto it = value->begin();
    QCOMPARE(it.key(), std::string("k0"));
    // The last value wins, on both levels.
    QCOMPARE(it.value().dump(), std::string(R"({"a":2})"));
    QVERIFY(value->at("k3") == Json("late"));
    // A repeated name keeps the place of its first appearance: k3 is still fourth although its
    // value came later.
    QCOMPARE(std::next(value->begin(), 3).key(), std::string("k3"));
    QVERIFY(value->at("k39").is_null());
    // "new" stays last even though k0 was repeated after it.
    QCOMPARE((--value->end()).key(), std::string("new"));
}

void TstJsonRead::wide_object_parses_in_linear_time() {
    // 300 000 members: a reader that searched the members for every name would take minutes.
    constexpr int kMembers = 300000;
    std::string text = "{";
    for (int i = 0; i < kMembers; ++i)
        text += "\"t" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Overwrites the comma left by the last round of the loop, which would make the text invalid.
    text.back() = '}';
    const auto value = sv::json::parse(text);
    QVERIFY(value);
    QCOMPARE(value->size(), std::size_t(kMembers));
    // The last name in the text must also be the last member: a wide object keeps its order.
    QCOMPARE((--value->end()).key(), "t" + std::to_string(kMembers - 1));
}

QTEST_APPLESS_MAIN(TstJsonRead)
#include "tst_json_read.moc"
