// Trusted links: what the update manager keeps from a manifest and what it opens in the
// browser. A URL handler stands in for the desktop, so nothing reaches a real browser.

#include "core/updates/update_manager.h"
#include "core/utf8.h"
#include "update_test_fixture.h"

#include <QtTest>

#include <memory>

using sv::ReleaseConfig;
using sv::UpdateManager;

namespace {

constexpr int kWaitMs = 30000;

ReleaseConfig link_config() {
    ReleaseConfig cfg;
    // Never contacted here: only its host counts for the trust rule.
    cfg.update_manifest_url = QStringLiteral("https://updates.example.com:8443/m/client.json");
    cfg.downloads_url = QStringLiteral("https://Downloads.Example.com/");
    cfg.website_url = QStringLiteral("  https://www.example.com///  ");
    return cfg;
}

void store_notes_url(const QString &notes_url) {
    sv::json::Json state = sv::json::Json::object();
    state["notes_url"] = sv::utf8::encode(notes_url);
    sv::test::write_file(sv::test::state_path(), QByteArray::fromStdString(state.dump()));
}

} // namespace

class TstUpdateLinks : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init() { sv::test::remove_state(); }
    void release_notes_data();
    void release_notes();
    void manifest_links_data();
    void manifest_links();
    void download_page_data();
    void download_page();
    void download_url_seen_by_qml_data();
    void download_url_seen_by_qml();

private:
    sv::test::UrlCatcher *_catcher = nullptr;
};

void TstUpdateLinks::initTestCase() {
    sv::test::trust_test_ca();
    _catcher = new sv::test::UrlCatcher;
    _catcher->setParent(this);
}

void TstUpdateLinks::release_notes_data() {
    QTest::addColumn<QString>("notes_url");
    QTest::addColumn<QString>("opened"); // empty: refused

    QTest::addRow("website host") << "https://www.example.com/notes/1.2"
                                  << "https://www.example.com/notes/1.2";
    QTest::addRow("downloads host, other case") << "https://DOWNLOADS.example.com/n"
                                                << "https://DOWNLOADS.example.com/n";
    QTest::addRow("manifest host, scheme in capitals, other port")
        << "HTTPS://updates.example.com:9443/n"
        << "HTTPS://updates.example.com:9443/n";
    QTest::addRow("surrounding white space trimmed") << " https://www.example.com/n\t"
                                                     << "https://www.example.com/n";
    QTest::addRow("user name before a trusted host") << "https://someone@www.example.com/n"
                                                     << "";
    QTest::addRow("user name and password before a trusted host") << "https://u:p@www.example.com/n"
                                                                  << "";
    QTest::addRow("plain HTTP") << "http://www.example.com/notes"
                                << "";
    QTest::addRow("other host") << "https://evil.example.net/notes"
                                << "";
    QTest::addRow("trusted name as a subdomain") << "https://www.example.com.evil.net/"
                                                 << "";
    QTest::addRow("trusted name as user information") << "https://www.example.com@evil.net/"
                                                      << "";
    QTest::addRow("trusted name with a port as user information")
        << "https://www.example.com:443@evil.net/"
        << "";
    QTest::addRow("trusted name after a fragment") << "https://evil.net#@www.example.com/"
                                                   << "";
    QTest::addRow("trusted name after a query") << "https://evil.net?@www.example.com/"
                                                << "";
    // A tolerant parser reads these hosts as trusted; a browser goes to evil.net.
    QTest::addRow("backslash before trusted host") << "https://evil.net\\@www.example.com/"
                                                   << "";
    QTest::addRow("backslash after trusted host") << "https://www.example.com\\@evil.net/"
                                                  << "";
    QTest::addRow("encoded dot in host") << "https://www%2Eexample.com/"
                                         << "";
    QTest::addRow("encoded at sign") << "https://evil.net%40www.example.com/"
                                     << "";
    QTest::addRow("tab inside host") << "https://www.exa\tmple.com/"
                                     << "";
    QTest::addRow("unbalanced bracket") << "https://[www.example.com/"
                                        << "";
    QTest::addRow("no host") << "https:/www.example.com/notes"
                             << "";
    QTest::addRow("relative") << "//www.example.com/notes"
                              << "";
    QTest::addRow("empty") << ""
                           << "";
}

void TstUpdateLinks::release_notes() {
    QFETCH(QString, notes_url);
    QFETCH(QString, opened);

    store_notes_url(notes_url);
    UpdateManager manager(link_config(), QStringLiteral("client"));
    QSignalSpy finished_spy(&manager, &UpdateManager::operationFinished);
    _catcher->opened.clear();
    manager.openReleaseNotes();

    if (opened.isEmpty()) {
        QCOMPARE(_catcher->opened, QList<QUrl>{});
        QCOMPARE(finished_spy.count(), 1);
        QCOMPARE(finished_spy.first(),
                 (QList<QVariant>{"Updates",
                                  "Release notes URL is not trusted for this release channel.",
                                  "warning"}));
        return;
    }
    QCOMPARE(finished_spy.count(), 0);
    QCOMPARE(_catcher->opened.size(), 1);
    const QUrl url = _catcher->opened.first();
    QCOMPARE(url, QUrl(opened, QUrl::StrictMode));
    QVERIFY(QSet<QString>({"www.example.com", "downloads.example.com", "updates.example.com"})
                .contains(url.host()));
}

