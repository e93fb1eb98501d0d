// The update-center window on the offscreen platform: it loads, shows the update manager's
// state as plain text, its buttons call the manager, and it opens and closes like a dialog.

#include "core/display_text.h"
#include "core/updates/update_manager.h"
#include "ui/app_dir.h"
#include "ui/qml_shell/pages/update_center_host.h"
#include "update_test_fixture.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include <memory>

using sv::ReleaseConfig;
using sv::UpdateManager;
using sv::ui::QmlUpdateCenterHost;

namespace {

// Drives the update-center window through its QML items and checks it against a real
// UpdateManager. Each test builds a manager and then a QmlUpdateCenterHost on it, finds items by
// object name, clicks them through their signal and compares the displayed text with the manager's
// state. Manifests come from one local server shared by the tests, and a catcher records the
// addresses that buttons open. The manager is declared before the host, so it outlives the host
// that points to it. This constant is the upper limit, 30 seconds, for waiting on a reply.
constexpr int kWaitMs = 30000;

// Searches the whole object tree below the window and returns null when no item has that name;
// text_of and click turn this into a readable failure.
QQuickItem *item(QmlUpdateCenterHost &host, const char *name) {
    return host.window()->findChild<QQuickItem *>(QString::fromLatin1(name));
}

// A missing item yields a marker with its name, so a comparison fails with a useful message
// instead of a crash.
QString text_of(QmlUpdateCenterHost &host, const char *name) {
    QQuickItem *found = item(host, name);
    return found ? found->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
}

// What QML's onClicked sees, without depending on the style's geometry.
void click(QmlUpdateCenterHost &host, const char *name) {
    QQuickItem *button = item(host, name);
    // A failed check leaves only this helper; the test is marked as failed but continues after the
    // call.
    QVERIFY2(button, name);
    // Emitting the signal would work on a disabled button too, so the state a user depends on is
    // checked first.
    QVERIFY2(button->isEnabled(), name);
    // Sender and receiver share a thread, so the QML handler has run by the time this returns.
    QVERIFY(QMetaObject::invokeMethod(button, "clicked"));
}

} // namespace

// initTestCase runs once and sets up the server and the catcher; init removes the saved state
// before each test, so that no test sees the results of an earlier one.
class TstUpdateCenter : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init() { sv::test::remove_state(); }
    void loads_with_its_context();
    void shows_the_manager_state_as_plain_text();
    void long_manifest_texts_shown_bounded();
    void buttons_call_the_manager();
    void show_and_close();
    void missing_document_fails();

private:
    // Needs the server to be listening, as it puts the server's address into the settings.
    ReleaseConfig config() const;
    std::unique_ptr<sv::test::ManifestServer> _server;
    // Not owned through this pointer: the test object is its parent and deletes it.
    sv::test::UrlCatcher *_catcher = nullptr;
};

void TstUpdateCenter::initTestCase() {
    // Tests close the only visible window, which would otherwise ask the application to quit while
    // later tests still need it.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    sv::test::trust_test_ca();
    _server = std::make_unique<sv::test::ManifestServer>(sv::test::data_path("server.crt"),
                                                         sv::test::data_path("server.key"));
    // When this fails, Qt Test skips the remaining tests, so none of them runs without a server.
    QVERIFY(_server->listen());
    _catcher = new sv::test::UrlCatcher;
    _catcher->setParent(this);
}

ReleaseConfig TstUpdateCenter::config() const {
    ReleaseConfig cfg;
    // With an explicit manifest address no API base is needed, and the channel does not change the
    // address.
    cfg.update_manifest_url = _server->url();
    cfg.downloads_url = QStringLiteral("https://downloads.example.com");
    cfg.website_url = QStringLiteral("https://www.example.com/");
    return cfg;
}

// Checks the names under which the QML document reaches its C++ objects; renaming one here or
// there breaks the bindings.
void TstUpdateCenter::loads_with_its_context() {
    UpdateManager manager(config(), QStringLiteral("client"));
    QmlUpdateCenterHost host(&manager);

    QVERIFY(host.window());
    QVERIFY(!host.isVisible());
    QQmlContext *context = host.engine()->rootContext();
    QCOMPARE(context->contextProperty("updateCenterHost").value<QObject *>(), &host);
    QCOMPARE(context->contextProperty("updateManager").value<QObject *>(), &manager);
    QVERIFY(context->contextProperty("dialogController").value<QObject *>());
    // The host is exposed under two names, once for its own page and once as the dialog host.
    QCOMPARE(context->contextProperty("quickDialogHost").value<QObject *>(), &host);

    const QMetaProperty title =
        host.metaObject()->property(host.metaObject()->indexOfProperty("windowTitle"));
    // A constant property can be used in QML bindings without a change signal.
    QVERIFY(title.isConstant());
    QCOMPARE(title.read(&host).toString(), QStringLiteral("Check for Updates"));
    QCOMPARE(host.window()->title(), QStringLiteral("Check for Updates"));
}

