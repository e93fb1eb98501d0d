// The version rule, reading and showing timestamps, and the choice of this platform's download
// from a manifest. Local time is UTC+2 without daylight saving (set by the test's environment).

#include "core/updates/update_manager.h"
#include "support/log_capture.h"

#include <QtTest>

using sv::VersionKey;
using sv::json::Json;
namespace rules = sv::internal;

using Numbers = std::vector<std::uint64_t>;
// Registers the vector type with Qt's meta-type system, which addColumn<Numbers>() and QFETCH use
// to store the column and check its type. The macro specialises a Qt template, so it has to stand
// at global scope.
Q_DECLARE_METATYPE(Numbers)

class TstUpdateRules : public QObject {
    Q_OBJECT
private slots:
    void parse_version_data();
    void parse_version();
    void version_order_data();
    void version_order();
    void parse_dt_data();
    void parse_dt();
    void fmt_dt_data();
    void fmt_dt();
    void iso_text_of_a_check();
    void asset_for_platform_data();
    void asset_for_platform();
};

// Each row gives a version text and the three parts of its key. release is 0 for a pre-release and
// 1 otherwise, so that comparing it as a number puts the pre-release first.
void TstUpdateRules::parse_version_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<Numbers>("numbers");
    QTest::addColumn<int>("release");
    QTest::addColumn<QString>("tag");

    QTest::addRow("pre-release") << "1.2.0-beta" << Numbers{1, 2, 0} << 0 << "beta";
    QTest::addRow("release") << "1.2.0" << Numbers{1, 2, 0} << 1 << "";
    QTest::addRow("two-digit minor") << "1.10.0" << Numbers{1, 10, 0} << 1 << "";
    QTest::addRow("padded to three") << "1.2" << Numbers{1, 2, 0} << 1 << "";
    // The leading V is dropped, and everything from the plus sign on is cut off before the numbers
    // are read. Otherwise the 7 of build.7 could end up among them.
    QTest::addRow("prefix and build metadata") << "V1.2.3+build.7" << Numbers{1, 2, 3} << 1 << "";
    QTest::addRow("tag lower-cased") << "1.0.0-RC2" << Numbers{1, 0, 0} << 0 << "rc2";
    QTest::addRow("tag and build metadata")
        << "1.2.3-beta+exp.1" << Numbers{1, 2, 3} << 0 << "beta";
    // Padding fills up to three numbers but does not cut down to three, so a fourth one stays part
    // of the key.
    QTest::addRow("fourth number kept") << "1.2.3.4" << Numbers{1, 2, 3, 4} << 1 << "";
    // An empty tag counts as no tag: release stays 1.
    QTest::addRow("dash without tag") << "1.2.3-" << Numbers{1, 2, 3} << 1 << "";
    // The text is split at its first dash, before the dots are looked at. "1" becomes {1, 0, 0},
    // and "2.3" is the tag, although it looks like numbers.
    QTest::addRow("tag after the first dash") << "1-2.3" << Numbers{1, 0, 0} << 0 << "2.3";
    QTest::addRow("empty") << "" << Numbers{0, 0, 0} << 1 << "";
    QTest::addRow("no digits") << "abc" << Numbers{0, 0, 0} << 1 << "";
    // Within each dot-separated part only the digits are kept, in their order: "a2b3" gives 23,
    // "007" gives 7 and " 1 " gives 1.
    QTest::addRow("digits kept in order") << "a2b3.007. 1 " << Numbers{23, 7, 1} << 1 << "";
    QTest::addRow("surrounding white space") << "  2.0.1\n" << Numbers{2, 0, 1} << 1 << "";
    // A number too large for 64 bits is held at UINT64_MAX instead of wrapping round to a small
    // one, which would make a huge version look old. The parts after it are still read: 1, then
    // the padding 0.
    QTest::addRow("number beyond 64 bits saturates")
        << "99999999999999999999999.1" << Numbers{UINT64_MAX, 1, 0} << 1 << "";
}

