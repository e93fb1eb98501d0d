// The update manager against a local HTTPS manifest server: its restored state, every outcome
// of a check with the exact bytes of update_state.json, the silence of start-up checks,
// refused checks, overlapping checks, the hand-over of a manifest read on its worker thread and
// a state file that cannot be written.

#include "core/display_text.h"
#include "core/thread_start.h"
#include "core/updates/update_manager.h"
#include "manager_suite.h"
#include "support/event_loop_meter.h"
#include "support/log_capture.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>

using sv::ReleaseConfig;
using sv::UpdateManager;
using sv::test::kDownloads;

namespace {

constexpr int kWaitMs = 30000;
const QString kLatest =
    QStringLiteral("You are running the latest version available to this channel.");
const QString kInvalid = QStringLiteral("Update manifest returned invalid JSON.");
const QString kNoVersion = QStringLiteral("Update manifest gives no version.");
const QString kLongVersion =
    QStringLiteral("Update manifest gives a version longer than 128 characters.");
const QString kNoCheck = QStringLiteral("No update check performed yet.");
constexpr qsizetype kVersionLimit = UpdateManager::kMaxVersionChars;
constexpr qsizetype kUrlLimit = UpdateManager::kMaxUrlChars;
constexpr qsizetype kMessageLimit = UpdateManager::kMaxMessageChars;

// A version text of exactly `length` characters that announces 2.0.0 (build metadata pads it).
QString version_of_length(qsizetype length) {
    return QStringLiteral("2.0.0+") + QString(length - 6, u'b');
}

// A manifest of about 1 MiB: a version and 96 000 further keys.
QByteArray wide_manifest() {
    QByteArray body = R"({"version": "1.2.0")";
    for (int i = 0; i < 96000; ++i)
        body += ",\"" + QByteArray::number(i).rightJustified(5, '0') + "\":0";
    return body + "}";
}

// update_state.json as the manager writes it: sorted keys, two-space indent, no final newline.
QByteArray state_text(const QStringList &values) {
    static const char *const keys[] = {"download_url", "last_checked_at", "latest_version",
                                       "message",      "notes_url",       "release_date",
                                       "severity"};
    QByteArray text = "{\n";
    for (int i = 0; i < 7; ++i)
        text += QByteArray("  \"") + keys[i] + "\": \"" + values[i].toUtf8() + "\",\n";
    return text + "  \"update_available\": " + values[7].toUtf8() + "\n}";
}

} // namespace

class TstUpdateManager : public sv::test::ManagerSuite {
    Q_OBJECT
private slots:
    void initTestCase() { start_servers(); }
    void init() { reset_servers(); }
    void restored_state_data();
    void restored_state();
    void check_outcomes_data();
    void check_outcomes();
    void refused_checks_data();
    void refused_checks();
    void network_failure_keeps_announcement_data();
    void network_failure_keeps_announcement();
    void overlapping_checks();
    void wide_manifest_never_stalls_the_gui();
    void manifest_read_after_the_manager_is_gone();
    void reading_is_handed_over_without_polling();
    void refused_thread_reads_the_manifest_here();
    void unwritable_state_file();
};