// Follows one successful check from the untouched window to the displayed result.
void TstUpdateCenter::shows_the_manager_state_as_plain_text() {
    // Remote text that looks like markup must reach the screen as the characters it is.
    _server->set_response(200, R"({"version": "<b>9.0.0</b>", "release_date": "2025-03-01",
        "notes_url": "https://www.example.com/notes"})");
    UpdateManager manager(config(), QStringLiteral("client"));
    QmlUpdateCenterHost host(&manager);

    QCOMPARE(text_of(host, "statusText"), QStringLiteral("No update check performed yet."));
    QCOMPARE(text_of(host, "currentVersionText"), QStringLiteral("1.1.0"));
    // Until a manifest has arrived, the installed version is shown as the latest one.
    QCOMPARE(text_of(host, "latestVersionText"), QStringLiteral("1.1.0"));
    QCOMPARE(text_of(host, "lastCheckedText"), QStringLiteral("Never"));
    // No notes address is known yet; the manifest supplies it.
    QVERIFY(!item(host, "releaseNotesButton")->isEnabled());

    click(host, "checkButton");
    // The event loop has not run since the click, so the reply cannot have arrived and the busy
    // state is certain to be seen.
    QVERIFY(!item(host, "checkButton")->isEnabled()); // busy
    // The macro runs the event loop between attempts, which lets the server answer and the text
    // update.
    QTRY_COMPARE_WITH_TIMEOUT(text_of(host, "statusText"),
                              QStringLiteral("Version <b>9.0.0</b> is available."), kWaitMs);
    QVERIFY(item(host, "checkButton")->isEnabled());
    QCOMPARE(text_of(host, "latestVersionText"), QStringLiteral("<b>9.0.0</b>"));
    QCOMPARE(text_of(host, "releaseDateText"), manager.releaseDateText());
    QCOMPARE(text_of(host, "lastCheckedText"), manager.lastCheckedText());
    // Guards the comparison above, which would also hold if neither side had changed.
    QVERIFY(text_of(host, "lastCheckedText") != u"Never");
    QCOMPARE(text_of(host, "reportText"), QStringLiteral("Version <b>9.0.0</b> is available."));
    QVERIFY(item(host, "releaseNotesButton")->isEnabled());

    const int plain_text = 0; // Text.PlainText
    // Goes by the name suffix, so a text item added later is covered if its object name ends in
    // "Text".
    for (QQuickItem *text : host.window()->findChildren<QQuickItem *>()) {
        if (text->objectName().endsWith(u"Text"))
            QCOMPARE(text->property("textFormat").toInt(), plain_text);
    }
}

