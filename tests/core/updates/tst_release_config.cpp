// Release settings: built-in values, environment and release_config.json, their precedence,
// the flag rule and the manifest address of a channel.

#include "core/app_paths.h"
#include "core/updates/release_config.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QtTest>

#include <filesystem>

using sv::EmbeddedReleaseUrls;
using sv::ReleaseConfig;

namespace {

// Checks how release settings are loaded and how the manifest address is worked out. In the
// table-driven tests a _data slot supplies rows to the slot of the same name. For the loader, a
// row puts values into the process environment and the settings file, runs the load with given
// built-in addresses and compares the resulting ReleaseConfig. Environment and file are state
// shared by the tests, so init clears them before and after each row, and a test must write its
// sources before it loads. The manifest address test skips the loader and fills a ReleaseConfig by
// hand.
const char *const kEnvNames[] = {
    "SORVANELLE_UPDATES_API_BASE_URL", "SORVANELLE_DOWNLOADS_URL",
    "SORVANELLE_WEBSITE_URL",          "SORVANELLE_UPDATE_MANIFEST_URL",
    "SORVANELLE_SUPPORT_URL",          "SORVANELLE_AUTOMATIC_UPDATE_CHECKS",
};

// Built-in addresses of a release build (never contacted: these tests only read settings).
const EmbeddedReleaseUrls kBuiltIn{QStringLiteral("https://api.example.com/v1"),
                                   QStringLiteral("https://downloads.example.com"),
                                   QStringLiteral("https://www.example.com")};

// Values pass through toString, so rows should hold plain text. Nothing is restored here; init
// unsets the variables again.
void set_env(const QVariantMap &env) {
    for (auto it = env.begin(); it != env.end(); ++it)
        qputenv(it.key().toUtf8().constData(), it.value().toString().toUtf8());
}

} // namespace

// Qt Test finds the private slots by name through the meta-object, so a _data slot must keep
// exactly the name of its test plus the suffix, or the test gets no rows.
class TstReleaseConfig : public QObject {
    Q_OBJECT
private slots:
    void init();
    // The same reset after a row means that the last one leaves neither variables nor a settings
    // file behind.
    void cleanup() { init(); }
    void sources_and_precedence_data();
    void sources_and_precedence();
    void automatic_update_checks_data();
    void automatic_update_checks();
    void unusable_file_counts_as_empty_data();
    void unusable_file_counts_as_empty();
    void manifest_address_data();
    void manifest_address();
    void product_build_reads_environment_and_file();
};

// Starts a row with no environment and no file, so that a value found by a test comes from that
// row, the built-in addresses or the defaults.
void TstReleaseConfig::init() {
    // A variable set by a test has to be listed in kEnvNames; otherwise its value would leak into
    // the rows that follow.
    for (const char *name : kEnvNames)
        qunsetenv(name);
    // Removing a file that does not exist returns false without throwing, so rows without a file
    // need no special case.
    std::filesystem::remove(sv::get_release_config_path());
}