void TstUpdateManager::restored_state_data() {
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QByteArray>("file");
    // statusText, latestVersion, lastCheckedText, releaseDateText, downloadUrl, notesUrl
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<bool>("available");

    const QStringList fresh{
        "No update check performed yet.", "1.1.0", "Never", "Never", kDownloads, ""};
    QTest::addRow("first start") << true << QByteArray() << fresh << false;
    QTest::addRow("list instead of object")
        << true << QByteArray(R"(["update_available"])") << fresh << false;
    QTest::addRow("invalid JSON") << true << QByteArray(R"({"update_available": tru)") << fresh
                                  << false;
    QTest::addRow("not configured, whatever the file says")
        << false << QByteArray(R"({"update_available": true, "latest_version": "2.0.0"})")
        << QStringList{"Update manifest URL is not configured.",
                       "2.0.0",
                       "Never",
                       "Never",
                       kDownloads,
                       ""}
        << true;
    QTest::addRow("not configured, no file")
        << false << QByteArray() << QStringList{"Update manifest URL is not configured.",
                                                "1.1.0",
                                                "Never",
                                                "Never",
                                                kDownloads,
                                                ""}
        << false;
    QTest::addRow("stored announcement of a newer version")
        << true << QByteArray(R"({"update_available": true, "latest_version": "2.0.0",
                          "message": "Version 2.0.0 is available.", "release_date": "2025-01-09",
                          "last_checked_at": "2025-01-10T12:00:00.250000+00:00",
                          "download_url": "https://downloads.example.com/S-2.0.0.dmg",
                          "notes_url": "https://www.example.com/notes"})")
        << QStringList{"Version 2.0.0 is available.",
                       "2.0.0",
                       "2025-01-10 14:00",
                       "2025-01-09 00:00",
                       "https://downloads.example.com/S-2.0.0.dmg",
                       "https://www.example.com/notes"}
        << true;
    // An announcement stored before this version was installed is withdrawn; no check has
    // spoken about the running version yet, so none of their messages is made up.
    QTest::addRow("stored announcement of the running version is withdrawn")
        << true << QByteArray(R"({"update_available": true, "latest_version": "1.1.0",
                          "message": "Version 1.1.0 is available."})")
        << QStringList{kNoCheck, "1.1.0", "Never", "Never", kDownloads, ""} << false;
    QTest::addRow("stored announcement of an older version is withdrawn")
        << true << QByteArray(R"({"update_available": "yes", "latest_version": "1.0.0"})")
        << QStringList{kNoCheck, "1.0.0", "Never", "Never", kDownloads, ""} << false;
    QTest::addRow("stored announcement without a version is withdrawn")
        << true << QByteArray(R"({"update_available": true})")
        << QStringList{kNoCheck, "1.1.0", "Never", "Never", kDownloads, ""} << false;
    QTest::addRow("stored failure after a withdrawn announcement keeps its message")
        << true << QByteArray(R"({"update_available": true, "latest_version": "1.0.5",
                          "message": "Update check failed: Host updates.example.com not found",
                          "severity": "warning"})")
        << QStringList{"Update check failed: Host updates.example.com not found",
                       "1.0.5",
                       "Never",
                       "Never",
                       kDownloads,
                       ""}
        << false;
    QTest::addRow("update_available 1 reads as true")
        << true << QByteArray(R"({"update_available": 1, "latest_version": "1.2.0"})")
        << QStringList{"Version 1.2.0 is available.", "1.2.0", "Never", "Never", kDownloads, ""}
        << true;
    QTest::addRow("update_available 0, null message, empty severity")
        << true << QByteArray(R"({"update_available": 0, "message": null, "severity": "",
                          "latest_version": "3.0.0"})")
        << QStringList{"No update check performed yet.", "3.0.0", "Never", "Never", kDownloads, ""}
        << false;
    // Past its limit a version, time or link is refused, a message cut.
    const QString long_version = version_of_length(kVersionLimit + 1);
    QTest::addRow("version past the limit: its announcement is withdrawn")
        << true
        << (R"({"update_available": true, "latest_version": ")" + long_version +
            R"(", "message": "Version )" + long_version + R"( is available."})")
               .toUtf8()
        << QStringList{kNoCheck, "1.1.0", "Never", "Never", kDownloads, ""} << false;
    QTest::addRow("version at the limit")
        << true
        << (R"({"update_available": true, "latest_version": ")" + version_of_length(kVersionLimit) +
            R"("})")
               .toUtf8()
        << QStringList{"Version " + version_of_length(kVersionLimit) + " is available.",
                       version_of_length(kVersionLimit),
                       "Never",
                       "Never",
                       kDownloads,
                       ""}
        << true;
    const QString link_at_limit =
        "https://www.example.com/" + QString(kUrlLimit - 24, u'n'); // 24: the part before
    QTest::addRow("links past the limit, link at the limit")
        << true
        << (R"({"download_url": "https://downloads.example.com/)" + QString(kUrlLimit, u'd') +
            R"(", "notes_url": ")" + link_at_limit + R"("})")
               .toUtf8()
        << QStringList{kNoCheck, "1.1.0", "Never", "Never", kDownloads, link_at_limit} << false;
    QTest::addRow("notes link past the limit")
        << true << (R"({"notes_url": ")" + link_at_limit + R"(n"})").toUtf8()
        << QStringList{kNoCheck, "1.1.0", "Never", "Never", kDownloads, ""} << false;
    QTest::addRow("message past the limit is cut")
        << true
        << (R"({"message": "Update check failed: )" + QString(kMessageLimit, u'm') + R"("})")
               .toUtf8()
        << QStringList{"Update check failed: " + QString(kMessageLimit - 22, u'm') + u'\u2026',
                       "1.1.0",
                       "Never",
                       "Never",
                       kDownloads,
                       ""}
        << false;
    QTest::addRow("untrusted stored download link is not offered")
        << true << QByteArray(R"({"message": "Update check failed: x", "severity": "warning",
                          "download_url": "https://evil.example.net/S.dmg",
                          "last_checked_at": "garbage"})")
        << QStringList{"Update check failed: x", "1.1.0", "Never", "Never", kDownloads, ""}
        << false;
}

