/*
 * Checks the text that sv::json::dump_compact and sv::json::write produce, mainly for strings that
 * are not valid UTF-8. Each row of the table is written three ways: with ASCII escapes, with
 * characters as UTF-8, and in strict mode, where broken input must throw WriteError. The two
 * replacing modes must agree on how many U+FFFD a broken sequence gives.
 */
#include "core/json_write.h"

#include <QTest>

#include <string>

using sv::json::Json;

class TstJsonWrite : public QObject {
    Q_OBJECT
private slots:
    void compact_wire_text();
    void broken_utf8_data();
    void broken_utf8();
};

void TstJsonWrite::compact_wire_text() {
    Json value = Json::object();
    value["type"] = "hello";
    value["name"] = "Caf\u00e9 \U0001F600";
    // Covers an integer, a double, null and a boolean; the expected text has no blanks between
    // elements.
    value["list"] = Json::array({1, 2.5, nullptr, true});
    QCOMPARE(
        QByteArray::fromStdString(sv::json::dump_compact(value)),
        QByteArray(R"({"type":"hello","name":"Caf\u00e9 \ud83d\ude00","list":[1,2.5,null,true]})"));
}

void TstJsonWrite::broken_utf8_data() {
    // Each byte that breaks a sequence is one U+FFFD; the byte that broke it starts afresh.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("ascii");     // ensure_ascii
    QTest::addColumn<QByteArray>("unescaped"); // characters as UTF-8
    const QByteArray r = "\xEF\xBF\xBD";
    QTest::addRow("stray continuation byte")
        << QByteArray("a\x80z") << QByteArray(R"("a\ufffdz")") << "\"a" + r + "z\"";
    // The first two of the three bytes of U+20AC give two replacements, not one for the whole
    // sequence.
    QTest::addRow("truncated at the end")
        << QByteArray("a\xE2\x82") << QByteArray(R"("a\ufffd\ufffd")") << "\"a" + r + r + "\"";
    // The second 0xE2 ends the first sequence and starts a valid one, so it must not be swallowed
    // with the broken byte.
    QTest::addRow("sequence cut by a valid one")
        << QByteArray("\xE2\xE2\x82\xAC") << QByteArray(R"("\ufffd\u20ac")")
        << "\"" + r + "\xE2\x82\xAC\"";
    QTest::addRow("overlong solidus")
        << QByteArray("\xC0\xAF") << QByteArray(R"("\ufffd\ufffd")") << "\"" + r + r + "\"";
    // These bytes would decode to U+D800, which UTF-8 does not allow.
    QTest::addRow("surrogate") << QByteArray("\xED\xA0\x80")
                               << QByteArray(R"("\ufffd\ufffd\ufffd")") << "\"" + r + r + r + "\"";
    // Would decode to U+110000, one past the last code point.
    QTest::addRow("beyond U+10FFFF")
        << QByteArray("\xF4\x90\x80\x80") << QByteArray(R"("\ufffd\ufffd\ufffd\ufffd")")
        << "\"" + r + r + r + r + "\"";
    QTest::addRow("U+10FFFF itself")
        << QByteArray("\xF4\x8F\xBF\xBF") << QByteArray(R"("\udbff\udfff")")
        << QByteArray("\"\xF4\x8F\xBF\xBF\"");
}

void TstJsonWrite::broken_utf8() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, ascii);
    QFETCH(QByteArray, unescaped);
    const Json value(text.toStdString());
    QCOMPARE(QByteArray::fromStdString(sv::json::write(value)), ascii);
    sv::json::WriteOptions as_utf8;
    as_utf8.ensure_ascii = false;
    QCOMPARE(QByteArray::fromStdString(sv::json::write(value, as_utf8)), unescaped);
    sv::json::WriteOptions strict;
    strict.strict_utf8 = true;
    // Whether strict mode must throw is read from the ascii column: an escaped U+FFFD there marks
    // a replacement. A row whose input holds a genuine U+FFFD would break this rule.
    if (ascii.contains("\\ufffd"))
        QVERIFY_THROWS_EXCEPTION(sv::json::WriteError, sv::json::write(value, strict));
    else
        QCOMPARE(QByteArray::fromStdString(sv::json::write(value, strict)), ascii);
}

QTEST_APPLESS_MAIN(TstJsonWrite)
#include "tst_json_write.moc"