void TstUpdateCenter::long_manifest_texts_shown_bounded() {
    // A version as long as the manager keeps, behind a right-to-left override and a line break.
    const QByteArray version = "\\u202e9.0.0\\n" + QByteArray("1.").repeated(60) + "1";
    // The JSON parser decodes the escapes, so the version has 1 + 5 + 1 + 121 = 128 characters:
    // the override, "9.0.0", the line break and the long tail.
    _server->set_response(200,
                          R"({"version": ")" + version + R"(", "release_date": "2025-03-01"})");
    UpdateManager manager(config(), QStringLiteral("client"));
    QmlUpdateCenterHost host(&manager);

    click(host, "checkButton");
    // The click disabled the button synchronously, so its being enabled again means that the check
    // has ended.
    QTRY_VERIFY_WITH_TIMEOUT(item(host, "checkButton")->isEnabled(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!text_of(host, "reportText").isEmpty(), kWaitMs);
    // Limits the length in UTF-16 units and rejects both control characters.
    const auto one_bounded_line = [](const QString &text, qsizetype max) {
        return text.size() <= max && !text.contains(QChar(0x202E)) && !text.contains(u'\n');
    };
    const QString latest = text_of(host, "latestVersionText");
    // The override is gone and the line break has become a space, so "9.0.0" and the tail stand on
    // one line.
    QVERIFY2(latest.startsWith(QStringLiteral("9.0.0 1.1.1.")), qPrintable(latest.left(40)));
    QVERIFY2(one_bounded_line(latest, sv::kMaxShownName), qPrintable(latest.left(40)));
    // These hold the version inside a sentence, so the larger unit, the whole line, is what must
    // stay within its limit.
    for (const char *name : {"statusText", "reportText"}) {
        const QString shown = text_of(host, name);
        QVERIFY2(one_bounded_line(shown, sv::kMaxShownLine), qPrintable(shown.left(40)));
    }
}

void TstUpdateCenter::buttons_call_the_manager() {
    // Written before the manager is created, so the notes address is there without any check
    // having run.
    sv::test::write_file(sv::test::state_path(),
                         R"({"notes_url": "https://www.example.com/notes/1.2"})");
    ReleaseConfig cfg = config();
    cfg.update_manifest_url.clear(); // no network: the check reports at once
    UpdateManager manager(cfg, QStringLiteral("client"));
    QmlUpdateCenterHost host(&manager);
    QSignalSpy finished_spy(&manager, &UpdateManager::operationFinished);
    // The catcher is shared, so addresses from earlier tests must be dropped first.
    _catcher->opened.clear();

    click(host, "checkButton");
    // Counted without waiting: with no address to ask, the manager reports during the click.
    QCOMPARE(finished_spy.count(), 1);
    // takeFirst also empties the spy, so the later count of 0 shows that opening pages reports no
    // operation.
    QCOMPARE(finished_spy.takeFirst()[1].toString(),
             QStringLiteral("Update checks are not configured yet."));
    QCOMPARE(text_of(host, "reportText"), QStringLiteral("Update checks are not configured yet."));

    click(host, "downloadButton");
    click(host, "releaseNotesButton");
    // The download page is the website address plus "download", joined without a second slash
    // although the setting ends in one; the downloads address is not used here.
    QCOMPARE(_catcher->opened, (QList<QUrl>{QUrl("https://www.example.com/download"),
                                            QUrl("https://www.example.com/notes/1.2")}));
    QCOMPARE(finished_spy.count(), 0);

    host.show_center();
    QVERIFY(host.isVisible());
    // Attached after showing, so only the close is counted.
    QSignalSpy finished(&host, &QmlUpdateCenterHost::finished);
    click(host, "closeButton");
    QVERIFY(!host.isVisible());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first()[0].toInt(), 0);
    // A closed window forgets its last report.
    QCOMPARE(text_of(host, "reportText"), QString());
    QCOMPARE(item(host, "reportText")->isVisible(), false);
}

// The parent window is declared before the host because the getter hands out its address.
void TstUpdateCenter::show_and_close() {
    UpdateManager manager(config(), QStringLiteral("client"));
    QWindow parent;
    QmlUpdateCenterHost host(
        &manager, {.parent = nullptr, .parent_window_getter = [&parent] { return &parent; }});
    QSignalSpy rejected(&host, &QmlUpdateCenterHost::rejected);
    QSignalSpy finished(&host, &QmlUpdateCenterHost::finished);

    // Closing a hidden window must not emit signals, or a caller would see a dialog end that never
    // opened.
    host.closeWindow(); // hidden: nothing to end
    QCOMPARE(rejected.count(), 0);
    QCOMPARE(finished.count(), 0);

    QQuickWindow *window = host.window();
    host.show_center();
    // A second call while the window is open must neither create another window nor fail.
    host.show_center();
    QCOMPARE(host.window(), window);
    QVERIFY(host.isVisible());
    QCOMPARE(window->transientParent(), &parent);

    host.closeWindow();
    QVERIFY(!host.isVisible());
    // One close gives one rejected and one finished with code 0.
    QCOMPARE(rejected.count(), 1);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first()[0].toInt(), 0);

    host.show_center(); // the same document again, state kept
    QVERIFY(host.isVisible());
    QCOMPARE(host.window(), window);
    host.closeWindow();
    // The spy was not cleared, so 2 means one signal for each of the two real closes.
    QCOMPARE(finished.count(), 2);
}

// Moves the QML document away for a moment, so the test needs write access to the pages directory.
void TstUpdateCenter::missing_document_fails() {
    const std::filesystem::path document = sv::ui::pages_dir() / "UpdateCenterWindow.qml";
    const std::filesystem::path aside = sv::ui::pages_dir() / "UpdateCenterWindow.qml.aside";
    std::filesystem::rename(document, aside);
    UpdateManager manager(config(), QStringLiteral("client"));
    // Stays empty if the constructor does not throw, which makes the final comparison fail.
    QString error;
    try {
        QmlUpdateCenterHost host(&manager);
    } catch (const std::runtime_error &failure) {
        error = QString::fromUtf8(failure.what());
    }
    // Put back before comparing, because a failed QCOMPARE returns at once and would leave the
    // document missing for later runs.
    std::filesystem::rename(aside, document);
    QCOMPARE(error, QStringLiteral("Failed to load UpdateCenterWindow.qml"));
}

// Creates a GUI application, which the Qt Quick windows require.
QTEST_MAIN(TstUpdateCenter)
#include "tst_update_center.moc"