void TstUpdateManager::restored_state() {
    QFETCH(bool, configured);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, shown);
    QFETCH(bool, available);

    if (!file.isNull())
        sv::test::write_file(sv::test::state_path(), file);
    ReleaseConfig cfg = config();
    if (!configured)
        cfg.update_manifest_url.clear();
    const auto manager = make_manager(cfg);

    QCOMPARE(manager->backendConfigured(), configured);
    QCOMPARE(manager->busy(), false);
    QCOMPARE(manager->currentVersion(), QStringLiteral("1.1.0"));
    // The manager keeps its texts whole within their limits; the pages get their shown form.
    QCOMPARE(manager->statusText(), sv::display_text(shown[0], sv::kMaxShownLine));
    QCOMPARE(manager->latestVersion(), sv::display_text(shown[1], sv::kMaxShownName));
    QCOMPARE(manager->lastCheckedText(), shown[2]);
    QCOMPARE(manager->releaseDateText(), shown[3]);
    QCOMPARE(manager->downloadUrl(), shown[4]);
    QCOMPARE(manager->notesUrl(), shown[5]);
    QCOMPARE(manager->updateAvailable(), available);
    // Reading the state never writes it.
    QCOMPARE(sv::test::read_state(), file.isNull() ? QByteArray() : file);
}