void TstUpdateRules::parse_version() {
    QFETCH(QString, text);
    QFETCH(Numbers, numbers);
    QFETCH(int, release);
    QFETCH(QString, tag);
    const VersionKey key = rules::parse_version(text);
    QCOMPARE(key.numbers, numbers);
    QCOMPARE(key.release, release);
    QCOMPARE(key.tag, tag);
}

// The rows pin down the order of comparison: first the numbers, then release, then the tag. In
// rows that are not equal, the first column must hold the older version.
void TstUpdateRules::version_order_data() {
    QTest::addColumn<QString>("lower");
    QTest::addColumn<QString>("higher"); // equal to lower when the row says "equals"
    QTest::addColumn<bool>("equal");

    QTest::addRow("pre-release before release") << "1.2.0-beta"
                                                << "1.2.0" << false;
    // Compared as text, "10" would come before "2" and 1.10.0 would look older than 1.2.0.
    QTest::addRow("numbers as integers") << "1.2.0"
                                         << "1.10.0" << false;
    QTest::addRow("alpha before beta") << "1.0.0-alpha"
                                       << "1.0.0-beta" << false;
    QTest::addRow("beta before rc1") << "1.0.0-beta"
                                     << "1.0.0-rc1" << false;
    QTest::addRow("rc1 before release") << "1.0.0-rc1"
                                        << "1.0.0" << false;
    // Tags get no numeric treatment: in "rc10" and "rc2" the first difference is '1' against '2',
    // so rc10 is the lower one.
    QTest::addRow("tags as text") << "1.0.0-rc10"
                                  << "1.0.0-rc2" << false;
    QTest::addRow("shorter tag first") << "1.0.0-rc"
                                       << "1.0.0-rc1" << false;
    // The bytes are UTF-8 for U+00E9, an accented e. By code point it comes after z (U+007A),
    // whereas a locale-aware comparison would usually sort it next to e.
    QTest::addRow("tag by code point") << "1.0.0-z" << QString::fromUtf8("1.0.0-\xc3\xa9") << false;
    // {1, 2, 3} is a prefix of {1, 2, 3, 0}, and the shorter list is the lower one. A trailing
    // zero therefore counts from the fourth number on, while up to the third it is evened out by
    // padding, as in the "missing patch" row.
    QTest::addRow("fourth number newer") << "1.2.3"
                                         << "1.2.3.0" << false;
    QTest::addRow("fourth number ordered") << "1.2.3.0"
                                           << "1.2.3.1" << false;
    // The numbers decide before release is looked at: {1, 1, 0} is below {1, 1, 1}, even though
    // the first is a release and the second is not.
    QTest::addRow("pre-release of a higher version") << "1.1.0"
                                                     << "1.1.1-rc1" << false;
    QTest::addRow("digits in a tag never reach the numbers") << "1.1.0-9"
                                                             << "1.1.0" << false;
    QTest::addRow("tag case ignored") << "1.0.0-RC2"
                                      << "1.0.0-rc2" << true;
    QTest::addRow("missing patch") << "1.2"
                                   << "1.2.0" << true;
    QTest::addRow("build metadata ignored") << "1.2.0+5"
                                            << "1.2.0" << true;
    QTest::addRow("prefix ignored") << "V1.2.0"
                                    << "1.2" << true;
}

void TstUpdateRules::version_order() {
    QFETCH(QString, lower);
    QFETCH(QString, higher);
    QFETCH(bool, equal);
    const VersionKey a = rules::parse_version(lower);
    const VersionKey b = rules::parse_version(higher);
    if (equal) {
        QVERIFY(a == b);
        // Checks that the order agrees with equality: two equal keys must not be less than each
        // other in either direction.
        QVERIFY(!(a < b) && !(b < a));
    } else {
        QVERIFY(a < b);
        QVERIFY(b > a);
        QVERIFY(a != b);
    }
}