// Rows run with or without built-in addresses. With them, the other sources can only cause
// warnings; without them, the environment is asked first and the file second.
void TstReleaseConfig::sources_and_precedence_data() {
    QTest::addColumn<bool>("built_in");
    QTest::addColumn<QVariantMap>("env");
    // A null QByteArray means that no file is written at all.
    QTest::addColumn<QByteArray>("file");
    // base, downloads, website, manifest, support
    QTest::addColumn<QStringList>("expected");
    // Holds only the field names; the test builds the full log lines from them.
    QTest::addColumn<QStringList>("warnings");

    // There is no built-in manifest or support address, so the last two fields stay empty in the
    // rows that use this list.
    const QStringList built_in_fields{kBuiltIn.updates_api_base_url, kBuiltIn.downloads_url,
                                      kBuiltIn.website_url, "", ""};
    QTest::addRow("built-in values, nothing else")
        << true << QVariantMap{} << QByteArray() << built_in_fields << QStringList{};
    QTest::addRow("differing environment: built-in wins and warns")
        << true << QVariantMap{{"SORVANELLE_UPDATES_API_BASE_URL", "https://other.example.org/v2"}}
        << QByteArray() << built_in_fields << QStringList{"updates_api_base_url"};
    // The file's differing downloads address causes no warning either: the empty environment
    // variable takes precedence over it, and an empty value is not reported.
    QTest::addRow("environment equal to built-in, empty or blank: no warning")
        << true
        << QVariantMap{{"SORVANELLE_UPDATES_API_BASE_URL", kBuiltIn.updates_api_base_url},
                       {"SORVANELLE_DOWNLOADS_URL", ""},
                       {"SORVANELLE_WEBSITE_URL", "   "}}
        << QByteArray(R"({"downloads_url": "https://file.example.org"})") << built_in_fields
        << QStringList{};
    // The JSON lists website, downloads, base, while the warnings are expected as base, downloads,
    // website, so their order must not depend on the file.
    QTest::addRow("differing file values: one warning per field, in field order")
        << true << QVariantMap{}
        << QByteArray(
               R"({"website_url": "https://w.example.org", "downloads_url": "https://d.example.org",
                          "updates_api_base_url": "https://a.example.org/v9"})")
        << built_in_fields << QStringList{"updates_api_base_url", "downloads_url", "website_url"};
    QTest::addRow("comparison with the built-in value is case-sensitive")
        << true << QVariantMap{{"SORVANELLE_WEBSITE_URL", "https://WWW.example.com"}}
        << QByteArray() << built_in_fields << QStringList{"website_url"};
    // The spaces around the environment value are dropped before it is stored.
    QTest::addRow("no built-in: environment beats file")
        << false << QVariantMap{{"SORVANELLE_UPDATES_API_BASE_URL", " https://env.example.org/v1 "}}
        << QByteArray(R"({"updates_api_base_url": "https://file.example.org/v1"})")
        << QStringList{"https://env.example.org/v1", "", "", "", ""} << QStringList{};
    // A variable that is set but empty still decides the field, which lets the environment blank
    // out an address from the file. Only an unset variable lets the file through.
    QTest::addRow("no built-in: empty environment beats file")
        << false
        << QVariantMap{{"SORVANELLE_UPDATES_API_BASE_URL", ""},
                       {"SORVANELLE_UPDATE_MANIFEST_URL", ""}}
        << QByteArray(R"({"updates_api_base_url": "https://file.example.org/v1",
                          "update_manifest_url": "https://file.example.org/m.json"})")
        << QStringList{"", "", "", "", ""} << QStringList{};
    // Tabs and line breaks are trimmed as well as spaces, and the unknown key "other" neither
    // fails the load nor logs anything.
    QTest::addRow("no built-in: file values, trimmed")
        << false << QVariantMap{}
        << QByteArray(R"({"updates_api_base_url": " https://a.example.org/v1\t",
                          "downloads_url": "https://d.example.org ", "website_url": "\nhttps://w.example.org",
                          "update_manifest_url": "  https://m.example.org/m.json ",
                          "support_url": " https://s.example.org ", "other": "ignored"})")
        << QStringList{"https://a.example.org/v1", "https://d.example.org", "https://w.example.org",
                       "https://m.example.org/m.json", "https://s.example.org"}
        << QStringList{};
    // Only the number 0 counts as absent: 7 is kept and becomes the text "7".
    QTest::addRow("false, 0, null and empty file values count as absent")
        << false << QVariantMap{}
        << QByteArray(R"({"updates_api_base_url": false, "downloads_url": 0, "website_url": null,
                          "update_manifest_url": "", "support_url": 7})")
        << QStringList{"", "", "", "", "7"} << QStringList{};
    QTest::addRow("built-in values ignore false file values silently")
        << true << QVariantMap{}
        << QByteArray(
               R"({"updates_api_base_url": false, "downloads_url": "", "website_url": null})")
        << built_in_fields << QStringList{};
}