void TstUpdateManager::check_outcomes_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // The eight stored values; "@now" is the time of the check, "@error" the network error.
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QString>("title");

    QTest::addRow("latest version")
        << 200 << QByteArray(R"({"version": "1.1.0", "release_date": "2025-01-10"})")
        << QStringList{kDownloads, "@now", "1.1.0", kLatest, "", "2025-01-10", "info", "false"}
        << "Updates";
    QTest::addRow("newer version with links, kept untrimmed")
        << 200 << QByteArray(R"({"version": " 1.2.0 ", "release_date": "2025-03-01T09:00:00Z",
                          "notes_url": " https://www.example.com/notes/1.2.0 ",
                          "mac": {"url": "https://downloads.example.com/S-1.2.0.dmg", "sha256": "ab"},
                          "download_url": "https://downloads.example.com/S-1.2.0.exe"})")
        << QStringList{"https://downloads.example.com/S-1.2.0.dmg",
                       "@now",
                       " 1.2.0 ",
                       "Version  1.2.0  is available.",
                       "https://www.example.com/notes/1.2.0",
                       "2025-03-01T09:00:00Z",
                       "info",
                       "true"}
        << "Updates";
    QTest::addRow("higher patch, untrusted links dropped")
        << 200 << QByteArray(R"({"version": "1.1.1", "notes_url": "http://www.example.com/notes",
                          "mac": {"url": "https://evil.example.net/S.dmg"}})")
        << QStringList{"", "@now", "1.1.1", "Version 1.1.1 is available.", "", "", "info", "true"}
        << "Updates";
    QTest::addRow("non-ASCII version escaped")
        << 200 << QByteArray("{\"version\": \"1.2.0-\xce\xb2\"}")
        << QStringList{kDownloads, "@now", "1.2.0-\\u03b2", "Version 1.2.0-\\u03b2 is available.",
                       "",         "",     "info",          "true"}
        << "Updates";
    QTest::addRow("older version")
        << 200 << QByteArray(R"({"version": "1.0.9"})")
        << QStringList{kDownloads, "@now", "1.0.9", kLatest, "", "", "info", "false"} << "Updates";
    QTest::addRow("pre-release of the running version")
        << 200 << QByteArray(R"({"version": "1.1.0-rc1"})")
        << QStringList{kDownloads, "@now", "1.1.0-rc1", kLatest, "", "", "info", "false"}
        << "Updates";
    QTest::addRow("unparsable flat download falls back to the downloads site")
        << 200
        << QByteArray(
               R"({"version": "1.2.0", "download_url": "https://[downloads.example.com/S.dmg"})")
        << QStringList{kDownloads, "@now", "1.2.0", "Version 1.2.0 is available.",
                       "",         "",     "info",  "true"}
        << "Updates";
    const QString version_at_limit = version_of_length(kVersionLimit);
    QTest::addRow("version at the limit")
        << 200 << (R"({"version": ")" + version_at_limit + R"("})").toUtf8()
        << QStringList{kDownloads,
                       "@now",
                       version_at_limit,
                       "Version " + version_at_limit + " is available.",
                       "",
                       "",
                       "info",
                       "true"}
        << "Updates";
    // A version cut short would compare as another one: the manifest is refused.
    QTest::addRow("version past the limit")
        << 200 << (R"({"version": ")" + version_of_length(kVersionLimit + 1) + R"("})").toUtf8()
        << QStringList{"", "", "", kLongVersion, "", "", "warning", "false"}
        << "Update check failed";
    QTest::addRow("release date and notes link past their limits are dropped")
        << 200
        << (R"({"version": "1.1.0", "release_date": "2025-01-10)" + QString(60, u' ') +
            R"(", "notes_url": "https://www.example.com/)" + QString(kUrlLimit, u'n') + R"("})")
               .toUtf8()
        << QStringList{kDownloads, "@now", "1.1.0", kLatest, "", "", "info", "false"} << "Updates";
    const QStringList invalid{"", "", "", kInvalid, "", "", "warning", "false"};
    QTest::addRow("malformed JSON")
        << 200 << QByteArray(R"({"version": )") << invalid << "Update check failed";
    QTest::addRow("not UTF-8") << 200 << QByteArray("{\"version\": \"1.2\xff\"}") << invalid
                               << "Update check failed";
    QTest::addRow("empty body") << 200 << QByteArray("") << invalid << "Update check failed";
    // An object that names no version says nothing about updates: a failed check, not
    // "You are running the latest version".
    const QStringList no_version{"", "", "", kNoVersion, "", "", "warning", "false"};
    QTest::addRow("empty object") << 200 << QByteArray("{}") << no_version << "Update check failed";
    QTest::addRow("object without version")
        << 200
        << QByteArray(R"({"release_date": "2025-01-10", "notes_url": "https://www.example.com/n"})")
        << no_version << "Update check failed";
    QTest::addRow("null version") << 200 << QByteArray(R"({"version": null})") << no_version
                                  << "Update check failed";
    QTest::addRow("blank version")
        << 200 << QByteArray(R"({"version": "  "})") << no_version << "Update check failed";
    QTest::addRow("array") << 200 << QByteArray(R"([{"version": "9.0.0"}])") << invalid
                           << "Update check failed";
    QTest::addRow("null") << 200 << QByteArray("null") << invalid << "Update check failed";
    QTest::addRow("HTTP 404") << 404 << QByteArray(R"({"version": "9.0.0"})")
                              << QStringList{"", "@now", "", "@error", "", "", "warning", "false"}
                              << "Update check failed";
    QTest::addRow("HTTP 500") << 500 << QByteArray()
                              << QStringList{"", "@now", "", "@error", "", "", "warning", "false"}
                              << "Update check failed";
}