void TstUpdateRules::parse_dt_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QDateTime>("expected");
    QTest::addColumn<bool>("has_offset");

    const QDate day(2025, 1, 10);
    // The offset is in seconds east of UTC, so western offsets are negative.
    const auto utc = [](QDate d, QTime t, int offset = 0) {
        return QDateTime(d, t, Qt::OffsetFromUTC, offset);
    };
    const auto local = [](QDate d, QTime t) { return QDateTime(d, t, Qt::LocalTime); };

    QTest::addRow("Z is UTC") << "2025-01-10T12:00:00Z" << true << utc(day, QTime(12, 0)) << true;
    QTest::addRow("space separator, no offset")
        << "2025-01-10 12:00" << true << local(day, QTime(12, 0)) << false;
    QTest::addRow("date alone is midnight")
        << "2025-01-10" << true << local(day, QTime(0, 0)) << false;
    QTest::addRow("hour alone") << "2025-01-10T07" << true << local(day, QTime(7, 0)) << false;
    QTest::addRow("milliseconds") << "2025-01-10T12:00:01.250+00:00" << true
                                  << utc(day, QTime(12, 0, 1, 250)) << true;
    // QDateTime holds milliseconds, so .250999 is cut to 250 and not rounded to 251. The offset
    // -05:30 is -(18000 + 1800) = -19800 seconds.
    QTest::addRow("microseconds") << "2025-01-10T12:00:01.250999-05:30" << true
                                  << utc(day, QTime(12, 0, 1, 250), -(5 * 3600 + 30 * 60)) << true;
    QTest::addRow("offset with seconds")
        << "2025-01-10T12:00+01:00:30" << true << utc(day, QTime(12, 0), 3630) << true;
    QTest::addRow("any separator character")
        << "2025-01-10x12:30" << true << local(day, QTime(12, 30)) << false;
    QTest::addRow("single-digit month") << "2025-1-10" << false << QDateTime() << false;
    QTest::addRow("day first") << "10.01.2025" << false << QDateTime() << false;
    QTest::addRow("impossible date") << "2025-02-30" << false << QDateTime() << false;
    QTest::addRow("impossible hour") << "2025-01-10T24:00" << false << QDateTime() << false;
    // A fraction has either three or six digits, as in the rows above; four make the whole text
    // invalid.
    QTest::addRow("fraction of four digits")
        << "2025-01-10T12:00:00.1234" << false << QDateTime() << false;
    QTest::addRow("separator without time") << "2025-01-10T" << false << QDateTime() << false;
    QTest::addRow("offset without minutes")
        << "2025-01-10T12:00+01" << false << QDateTime() << false;
    QTest::addRow("trailing text") << "2025-01-10T12:00:00 UTC" << false << QDateTime() << false;
    QTest::addRow("year zero") << "0000-01-10" << false << QDateTime() << false;
    QTest::addRow("empty") << "" << false << QDateTime() << false;
}

void TstUpdateRules::parse_dt() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QDateTime, expected);
    QFETCH(bool, has_offset);

    const std::optional<QDateTime> parsed = rules::parse_dt(text);
    // Compared before the value is used, because dereferencing an empty optional is undefined.
    // Invalid rows end here, and their empty QDateTime is not looked at.
    QCOMPARE(parsed.has_value(), valid);
    if (!valid)
        return;
    QCOMPARE(*parsed, expected);
    // Tested against LocalTime rather than OffsetFromUTC because Qt turns an offset of zero into
    // the UTC spec, so a "Z" text would fail the stricter test.
    QCOMPARE(parsed->timeSpec() != Qt::LocalTime, has_offset);
    // Comparing two QDateTime values compares the moments only: 12:00+01:00 equals 11:00Z. The
    // offset therefore needs its own check.
    if (has_offset)
        QCOMPARE(parsed->offsetFromUtc(), expected.offsetFromUtc());
}