// Writes the row's sources, loads once, then compares the five addresses by position with the
// expected list and the log with the expected warnings.
void TstReleaseConfig::sources_and_precedence() {
    QFETCH(bool, built_in);
    QFETCH(QVariantMap, env);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, warnings);

    set_env(env);
    // Tests for null, not for empty, because a row without a file must leave the path vacant.
    if (!file.isNull())
        sv::test::write_file(sv::get_release_config_path(), file);
    // The capture starts right before the load, so that it holds what the loader logs and nothing
    // from the setup.
    sv::test::LogCapture log("core.release_config");
    const ReleaseConfig config =
        sv::internal::load_release_config_from(built_in ? kBuiltIn : EmbeddedReleaseUrls{});

    QCOMPARE(config.updates_api_base_url, expected[0]);
    QCOMPARE(config.downloads_url, expected[1]);
    QCOMPARE(config.website_url, expected[2]);
    QCOMPARE(config.update_manifest_url, expected[3]);
    QCOMPARE(config.support_url, expected[4]);
    // No row here sets this switch, so it must keep its default of on.
    QCOMPARE(config.automatic_update_checks, true);

    // The text is the same whether the ignored value came from the environment or the file. For
    // the field website_url the line reads "warning|Ignoring on-disk website_url; using embedded
    // build value."
    QStringList expected_lines;
    for (const QString &label : warnings)
        expected_lines << QStringLiteral("warning|Ignoring on-disk %1; using embedded build value.")
                              .arg(label);
    // Comparing whole lists also fails on an extra, repeated or reordered warning.
    QCOMPARE(log.records(), expected_lines);
}

// Covers the switch from both sources. Off-words are matched without regard to case or surrounding
// blanks, and other text such as "2" or "enabled" means on.
void TstReleaseConfig::automatic_update_checks_data() {
    QTest::addColumn<QVariant>("env"); // invalid: unset
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("expected");

    // An invalid QVariant stands for a variable that is not set, which differs from the empty text
    // that turns the checks off.
    const QVariant unset;
    QTest::addRow("nothing set") << unset << QByteArray() << true;
    for (const char *off : {"", "0", "no", "off", "false", "FALSE", " Off ", "\tNo\n"})
        QTest::addRow("env %s off", off) << QVariant(off) << QByteArray() << false;
    for (const char *on : {"1", "yes", "on", "true", "2", "enabled", "ON"})
        QTest::addRow("env %s on", on) << QVariant(on) << QByteArray() << true;
    QTest::addRow("env beats file")
        << QVariant("1") << QByteArray(R"({"automatic_update_checks": false})") << true;
    // An empty variable is a decision for off, so the file's true is not consulted.
    QTest::addRow("empty env beats file")
        << QVariant("") << QByteArray(R"({"automatic_update_checks": true})") << false;
    // The value is raw JSON that is pasted behind the key, so text needs its own quotes: the "file
    // text off" row produces {"automatic_update_checks": " off "}. Null counts as absent and
    // leaves the default on, while empty text means off. The integer 0 is off but 0.0 is on.
    const struct {
        const char *name;
        const char *value;
        bool expected;
    } file_rows[] = {
        {"file false", "false", false},
        {"file true", "true", true},
        {"file text off", R"(" off ")", false},
        {"file text yes", R"("yes")", true},
        {"file null", "null", true},
        {"file 0", "0", false},
        {"file 0.0", "0.0", true},
        {"file 1", "1", true},
        {"file empty text", R"("")", false},
    };
    for (const auto &row : file_rows) {
        // addRow takes a printf format, so the name is passed as an argument and not as the format
        // itself.
        QTest::addRow("%s", row.name)
            << unset << (QByteArray(R"({"automatic_update_checks": )") + row.value + "}")
            << row.expected;
    }
    QTest::addRow("file without the key") << unset << QByteArray(R"({"support_url": "x"})") << true;
}

// Loads without built-in addresses, since this switch has no built-in value to compete with.
void TstReleaseConfig::automatic_update_checks() {
    QFETCH(QVariant, env);
    QFETCH(QByteArray, file);
    QFETCH(bool, expected);

    // Only a valid value touches the environment; an empty string is valid and must be set.
    if (env.isValid())
        qputenv("SORVANELLE_AUTOMATIC_UPDATE_CHECKS", env.toString().toUtf8());
    if (!file.isNull())
        sv::test::write_file(sv::get_release_config_path(), file);
    QCOMPARE(sv::internal::load_release_config_from({}).automatic_update_checks, expected);
}

// One file is cut off in the middle, one is valid JSON but not an object, and one holds bytes that
// cannot occur in UTF-8.
void TstReleaseConfig::unusable_file_counts_as_empty_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addRow("not JSON") << QByteArray("{\"support_url\": ");
    QTest::addRow("a list") << QByteArray(R"(["support_url", "https://s.example.org"])");
    QTest::addRow("not UTF-8") << QByteArray("{\"support_url\": \"\xff\xfe\"}");
}