void TstUpdateManager::check_outcomes() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, stored);
    QFETCH(QString, title);

    _server->set_response(status, body);
    for (const bool manual : {false, true}) {
        sv::test::remove_state();
        const auto manager = make_manager(config());
        QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
        QSignalSpy finished_spy(manager.get(), &UpdateManager::operationFinished);
        const qsizetype requests = _server->request_heads().size();
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        run_check(*manager, manual, state_spy);
        const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);

        QCOMPARE(_server->request_heads().size(), requests + 1);
        const QByteArray head = _server->request_heads().last();
        QVERIFY2(head.startsWith("GET /update-manifest.json HTTP/1.1\r\n"), head.constData());
        QVERIFY2(head.toLower().contains("\r\ncontent-type: application/json"), head.constData());

        // Fill in what only the run knows: the time of the check and the network's wording.
        const sv::json::Json file = sv::load_optional_json(sv::test::state_path());
        QStringList expected = stored;
        const QString checked_at = QString::fromStdString(file.value("last_checked_at", ""));
        if (expected[1] == u"@now") {
            const std::optional<QDateTime> at = sv::internal::parse_dt(checked_at);
            QVERIFY2(at && at->offsetFromUtc() == 0 && checked_at.endsWith(u"+00:00"),
                     qPrintable(checked_at));
            QVERIFY(*at >= before && *at <= after);
            expected[1] = checked_at;
            QVERIFY(manager->lastCheckedText() != u"Never");
        }
        if (expected[3] == u"@error") {
            QVERIFY2(manager->statusText().startsWith(u"Update check failed: ") &&
                         manager->statusText().size() > 21,
                     qPrintable(manager->statusText()));
            expected[3] = manager->statusText();
        }
        QCOMPARE(sv::test::read_state(), state_text(expected));

        const bool available = stored[7] == u"true";
        QCOMPARE(manager->updateAvailable(), available);
        if (!available)
            QCOMPARE(manager->statusText(), sv::display_text(expected[3], sv::kMaxShownLine));
        QCOMPARE(manager->latestVersion(),
                 file.value("latest_version", "").empty()
                     ? QStringLiteral("1.1.0")
                     : sv::display_text(QString::fromStdString(file["latest_version"]),
                                        sv::kMaxShownName));
        // The link QML sees is always a trusted one: the manifest's, else the downloads site.
        QCOMPARE(manager->downloadUrl(), expected[0].isEmpty() ? kDownloads : expected[0]);

        if (!manual) {
            QCOMPARE(finished_spy.count(), 0);
            continue;
        }
        QCOMPARE(finished_spy.count(), 1);
        const QList<QVariant> report = finished_spy.takeFirst();
        QCOMPARE(report[0].toString(), title);
        QCOMPARE(report[1].toString(), QString::fromStdString(file["message"]));
        QCOMPARE(report[2].toString(), QString::fromStdString(file["severity"]));
    }
}