void TstUpdateLinks::manifest_links_data() {
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("download"); // the stored download_url

    QTest::addRow("trusted links kept, trimmed")
        << QByteArray(R"({"version": "1.2.0", "notes_url": " https://www.example.com/n ",
                          "mac": {"url": " https://downloads.example.com/S.dmg "}})")
        << "https://www.example.com/n"
        << "https://downloads.example.com/S.dmg";
    QTest::addRow("untrusted links dropped")
        << QByteArray(R"({"version": "1.2.0", "notes_url": "https://www.example.com\\@evil.net/",
                          "mac": {"url": "https://downloads.example.com.evil.net/S.dmg"}})")
        << ""
        << "";
    QTest::addRow("no platform download: the downloads site when trusted")
        << QByteArray(R"({"version": "1.2.0", "mac": {"url": ""}})") << ""
        << "https://Downloads.Example.com/";
    QTest::addRow("other platform's flat installer: the downloads site")
        << QByteArray(
               R"({"version": "1.2.0", "download_url": "https://downloads.example.com/S.msi"})")
        << ""
        << "https://Downloads.Example.com/";
    QTest::addRow("credentials in links dropped")
        << QByteArray(R"({"version": "1.2.0", "notes_url": "https://u:p@www.example.com/n",
                          "mac": {"url": "https://token@downloads.example.com/S.dmg"}})")
        << ""
        << "";
    QTest::addRow("manifest host trusted")
        << QByteArray(R"({"version": "1.2.0", "notes_url": "https://127.0.0.1:1/n"})")
        << "https://127.0.0.1:1/n"
        << "https://Downloads.Example.com/";
}

void TstUpdateLinks::manifest_links() {
    QFETCH(QByteArray, manifest);
    QFETCH(QString, notes);
    QFETCH(QString, download);

    sv::test::ManifestServer server(sv::test::data_path("server.crt"),
                                    sv::test::data_path("server.key"));
    QVERIFY(server.listen());
    server.set_response(200, manifest);
    ReleaseConfig cfg = link_config();
    cfg.update_manifest_url = server.url();
    UpdateManager manager(cfg, QStringLiteral("client"));
    QSignalSpy finished_spy(&manager, &UpdateManager::operationFinished);
    manager.manualCheck();
    QVERIFY(finished_spy.wait(kWaitMs));
    QCOMPARE(finished_spy.first()[0].toString(), QStringLiteral("Updates"));

    QCOMPARE(manager.notesUrl(), notes);
    const sv::json::Json state = sv::load_optional_json(sv::test::state_path());
    QCOMPARE(QString::fromStdString(state["notes_url"]), notes);
    QCOMPARE(QString::fromStdString(state["download_url"]), download);
    QCOMPARE(manager.downloadUrl(), download.isEmpty() ? cfg.downloads_url : download);
}

void TstUpdateLinks::download_page_data() {
    QTest::addColumn<QString>("website");
    QTest::addColumn<QString>("opened"); // empty: refused

    QTest::addRow("trailing slashes") << "  https://www.example.com///  "
                                      << "https://www.example.com/download";
    QTest::addRow("no trailing slash") << "https://www.example.com"
                                       << "https://www.example.com/download";
    QTest::addRow("with a path") << "https://www.example.com/en/"
                                 << "https://www.example.com/en/download";
    QTest::addRow("empty website") << ""
                                   << "";
    QTest::addRow("plain HTTP website") << "http://www.example.com"
                                        << "";
}

void TstUpdateLinks::download_page() {
    QFETCH(QString, website);
    QFETCH(QString, opened);

    ReleaseConfig cfg = link_config();
    cfg.website_url = website;
    UpdateManager manager(cfg, QStringLiteral("client"));
    QSignalSpy finished_spy(&manager, &UpdateManager::operationFinished);
    _catcher->opened.clear();
    manager.openDownloadPage();

    if (opened.isEmpty()) {
        QCOMPARE(_catcher->opened, QList<QUrl>{});
        QCOMPARE(finished_spy.count(), 1);
        QCOMPARE(finished_spy.first(),
                 (QList<QVariant>{"Updates", "Download page is not available.", "warning"}));
    } else {
        QCOMPARE(finished_spy.count(), 0);
        QCOMPARE(_catcher->opened, QList<QUrl>{QUrl(opened)});
    }
}

void TstUpdateLinks::download_url_seen_by_qml_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("downloads");
    QTest::addColumn<QString>("expected");

    QTest::addRow("stored trusted link") << "https://downloads.example.com/S.dmg"
                                         << "https://downloads.example.com"
                                         << "https://downloads.example.com/S.dmg";
    QTest::addRow("stored link from other settings") << "https://old.example.org/S.dmg"
                                                     << "https://downloads.example.com"
                                                     << "https://downloads.example.com";
    QTest::addRow("nothing stored, HTTP downloads site") << ""
                                                         << "http://downloads.example.com"
                                                         << "";
    QTest::addRow("nothing stored, no downloads site") << ""
                                                       << ""
                                                       << "";
}

void TstUpdateLinks::download_url_seen_by_qml() {
    QFETCH(QString, stored);
    QFETCH(QString, downloads);
    QFETCH(QString, expected);

    sv::json::Json state = sv::json::Json::object();
    state["download_url"] = sv::utf8::encode(stored);
    sv::test::write_file(sv::test::state_path(), QByteArray::fromStdString(state.dump()));
    ReleaseConfig cfg = link_config();
    cfg.downloads_url = downloads;
    UpdateManager manager(cfg, QStringLiteral("client"));
    QCOMPARE(manager.downloadUrl(), expected);
}

QTEST_MAIN(TstUpdateLinks)
#include "tst_update_links.moc"
