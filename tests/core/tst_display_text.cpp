/*
 * Runs sv::display_text over a table of inputs, limits and exact results, then over one very large
 * text. Qt Test calls shown_form() once for each row that shown_form_data() adds, matching the two
 * by name. Limits and sizes are counted in UTF-16 units, as QString counts them, so the numbers in
 * the rows rest on the unit counts of the shared sample strings. The rows expect cleaning first
 * and cutting second, with the ellipsis counted inside the limit. The tests share only constants,
 * so their order does not matter.
 */
#include "core/display_text.h"

#include <QTest>

// What the operator sees of a peer's text: one bounded line without format characters.
class TstDisplayText : public QObject {
    Q_OBJECT
private slots:
    void shown_form_data();
    void shown_form();
    void huge_text_is_cut();
};

namespace {

QString repeated(const QString &unit, qsizetype count) {
    return unit.repeated(count);
}

// One UTF-16 unit, so a text that is cut keeps at most max - 1 units of its own.
const QString kEllipsis = QStringLiteral("\u2026");
// U+1F600, a character outside the Basic Multilingual Plane: two UTF-16 units.
const QString kSmile = QString::fromUtf8("\xF0\x9F\x98\x80");
// Man, ZWJ, woman, ZWJ, girl: one emoji of 8 units.
const QString kFamily = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
// The flag of Scotland: black flag, the tags "gbsct", cancel tag. One emoji of 14 units.
const QString kScotland =
    QStringLiteral("\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F");
// Two regional indicators: 4 units.
const QString kFrance = QStringLiteral("\U0001F1EB\U0001F1F7");

} // namespace