void TstUpdateManager::refused_checks_data() {
    QTest::addColumn<QString>("manifest_url");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("report"); // of a manual check

    QTest::addRow("not configured")
        << ""
        << "Update manifest URL is not configured."
        << QStringList{"Updates", "Update checks are not configured yet.", "warning"};
    QTest::addRow("plain HTTP") << "http://127.0.0.1:9/update-manifest.json"
                                << "Update manifest URL must use HTTPS."
                                << QStringList{"Update check failed",
                                               "Update manifest URL must use HTTPS.", "warning"};
    QTest::addRow("scheme in capitals")
        << "HTTPS://127.0.0.1:9/update-manifest.json"
        << "Update manifest URL must use HTTPS."
        << QStringList{"Update check failed", "Update manifest URL must use HTTPS.", "warning"};
}

void TstUpdateManager::refused_checks() {
    QFETCH(QString, manifest_url);
    QFETCH(QString, status);
    QFETCH(QStringList, report);

    ReleaseConfig cfg = config();
    cfg.update_manifest_url = manifest_url;
    for (const bool manual : {false, true}) {
        const auto manager = make_manager(cfg);
        QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
        QSignalSpy finished_spy(manager.get(), &UpdateManager::operationFinished);
        const qsizetype requests = _server->request_heads().size();
        manual ? manager->manualCheck() : manager->startupCheck();

        QCOMPARE(state_spy.count(), 1);
        QVERIFY(!manager->busy());
        QCOMPARE(manager->statusText(), status);
        if (manual) {
            QCOMPARE(finished_spy.count(), 1);
            QCOMPARE(finished_spy.first()[0].toString(), report[0]);
            QCOMPARE(finished_spy.first()[1].toString(), report[1]);
            QCOMPARE(finished_spy.first()[2].toString(), report[2]);
        } else {
            QCOMPARE(finished_spy.count(), 0);
        }
        QTest::qWait(50);
        QCOMPARE(state_spy.count(), 1);
        QCOMPARE(_server->request_heads().size(), requests);
        QVERIFY(!std::filesystem::exists(sv::test::state_path()));
    }
}

void TstUpdateManager::network_failure_keeps_announcement_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message"); // empty: the network's wording
    QTest::addRow("service unavailable") << 503 << QByteArray() << "";
    QTest::addRow("manifest without version")
        << 200 << QByteArray(R"({"release_date": "2025-04-01"})") << kNoVersion;
    QTest::addRow("empty object") << 200 << QByteArray("{}") << kNoVersion;
}

void TstUpdateManager::network_failure_keeps_announcement() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    _server->set_response(200, R"({"version": "1.2.0", "release_date": "2025-03-01",
        "notes_url": "https://www.example.com/notes", "mac": {"url": "https://downloads.example.com/S.dmg"}})");
    {
        const auto manager = make_manager(config());
        QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
        run_check(*manager, false, state_spy);
        QVERIFY(manager->updateAvailable());
    }
    _server->set_response(status, body);
    const auto manager = make_manager(config());
    QCOMPARE(manager->statusText(), QStringLiteral("Version 1.2.0 is available."));
    QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
    QSignalSpy finished_spy(manager.get(), &UpdateManager::operationFinished);
    run_check(*manager, true, state_spy);

    QVERIFY(manager->updateAvailable());
    QCOMPARE(manager->statusText(), QStringLiteral("Version 1.2.0 is available."));
    QCOMPARE(manager->latestVersion(), QStringLiteral("1.2.0"));
    QCOMPARE(manager->notesUrl(), QStringLiteral("https://www.example.com/notes"));
    QCOMPARE(manager->downloadUrl(), QStringLiteral("https://downloads.example.com/S.dmg"));
    QCOMPARE(manager->releaseDateText(), QStringLiteral("2025-03-01 00:00"));
    QCOMPARE(finished_spy.count(), 1);
    QCOMPARE(finished_spy.first()[0].toString(), QStringLiteral("Update check failed"));
    if (message.isEmpty())
        QVERIFY(finished_spy.first()[1].toString().startsWith(u"Update check failed: "));
    else
        QCOMPARE(finished_spy.first()[1].toString(), message);
    const sv::json::Json file = sv::load_optional_json(sv::test::state_path());
    QCOMPARE(file["update_available"], sv::json::Json(true));
    QCOMPARE(file["latest_version"], sv::json::Json("1.2.0"));
    QCOMPARE(QString::fromStdString(file["message"]), finished_spy.first()[1].toString());
}