// Such a file must give the same result as no file: a default ReleaseConfig, with no exception.
void TstReleaseConfig::unusable_file_counts_as_empty() {
    QFETCH(QByteArray, file);
    sv::test::write_file(sv::get_release_config_path(), file);
    sv::test::LogCapture log("core.release_config");
    QCOMPARE(sv::internal::load_release_config_from({}), ReleaseConfig{});
    // The fallback is silent, so the log category must stay empty.
    QCOMPARE(log.records(), QStringList{});
}

// The explicit address wins; otherwise the address is the base plus "/update-manifest/", the
// channel and "/stable". With neither, the result is empty.
void TstReleaseConfig::manifest_address_data() {
    QTest::addColumn<QString>("manifest");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("expected");

    QTest::addRow("derived from the base")
        << ""
        << "https://api.example.com/v1"
        << "client"
        << "https://api.example.com/v1/update-manifest/client/stable";
    // Blanks go first, then the slashes: a base ending in "/v1/// " gives
    // "/v1/update-manifest/client/stable", without doubled slashes.
    QTest::addRow("trailing slashes of the base")
        << ""
        << " https://api.example.com/v1/// "
        << "client"
        << "https://api.example.com/v1/update-manifest/client/stable";
    // Nothing is left after the slashes are stripped, so this counts as no base and not as a
    // relative address.
    QTest::addRow("base of slashes only") << ""
                                          << "///"
                                          << "client"
                                          << "";
    QTest::addRow("nothing configured") << ""
                                        << ""
                                        << "client"
                                        << "";
    // Without a channel the name "server" is used, so the address never has an empty path segment.
    QTest::addRow("empty channel") << ""
                                   << "https://a.example.com"
                                   << ""
                                   << "https://a.example.com/update-manifest/server/stable";
    QTest::addRow("blank channel") << ""
                                   << "https://a.example.com"
                                   << " \t "
                                   << "https://a.example.com/update-manifest/server/stable";
    QTest::addRow("channel trimmed, case kept")
        << ""
        << "https://a.example.com"
        << " Client "
        << "https://a.example.com/update-manifest/Client/stable";
    // The explicit address is trimmed but otherwise used as it stands; no channel is appended.
    QTest::addRow("explicit address for every channel") << " https://m.example.com/m.json "
                                                        << "https://a.example.com"
                                                        << "server"
                                                        << "https://m.example.com/m.json";
    QTest::addRow("explicit address without a base") << "https://m.example.com/m.json"
                                                     << ""
                                                     << "client"
                                                     << "https://m.example.com/m.json";
    QTest::addRow("blank explicit address falls back to the base")
        << "   "
        << "https://a.example.com"
        << "client"
        << "https://a.example.com/update-manifest/client/stable";
}

// Setting the fields directly lets untrimmed values reach resolve_update_manifest_url, which
// therefore has to trim them itself.
void TstReleaseConfig::manifest_address() {
    QFETCH(QString, manifest);
    QFETCH(QString, base);
    QFETCH(QString, channel);
    QFETCH(QString, expected);

    ReleaseConfig config;
    config.update_manifest_url = manifest;
    config.updates_api_base_url = base;
    QCOMPARE(config.resolve_update_manifest_url(channel), expected);
    // A channel counts as configured exactly when an address can be resolved for it, so the two
    // methods must stay in step.
    QCOMPARE(config.updates_configured_for(channel), !expected.isEmpty());
}

// Goes through the public loader to show that it reads the same two sources: the environment beats
// the file for the support address, and the file alone turns the checks off.
void TstReleaseConfig::product_build_reads_environment_and_file() {
    // The product's own entry point: its built-in values (when this build has any) still win.
    qputenv("SORVANELLE_SUPPORT_URL", " https://support.example.org ");
    sv::test::write_file(sv::get_release_config_path(),
                         R"({"automatic_update_checks": "off", "support_url": "https://x"})");
    const ReleaseConfig config = sv::load_release_config();
    QCOMPARE(config.support_url, QStringLiteral("https://support.example.org"));
    QCOMPARE(config.automatic_update_checks, false);
    const EmbeddedReleaseUrls built_in = sv::embedded_release_urls();
    // Builds without a built-in base have nothing to compare here, so the check depends on the
    // build.
    if (!built_in.updates_api_base_url.isEmpty())
        QCOMPARE(config.updates_api_base_url, built_in.updates_api_base_url);
}

// Runs under a QCoreApplication, as no test needs a window. The moc output has to be included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstReleaseConfig)
#include "tst_release_config.moc"
