/*
 * Checks how sv::utf8 trims text, drops malformed bytes and converts between QString and UTF-8.
 * Each test slot has a _data partner that fills a table; Qt Test runs the slot once per row and
 * QFETCH reads the columns by name, so a column's name and type must agree in both. The byte-level
 * results go back through bytes(), so a mismatch is found in raw bytes rather than in decoded
 * text.
 */
#include "core/utf8.h"

#include <QTest>

#include <optional>
#include <string>

// addColumn and QFETCH carry values through Qt's meta-type system, which has to know the optional
// used by the strict column.
Q_DECLARE_METATYPE(std::optional<std::string>)

class TstUtf8 : public QObject {
    Q_OBJECT
private slots:
    void trim_data();
    void trim();
    void broken_bytes_data();
    void broken_bytes();
    void qstring_forms_data();
    void qstring_forms();
};

namespace {

QByteArray bytes(const std::string &text) {
    return QByteArray::fromStdString(text);
}

// The view borrows the array's buffer, so the array must outlive it.
std::string_view view(const QByteArray &text) {
    return {text.constData(), static_cast<std::size_t>(text.size())};
}

} // namespace

void TstUtf8::trim_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::addRow("ascii blanks") << " \t\n\v\f\r x y \r\n"
                                  << "x y";
    // The literal is split because a hex escape takes in as many hex digits as follow: joined,
    // \x1fa would be one escape.
    QTest::addRow("file separators") << QString::fromUtf8("\x1c\x1f"
                                                          "a\x1d")
                                     << "a";
    QTest::addRow("nbsp and nel") << QString::fromUtf8("\u00a0\u0085a\u2028\u3000") << "a";
    QTest::addRow("inner kept") << QString::fromUtf8("a\u00a0b") << QString::fromUtf8("a\u00a0b");
    QTest::addRow("only space") << QString::fromUtf8(" \u2003 ") << "";
    QTest::addRow("non-space unicode")
        << QString::fromUtf8("\u00e9") << QString::fromUtf8("\u00e9");
    QTest::addRow("zero-width space and BOM are not space")
        << QString::fromUtf8("\u200bx\ufeff") << QString::fromUtf8("\u200bx\ufeff");
}

void TstUtf8::trim() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(sv::utf8::trim(input), expected);
    QCOMPARE(QString::fromStdString(sv::utf8::trim(std::string_view(input.toStdString()))),
             expected);
}

void TstUtf8::broken_bytes_data() {
    // What trimming keeps and what drop_invalid keeps of bytes that are not all well-formed UTF-8.
    // Broken bytes are never white space, even where a careless decoder would read a space's
    // code point in them.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("trimmed");
    QTest::addColumn<QByteArray>("valid");
    const auto row = [](const char *name, const QByteArray &input, const QByteArray &trimmed,
                        const QByteArray &valid) {
        QTest::addRow("%s", name) << input << trimmed << valid;
    };
    const QByteArray all_lengths = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    row("ascii", "plain text", "plain text", "plain text");
    row("every length", all_lengths, all_lengths, all_lengths);
    // Bits taken without a check of the form: C0 gives 0 and A0 gives 0x20, which would be a
    // space.
    row("overlong space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "x");
    row("overlong three-byte space", "\xE0\x80\xA0x", "\xE0\x80\xA0x", "x");
    row("five-byte lead", "x\xF8\x80\x80\xA0", "x\xF8\x80\x80\xA0", "x");
    row("stray continuation after a space", " x \x80", "x \x80", " x ");
    // FF ends the leading trim after U+00A0, and x ends the trailing one once U+2028 is gone;
    // drop_invalid leaves both spaces alone.
    row("broken byte inside the spaces", "\xC2\xA0\xFFx\xE2\x80\xA8", "\xFFx",
        "\xC2\xA0x\xE2\x80\xA8");
    row("stray continuations", "a\x80\xBFz", "a\x80\xBFz", "az");
    row("overlong forms", "a\xC0\xAF\xE0\x80\xAFz", "a\xC0\xAF\xE0\x80\xAFz", "az");
    row("surrogate", "a\xED\xA0\x80z", "a\xED\xA0\x80z", "az");
    // F4 90 80 80 would decode to 4 * 0x40000 + 0x10 * 0x1000 = 0x110000, one past the last code
    // point.
    row("beyond U+10FFFF", "a\xF4\x90\x80\x80z", "a\xF4\x90\x80\x80z", "az");
    row("truncated at the end", "a\xF0\x9F\x98", "a\xF0\x9F\x98", "a");
    // E2 82 waits for a third byte. C3 is no continuation, so it must be looked at again as a
    // lead, or the valid C3 A9 would be lost with the broken start.
    row("byte that breaks a sequence starts afresh", "\xE2\x82\xC3\xA9", "\xE2\x82\xC3\xA9",
        "\xC3\xA9");
    row("broken by ascii", "\xE2\x82z", "\xE2\x82z", "z");
}

void TstUtf8::broken_bytes() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, trimmed);
    QFETCH(QByteArray, valid);
    QCOMPARE(bytes(sv::utf8::trim(view(input))), trimmed);
    QCOMPARE(bytes(sv::utf8::drop_invalid(view(input))), valid);
}

void TstUtf8::qstring_forms_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("lenient");
    QTest::addColumn<std::optional<std::string>>("strict");
    QTest::addRow("ascii") << QStringLiteral("abc") << QByteArray("abc")
                           << std::optional<std::string>("abc");
    QTest::addRow("beyond the BMP")
        << QString::fromUtf8("\u00e9\U0001F600") << QByteArray("\xC3\xA9\xF0\x9F\x98\x80")
        << std::optional<std::string>("\xC3\xA9\xF0\x9F\x98\x80");
    QTest::addRow("lone surrogate")
        << QString::fromUtf16(u"a\xD800z", 3) << QByteArray("a?z") << std::optional<std::string>();
}

void TstUtf8::qstring_forms() {
    QFETCH(QString, text);
    QFETCH(QByteArray, lenient);
    QFETCH(std::optional<std::string>, strict);
    QCOMPARE(bytes(sv::utf8::encode(text)), lenient);
    QCOMPARE(sv::utf8::encode_strict(text), strict);
    // A null strict result has no bytes to convert back; the other rows must survive the round
    // trip.
    if (strict)
        QCOMPARE(sv::utf8::qstr(*strict), text);
}

QTEST_APPLESS_MAIN(TstUtf8)
#include "tst_utf8.moc"