void TstUpdateRules::fmt_dt_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");

    QTest::addRow("nothing stored") << ""
                                    << "Never";
    QTest::addRow("unreadable") << "yesterday"
                                << "Never";
    // The expected texts of the rows with an offset hold only under the UTC+2 setting: 12:00 UTC
    // is shown as 14:00.
    QTest::addRow("UTC shown in local time") << "2025-01-10T12:00:00+00:00"
                                             << "2025-01-10 14:00";
    // 23:30 at -01:00 is 00:30 UTC on the 11th, and two hours more give 02:30, so the date changes
    // as well as the hour.
    QTest::addRow("offset crossing midnight") << "2025-01-10T23:30:00-01:00"
                                              << "2025-01-11 02:30";
    QTest::addRow("local time shown unchanged") << "2025-01-10 12:34"
                                                << "2025-01-10 12:34";
    QTest::addRow("seconds cut off, not rounded") << "2025-01-10T12:34:59.999"
                                                  << "2025-01-10 12:34";
    QTest::addRow("date alone") << "2025-01-10"
                                << "2025-01-10 00:00";
}

void TstUpdateRules::fmt_dt() {
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    // Runs the stored text through both functions, so a text that parse_dt refuses reaches fmt_dt
    // as an empty optional and comes out as "Never".
    QCOMPARE(rules::fmt_dt(rules::parse_dt(stored)), shown);
}

void TstUpdateRules::iso_text_of_a_check() {
    const QDate day(2025, 1, 10);
    // UTC is written as +00:00 and not as Z, and the fraction is left out when the milliseconds
    // are zero.
    QCOMPARE(rules::iso_text(QDateTime(day, QTime(12, 0, 5), Qt::UTC)),
             QStringLiteral("2025-01-10T12:00:05+00:00"));
    // The fraction has six digits although only milliseconds are known: 7 ms becomes .007000. Six
    // digits is also a length that parse_dt accepts.
    QCOMPARE(rules::iso_text(QDateTime(day, QTime(12, 0, 5, 7), Qt::UTC)),
             QStringLiteral("2025-01-10T12:00:05.007000+00:00"));

    const QDateTime now = rules::utc_now();
    QCOMPARE(now.offsetFromUtc(), 0);
    // The clock moves on between the two readings, so a minute of difference is allowed in either
    // direction.
    QVERIFY(qAbs(now.msecsTo(QDateTime::currentDateTimeUtc())) < 60'000);
    const QString text = rules::iso_text(now);
    // The fraction is optional in the pattern because the current time can fall on a whole second.
    QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$)")
                 .match(text)
                 .hasMatch(),
             qPrintable(text));
    // What iso_text writes, parse_dt must read back without loss, down to the millisecond.
    QCOMPARE(rules::parse_dt(text), std::optional<QDateTime>(now));
}