void TstUpdateManager::overlapping_checks() {
    _server->set_response(200, R"({"version": "1.1.0"})");
    const auto manager = make_manager(config());
    QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
    QSignalSpy finished_spy(manager.get(), &UpdateManager::operationFinished);
    QList<bool> busy_seen;
    connect(manager.get(), &UpdateManager::stateChanged, this,
            [&] { busy_seen.append(manager->busy()); });
    const qsizetype requests = _server->request_heads().size();

    manager->manualCheck();
    manager->manualCheck();
    QCOMPARE(state_spy.count(), 1);
    QVERIFY(manager->busy());
    // busy off and the first outcome, then only the second outcome.
    QTRY_COMPARE_WITH_TIMEOUT(state_spy.count(), 4, kWaitMs);
    QTest::qWait(50);
    QCOMPARE(state_spy.count(), 4);
    QCOMPARE(busy_seen, (QList<bool>{true, false, false, false}));
    QCOMPARE(finished_spy.count(), 2);
    QCOMPARE(_server->request_heads().size(), requests + 2);
    QCOMPARE(manager->statusText(), kLatest);
}

void TstUpdateManager::wide_manifest_never_stalls_the_gui() {
    const QByteArray body = wide_manifest();
    QVERIFY(body.size() <= UpdateManager::kMaxManifestBytes);
    // The yardstick: what reading this manifest holds this thread for, in this build, on this
    // machine, as busy as it is now (the quicker of two readings). A handler that read it here
    // would hold the thread about as long.
    double reading_ms = 0;
    for (int round = 0; round < 2; ++round) {
        sv::test::StallTimer yardstick;
        const auto reading =
            sv::internal::read_manifest(body, sv::internal::current_platform_key());
        const double took = yardstick.elapsed_ms();
        reading_ms = round == 0 ? took : std::min(reading_ms, took);
        QCOMPARE(reading.version, QStringLiteral("1.2.0"));
    }

    _server->set_response(200, body);
    const auto manager = make_manager(config());
    QSignalSpy finished_spy(manager.get(), &UpdateManager::operationFinished);
    // The access manager reports the reply just before the update manager's own handler runs;
    // the loop's next turn shows how long that handler held the GUI thread. (Storing the outcome
    // later writes update_state.json there, on purpose, and is not measured.)
    auto *network = manager->findChild<QNetworkAccessManager *>();
    QVERIFY(network);
    sv::test::StallTimer handler;
    double handler_ms = -1;
    qsizetype outcomes_then = -1;
    connect(network, &QNetworkAccessManager::finished, this, [&](QNetworkReply *) {
        handler.restart();
        QMetaObject::invokeMethod(
            this,
            [&] {
                handler_ms = handler.elapsed_ms();
                outcomes_then = finished_spy.count();
            },
            Qt::QueuedConnection);
    });
    manager->manualCheck();
    QTRY_COMPARE_WITH_TIMEOUT(finished_spy.count(), 1, 10 * kWaitMs);
    qInfo("the reply's handler held the GUI thread for %.1f ms; reading the manifest takes %.1f ms",
          handler_ms, reading_ms);
    QCOMPARE(outcomes_then, 0); // the loop turned while the manifest was read
    QVERIFY2(handler_ms >= 0 && handler_ms < reading_ms / 5,
             qPrintable(QString("%1 ms of %2 ms").arg(handler_ms).arg(reading_ms)));
    QCOMPARE(manager->statusText(), QStringLiteral("Version 1.2.0 is available."));
}