void TstDisplayText::shown_form_data() {
    QTest::addColumn<QString>("input");
    // A value streamed into a row must have exactly its column's type, which is why the limits are
    // written as qsizetype(...) and not as plain int literals.
    QTest::addColumn<qsizetype>("max");
    QTest::addColumn<QString>("expected");

    QTest::addRow("short text as it is")
        << QStringLiteral("Wrong password.") << qsizetype(300) << QStringLiteral("Wrong password.");
    QTest::addRow("empty") << QString() << qsizetype(10) << QString();
    QTest::addRow("exactly the limit")
        << QStringLiteral("abcde") << qsizetype(5) << QStringLiteral("abcde");
    // Six units against a limit of 5: four letters stay and the ellipsis is the fifth unit.
    QTest::addRow("one over the limit: cut with an ellipsis")
        << QStringLiteral("abcdef") << qsizetype(5) << QStringLiteral("abcd") + kEllipsis;
    // With a limit of 1 the ellipsis takes the whole room and no letter is left.
    QTest::addRow("limit of one") << QStringLiteral("abc") << qsizetype(1) << kEllipsis;
    // Not even the ellipsis fits into zero units, so the result is empty although text was
    // dropped.
    QTest::addRow("limit of zero") << QStringLiteral("abc") << qsizetype(0) << QString();
    QTest::addRow("right-to-left override removed")
        << QStringLiteral("\u202Egnp.exe") << qsizetype(50) << QStringLiteral("gnp.exe");
    QTest::addRow("every bidirectional control removed")
        << QStringLiteral("a\u200Eb\u200Fc\u202Ad\u202Be\u202Cf\u202Dg\u202Eh\u2066i\u2067j\u2068k"
                          "\u2069l\u061Cm")
        << qsizetype(50) << QStringLiteral("abcdefghijklm");
    // The mark goes from the middle of the text too, not just from its start.
    QTest::addRow("byte-order marks removed")
        << QStringLiteral("\uFEFFab\uFEFFc") << qsizetype(50) << QStringLiteral("abc");
    // The set of removed characters is narrow: zero width space, word joiner and soft hyphen pass
    // through.
    QTest::addRow("other invisible format characters kept")
        << QStringLiteral("a\u200Bb\u2060c\u00ADd") << qsizetype(50)
        << QStringLiteral("a\u200Bb\u2060c\u00ADd");
    // Nothing is left to show, so there is no ellipsis either: removal alone does not count as a
    // cut.
    QTest::addRow("only format characters")
        << repeated(QStringLiteral("\u202E"), 10000) << qsizetype(120) << QString();
    // 1003 units come in and 3 remain after cleaning, which is just the limit, so nothing is cut.
    QTest::addRow("format characters do not count toward the limit")
        << repeated(QStringLiteral("\u2067"), 1000) + QStringLiteral("abc") << qsizetype(3)
        << QStringLiteral("abc");
    QTest::addRow("line feed becomes a space")
        << QStringLiteral("one\ntwo") << qsizetype(50) << QStringLiteral("one two");
    // The pair counts as one line break; replacing unit by unit would give two spaces.
    QTest::addRow("CR LF becomes one space")
        << QStringLiteral("one\r\ntwo") << qsizetype(50) << QStringLiteral("one two");
    // The length 9 is passed because the text holds a NUL, at which fromUtf16() would otherwise
    // stop. Unlike CR LF, each of these controls gives a space of its own.
    QTest::addRow("tab, NUL, DEL and C1 controls become spaces")
        << QString::fromUtf16(u"a\tb\u0000c\u007Fd\u0085e", 9) << qsizetype(50)
        << QStringLiteral("a b c d e");
    QTest::addRow("line and paragraph separators become a space")
        << QStringLiteral("a\u2028b\u2029c") << qsizetype(50) << QStringLiteral("a b c");
    QTest::addRow("leading and trailing spaces kept")
        << QStringLiteral(" a ") << qsizetype(50) << QStringLiteral(" a ");
    QTest::addRow("lone surrogate replaced")
        << QString::fromUtf16(u"a\xD800z", 3) << qsizetype(50) << QStringLiteral("a\uFFFDz");
    QTest::addRow("surrogate pair kept whole under the limit")
        << kSmile + QStringLiteral("ab") << qsizetype(4) << kSmile + QStringLiteral("ab");
    // Limit 4 leaves three units for text. The third would be the first half of the pair, so the
    // cut moves back and the result has 3 units, one under the limit.
    QTest::addRow("cut before a surrogate pair, not inside it")
        << QStringLiteral("ab") + kSmile + QStringLiteral("cd") << qsizetype(4)
        << QStringLiteral("ab") + kEllipsis;
    // Here 1 + 2 units fill the three that are left, so the pair stays and the result has exactly
    // 4.
    QTest::addRow("cut after a whole surrogate pair")
        << QStringLiteral("a") + kSmile + QStringLiteral("cd") << qsizetype(4)
        << QStringLiteral("a") + kSmile + kEllipsis;
    QTest::addRow("non-Latin text kept")
        << QStringLiteral("שלום עולם") << qsizetype(50) << QStringLiteral("שלום עולם");
    // Names as people write them: the joiners, selectors and tags are part of the spelling.
    QTest::addRow("Persian with ZWNJ")
        << QStringLiteral("می\u200Cخواهم") << qsizetype(50) << QStringLiteral("می\u200Cخواهم");
    // Both embedding controls go, the ZWNJ between them stays, and the final line feed turns into
    // a space that is not trimmed.
    QTest::addRow("Persian with ZWNJ, cleaned")
        << QStringLiteral("\u202Bمی\u200Cخواهم\u202C\n") << qsizetype(50)
        << QStringLiteral("می\u200Cخواهم ");
    QTest::addRow("Hindi half form with ZWJ")
        << QStringLiteral("\u200Eक्\u200Dष") << qsizetype(50) << QStringLiteral("क्\u200Dष");
    QTest::addRow("Bengali ya-phala with ZWJ") << QStringLiteral("\u2066র\u200D্যাব\u2069")
                                               << qsizetype(50) << QStringLiteral("র\u200D্যাব");
    QTest::addRow("emoji ZWJ family")
        << QStringLiteral("\u200E") + kFamily << qsizetype(50) << kFamily;
    QTest::addRow("keycap and variation selectors")
        << QStringLiteral("\uFEFF1\uFE0F\u20E3 \u2764\uFE0F") << qsizetype(50)
        << QStringLiteral("1\uFE0F\u20E3 \u2764\uFE0F");
    QTest::addRow("subdivision flag")
        << QStringLiteral("\u202E") + kScotland << qsizetype(50) << kScotland;
    QTest::addRow("ZWNJ, ZWJ and tags kept in a clean text")
        << QStringLiteral("a\u200Cb ") + kFamily + kScotland << qsizetype(50)
        << QStringLiteral("a\u200Cb ") + kFamily + kScotland;
    // The cut falls between whole user-perceived characters.
    QTest::addRow("cut before an emoji ZWJ sequence, not inside it")
        << QStringLiteral("ab") + kFamily + QStringLiteral("cd") << qsizetype(8)
        << QStringLiteral("ab") + kEllipsis;
    // One letter and the 8 units of the family fill the 9 left beside the ellipsis.
    QTest::addRow("cut after a whole emoji ZWJ sequence")
        << QStringLiteral("a") + kFamily + QStringLiteral("cd") << qsizetype(10)
        << QStringLiteral("a") + kFamily + kEllipsis;
    // 11 units are left for text, but the flag would end at unit 16, so it goes as a whole.
    QTest::addRow("cut before a subdivision flag, not inside its tags")
        << QStringLiteral("ab") + kScotland + QStringLiteral("cd") << qsizetype(12)
        << QStringLiteral("ab") + kEllipsis;
    // 1 + 14 units are just the 15 that limit 16 leaves.
    QTest::addRow("cut after a whole subdivision flag")
        << QStringLiteral("a") + kScotland + QStringLiteral("cd") << qsizetype(16)
        << QStringLiteral("a") + kScotland + kEllipsis;
    // The keycap is three units, the digit and two marks, and ends at unit 5. Only 4 are left for
    // text, so the digit goes with its marks.
    QTest::addRow("cut before a keycap, not between the digit and its marks")
        << QStringLiteral("ab1\uFE0F\u20E3cd") << qsizetype(5) << QStringLiteral("ab") + kEllipsis;
    // Six units would hold one flag and half of the next. Regional indicators must be paired from
    // the start of their run to find the border at unit 4.
    QTest::addRow("cut between two flags, never inside one")
        << kFrance + kFrance + kFrance << qsizetype(7) << kFrance + kEllipsis;
    // Three units would end right after the virama, which joins the consonants on both sides into
    // one character.
    QTest::addRow("cut before a Hindi conjunct, not after its virama")
        << QStringLiteral("अक्षर") << qsizetype(4) << QStringLiteral("अ") + kEllipsis;
    QTest::addRow("cut before a Bengali conjunct, not after its virama")
        << QStringLiteral("লক্ষ্মী") << qsizetype(4) << QStringLiteral("ল") + kEllipsis;
    // The limit applies to the cleaned text of 2 + 8 units, where the family does not fit into the
    // four left.
    QTest::addRow("cut after removed bidirectional controls")
        << QStringLiteral("\u202Ea\u202Cb") + kFamily << qsizetype(5)
        << QStringLiteral("ab") + kEllipsis;
    // The letter and its 20 accents are one character of 21 units. Dropping it whole would leave a
    // bare ellipsis, so the cut falls back to code points: 1 + 3 units and the ellipsis make 5.
    QTest::addRow("a first character longer than the limit is cut between code points")
        << QStringLiteral("a") + QString(20, QChar(0x0301)) << qsizetype(5)
        << QStringLiteral("a") + QString(3, QChar(0x0301)) + kEllipsis;
    // Cleaning gives "ab cdef", 7 units, of which the first four stay. The new space counts toward
    // the limit, the removed controls do not.
    QTest::addRow("cut after cleaning") << QStringLiteral("\u202Eab\ncd\u202Cef") << qsizetype(5)
                                        << QStringLiteral("ab c") + kEllipsis;
}

void TstDisplayText::shown_form() {
    QFETCH(QString, input);
    QFETCH(qsizetype, max);
    QFETCH(QString, expected);
    const QString shown = sv::display_text(input, max);
    QCOMPARE(shown, expected);
    // The bound is checked apart from the expected text, so a row whose expected text is too long
    // fails as well. A negative max would allow only an empty result.
    QVERIFY(shown.size() <= std::max<qsizetype>(max, 0));
}

void TstDisplayText::huge_text_is_cut() {
    const QString huge = repeated(QStringLiteral("x\n"), 512 * 1024); // a 1 MiB text
    const QString shown = sv::display_text(huge, sv::kMaxShownLine);
    // Equality, not just a bound: the cleaned text consists of single-unit characters, so no whole
    // character forces the cut below the limit.
    QCOMPARE(shown.size(), sv::kMaxShownLine);
    QVERIFY(shown.endsWith(kEllipsis));
    QVERIFY(shown.startsWith(QStringLiteral("x x x")));
}

QTEST_APPLESS_MAIN(TstDisplayText)
#include "tst_display_text.moc"