// refused_message says whether the row expects the log line about a flat address for the wrong
// platform. An empty url alone does not imply it: several rows end with no download and no
// message.
void TstUpdateRules::asset_for_platform_data() {
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("sha256");
    QTest::addColumn<bool>("refused_message");

    // The manifest is wrapped in QByteArray because a bare string literal would be stored as a
    // QString and not match the column's type. Both values lose their surrounding white space, and
    // the unsuitable .exe causes no message since it is not considered.
    QTest::addRow("platform object wins over flat address")
        << QByteArray(R"({"mac": {"url": " https://d.example.com/S.dmg ", "sha256": " ab12 "},
                          "download_url": "https://d.example.com/S.exe"})")
        << "mac"
        << "https://d.example.com/S.dmg"
        << "ab12" << false;
    QTest::addRow("platform object without sha256")
        << QByteArray(R"({"mac": {"url": "https://d.example.com/S.dmg"}})") << "mac"
        << "https://d.example.com/S.dmg"
        << "" << false;
    // Once the platform has an object, it alone decides. Its empty url gives no download, even
    // though the flat .dmg would suit a Mac.
    QTest::addRow("platform object with empty url ignores flat address")
        << QByteArray(R"({"mac": {"url": ""}, "download_url": "https://d.example.com/S.dmg"})")
        << "mac"
        << ""
        << "" << false;
    // Only an object counts as the platform's entry; a text in its place is passed over and the
    // flat address is used.
    QTest::addRow("platform value that is text is ignored")
        << QByteArray(
               R"({"mac": "https://d.example.com/S.dmg", "download_url": "https://d.example.com/all.zip"})")
        << "mac"
        << "https://d.example.com/all.zip"
        << "" << false;
    QTest::addRow("the other platform's object is not used")
        << QByteArray(R"({"win": {"url": "https://d.example.com/S.msi"}})") << "mac"
        << ""
        << "" << false;
    QTest::addRow("flat exe in capitals refused on mac")
        << QByteArray(R"({"download_url": "https://d.example.com/Setup.EXE"})") << "mac"
        << ""
        << "" << true;
    QTest::addRow("flat msi refused on mac")
        << QByteArray(R"({"download_url": "https://d.example.com/Setup.msi"})") << "mac"
        << ""
        << "" << true;
    QTest::addRow("flat dmg accepted on mac, own case kept")
        << QByteArray(R"({"download_url": "https://d.example.com/Sorvanelle.DMG"})") << "mac"
        << "https://d.example.com/Sorvanelle.DMG"
        << "" << false;
    QTest::addRow("flat pkg accepted on mac")
        << QByteArray(R"({"download_url": "https://d.example.com/S.pkg"})") << "mac"
        << "https://d.example.com/S.pkg"
        << "" << false;
    QTest::addRow("flat dmg refused on win")
        << QByteArray(R"({"download_url": "https://d.example.com/S.dmg"})") << "win"
        << ""
        << "" << true;
    QTest::addRow("flat zip accepted")
        << QByteArray(R"({"download_url": "https://d.example.com/S.zip"})") << "mac"
        << "https://d.example.com/S.zip"
        << "" << false;
    QTest::addRow("flat page without suffix accepted")
        << QByteArray(R"({"download_url": "https://d.example.com/get"})") << "mac"
        << "https://d.example.com/get"
        << "" << false;
    // Only the path is judged by its suffix. Here it is "/get", so the .exe in the query does not
    // matter.
    QTest::addRow("exe in the query only accepted")
        << QByteArray(R"({"download_url": "https://d.example.com/get?file=S.exe"})") << "mac"
        << "https://d.example.com/get?file=S.exe"
        << "" << false;
    // Path parameters are cut off before the suffix is read; otherwise the path would end in
    // ";v=2" and the .exe would go unnoticed.
    QTest::addRow("exe before path parameters refused")
        << QByteArray(R"({"download_url": "https://d.example.com/S.exe;v=2"})") << "mac"
        << ""
        << "" << true;
    QTest::addRow("flat address of white space only")
        << QByteArray(R"({"download_url": "   "})") << "mac"
        << ""
        << "" << false;
    // The opening bracket starts an IPv6 host that is never closed, so the address is invalid. It
    // is treated like a missing one, without the refusal message.
    QTest::addRow("flat address that does not parse counts as empty")
        << QByteArray(R"({"download_url": "https://[d.example.com/S.dmg"})") << "mac"
        << ""
        << "" << false;
    QTest::addRow("no download at all") << QByteArray("{}") << "mac"
                                        << ""
                                        << "" << false;
}

void TstUpdateRules::asset_for_platform() {
    QFETCH(QByteArray, manifest);
    QFETCH(QString, platform);
    QFETCH(QString, url);
    QFETCH(QString, sha256);
    QFETCH(bool, refused_message);

    const Json payload = Json::parse(manifest.toStdString());
    // Created before the call under test, so that the lines logged during it can be recorded.
    sv::test::LogCapture log("core.update_manager");
    const sv::PlatformAsset asset = rules::asset_for_platform(payload, platform);
    QCOMPARE(asset.url, url);
    QCOMPARE(asset.sha256, sha256);
    QStringList expected_lines;
    // The expected line quotes the address exactly as the manifest has it, so a row may set
    // refused_message only if its manifest holds a download_url text.
    if (refused_message) {
        expected_lines << QStringLiteral("info|Manifest download_url %1 is not for this platform; "
                                         "using the downloads page")
                              .arg(QString::fromStdString(
                                  payload["download_url"].get<std::string>()));
    }
    // The whole list is compared, so rows without a refusal also check that nothing was logged.
    QCOMPARE(log.records(), expected_lines);
}

// Starts the tests with a QCoreApplication, since nothing here needs a GUI.
QTEST_GUILESS_MAIN(TstUpdateRules)
#include "tst_update_rules.moc"