void TstUpdateManager::manifest_read_after_the_manager_is_gone() {
    _server->set_response(200, R"({"version": "1.2.0"})");
    auto manager = make_manager(config());
    // The access manager reports the reply just before the update manager's own handler hands
    // the body to the worker; the manager is destroyed at the loop's next turn, before it can
    // collect the worker's reading.
    auto *network = manager->findChild<QNetworkAccessManager *>();
    QVERIFY(network);
    connect(network, &QNetworkAccessManager::finished, this, [&](QNetworkReply *) {
        QMetaObject::invokeMethod(
            this, [&] { manager.reset(); }, Qt::QueuedConnection);
    });
    manager->manualCheck();
    QTRY_VERIFY_WITH_TIMEOUT(!manager, kWaitMs);
    QTest::qWait(500); // the worker reads the small manifest and ends meanwhile
    QVERIFY(!std::filesystem::exists(sv::test::state_path()));
}

void TstUpdateManager::reading_is_handed_over_without_polling() {
    // The worker's reading wakes the GUI thread itself: nothing ticks on the manager while the
    // manifest is read, and the outcome arrives all the same.
    _server->set_response(200, R"({"version": "1.2.0"})");
    const auto manager = make_manager(config());
    QSignalSpy finished_spy(manager.get(), &UpdateManager::operationFinished);
    manager->manualCheck();
    auto *reply = manager->findChild<QNetworkReply *>();
    QVERIFY(reply);
    // Connected after the manager's own handler, this runs just after it handed the body over.
    bool handed_over = false;
    QStringList ticking;
    connect(reply, &QNetworkReply::finished, this, [&] {
        handed_over = true;
        for (const QTimer *timer : manager->findChildren<QTimer *>(Qt::FindDirectChildrenOnly)) {
            if (timer->isActive())
                ticking << QStringLiteral("%1 ms").arg(timer->interval());
        }
    });
    QTRY_COMPARE_WITH_TIMEOUT(finished_spy.count(), 1, kWaitMs);
    QVERIFY(handed_over);
    QVERIFY2(ticking.isEmpty(), qPrintable(ticking.join(u", ")));
    QCOMPARE(manager->statusText(), QStringLiteral("Version 1.2.0 is available."));
}

void TstUpdateManager::refused_thread_reads_the_manifest_here() {
    // No thread to be had: the manifest is read on the GUI thread all the same, and the log
    // says why.
    sv::test::LogCapture log("core.update_manager");
    _server->set_response(200, R"({"version": "1.2.0"})");
    const auto manager = make_manager(config());
    QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
    sv::threads::fail_next_starts_for_testing(1);
    run_check(*manager, true, state_spy);
    QCOMPARE(manager->statusText(), QStringLiteral("Version 1.2.0 is available."));
    QCOMPARE(log.lines(QStringLiteral("WARNING")),
             QStringList({"WARNING core.update_manager: Update manifest read on the GUI thread: "
                          "cannot start a thread (Resource temporarily unavailable)"}));
}

void TstUpdateManager::unwritable_state_file() {
    // A directory in the way: the atomic replace fails, the outcome stays in memory.
    std::filesystem::create_directories(sv::test::state_path() / "blocker");
    _server->set_response(200, R"({"version": "1.3.0"})");
    const auto manager = make_manager(config());
    QSignalSpy state_spy(manager.get(), &UpdateManager::stateChanged);
    QSignalSpy finished_spy(manager.get(), &UpdateManager::operationFinished);
    run_check(*manager, true, state_spy);

    QVERIFY(manager->updateAvailable());
    QCOMPARE(manager->statusText(), QStringLiteral("Version 1.3.0 is available."));
    QCOMPARE(finished_spy.count(), 1);
    QCOMPARE(finished_spy.first()[0].toString(), QStringLiteral("Updates"));
    QVERIFY(std::filesystem::is_directory(sv::test::state_path()));
    sv::test::remove_state();
}

QTEST_MAIN(TstUpdateManager)
#include "tst_update_manager.moc"
