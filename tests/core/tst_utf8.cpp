#include "core/utf8.h"

#include <QTest>

#include <optional>
#include <string>

Q_DECLARE_METATYPE(std::optional<std::string>)

class TstUtf8 : public QObject {
    Q_OBJECT
private slots:
    void trim_data();
    void trim();
    void trim_broken_bytes_data();
    void trim_broken_bytes();
    void drop_invalid_data();
    void drop_invalid();
    void qstring_forms_data();
    void qstring_forms();
};

namespace {

QByteArray bytes(const std::string &text) {
    return QByteArray::fromStdString(text);
}

std::string_view view(const QByteArray &text) {
    return {text.constData(), static_cast<std::size_t>(text.size())};
}

} // namespace

void TstUtf8::trim_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::addRow("ascii blanks") << " \t\n\v\f\r x y \r\n"
                                  << "x y";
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

void TstUtf8::trim_broken_bytes_data() {
    // Bytes that are not well-formed UTF-8 are never white space, even where they would decode
    // to a space's code point if read carelessly.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::addRow("overlong space")
        << QByteArray("\xC0\xA0x\xC0\xA0") << QByteArray("\xC0\xA0x\xC0\xA0");
    QTest::addRow("overlong three-byte space")
        << QByteArray("\xE0\x80\xA0x") << QByteArray("\xE0\x80\xA0x");
    QTest::addRow("five-byte lead")
        << QByteArray("x\xF8\x80\x80\xA0") << QByteArray("x\xF8\x80\x80\xA0");
    QTest::addRow("stray continuation after a space")
        << QByteArray(" x \x80") << QByteArray("x \x80");
    QTest::addRow("broken bytes inside the spaces kept")
        << QByteArray("\xC2\xA0\xFFx\xE2\x80\xA8") << QByteArray("\xFFx");
}

void TstUtf8::trim_broken_bytes() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(bytes(sv::utf8::trim(view(input))), expected);
}

void TstUtf8::drop_invalid_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::addRow("ascii") << QByteArray("plain text") << QByteArray("plain text");
    QTest::addRow("every length kept") << QByteArray("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")
                                       << QByteArray("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    QTest::addRow("stray continuation") << QByteArray("a\x80\xBFz") << QByteArray("az");
    QTest::addRow("overlong") << QByteArray("a\xC0\xAF\xE0\x80\xAFz") << QByteArray("az");
    QTest::addRow("surrogate") << QByteArray("a\xED\xA0\x80z") << QByteArray("az");
    QTest::addRow("beyond U+10FFFF") << QByteArray("a\xF4\x90\x80\x80z") << QByteArray("az");
    QTest::addRow("truncated at the end") << QByteArray("a\xF0\x9F\x98") << QByteArray("a");
    QTest::addRow("byte that breaks a sequence starts afresh")
        << QByteArray("\xE2\x82\xC3\xA9") << QByteArray("\xC3\xA9");
    QTest::addRow("broken by ascii") << QByteArray("\xE2\x82z") << QByteArray("z");
}

void TstUtf8::drop_invalid() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(bytes(sv::utf8::drop_invalid(view(input))), expected);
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
    if (strict)
        QCOMPARE(sv::utf8::qstr(*strict), text);
}

QTEST_APPLESS_MAIN(TstUtf8)
#include "tst_utf8.moc"
