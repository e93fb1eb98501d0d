// The standalone window host: loading and its errors, context properties, the transient parent,
// and the accept / reject / finished protocol of each showing, on the offscreen platform (where
// showing and hiding a window are synchronous).
#include "support/log_capture.h"
#include "ui/app_dir.h"
#include "ui/qml_shell/pages/quick_window_host.h"
#include "ui/qml_shell/typography.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTest>
#include <QWindow>

#include <memory>
#include <stdexcept>

using sv::test::LogCapture;
using sv::ui::QmlQuickWindowHost;
using sv::ui::QuickWindowLoadError;

namespace {

// Records the host's signals in emission order.
class SignalLog : public QObject {
public:
    // Declare the log after the host: it is then destroyed first, which drops its connections, and
    // nothing from the host's destructor reaches it. closeDirect is read at the moment of the
    // signal, so the entry shows the value a listener would see, as 1 or 0.
    explicit SignalLog(QmlQuickWindowHost *host) {
        connect(host, &QmlQuickWindowHost::accepted, this, [this] { events << "accepted"; });
        connect(host, &QmlQuickWindowHost::rejected, this, [this] { events << "rejected"; });
        connect(host, &QmlQuickWindowHost::finished, this,
                [this](int r) { events << QString("finished(%1)").arg(r); });
        connect(host, &QmlQuickWindowHost::visibleChanged, this,
                [this] { events << "visibleChanged"; });
        connect(host, &QmlQuickWindowHost::_closeDirectChanged, this,
                [this, host] { events << QString("closeDirect=%1").arg(host->closeDirect()); });
    }
    // Hands over the events so far and empties the log, so each comparison covers just the steps
    // since the last take().
    QStringList take() {
        QStringList out = events;
        events.clear();
        return out;
    }
    QStringList events;
};

// A derived host whose hooks the test controls and counts.
class HookedHost : public QmlQuickWindowHost {
public:
    // Starts without a page, so a test has to call load_window() before it can show the host.
    HookedHost()
        : QmlQuickWindowHost(std::nullopt) {}
    void prepare_direct_close() override { calls << "prepare_direct_close"; }
    bool allow_accept = true;
    bool allow_reject = true;
    QStringList calls;

protected:
    // Both hooks are asked before a close begins; a false answer leaves the window and the
    // closeDirect flag as they were.
    bool _can_accept() override { return allow_accept; }
    bool _can_reject() override { return allow_reject; }
    void _before_close() override { calls << "before_close"; }
};

// Gives the message of a load error, or an empty string if the action succeeds. Other exception
// types pass through and fail the test.
QString error_of(const std::function<void()> &action) {
    try {
        action();
    } catch (const QuickWindowLoadError &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

} // namespace

class TstQuickWindowHost : public QObject {
    Q_OBJECT

private slots:
    // The tests hide and close their windows again and again; with Qt's default, closing the last
    // visible one would ask the application to quit.
    void initTestCase() { QGuiApplication::setQuitOnLastWindowClosed(false); }
    void host_without_window();
    void constructor_loads_or_fails();
    void second_load_fails();
    void root_that_is_not_a_window();
    void context_properties_in_order();
    void transient_parent_choice();
    void host_initiated_close_data();
    void host_initiated_close();
    void close_the_host_did_not_start();
    void refused_close_keeps_result_pending();
    void hooks_can_refuse();
    void each_showing_ends_once();
    void result_pending_from_before_load();
    void reject_on_hidden_window();
    void visible_at_creation();
    void page_uses_dialog_controller();
    void destroyed_host_emits_no_result();
};

void TstQuickWindowHost::host_without_window() {
    QmlQuickWindowHost host;
    QCOMPARE(host.window(), nullptr);
    QVERIFY(!host.isVisible());
    // Without a window these calls must do nothing, rather than crash or remember a wish to be
    // shown.
    host.show();
    host.raise_();
    host.activateWindow();
    QVERIFY(!host.isVisible());
    QVERIFY(!host.closeDirect());
    QCOMPARE(host.dialog_controller()->parent(), &host);
    QVERIFY(host.engine()->importPathList().contains(sv::ui::to_qstring(sv::ui::assets_qml_dir())));
}

void TstQuickWindowHost::constructor_loads_or_fails() {
    QmlQuickWindowHost host(QString("DialogWindow.qml"));
    QVERIFY(host.window() != nullptr);
    QVERIFY(!host.isVisible());
    QCOMPARE(error_of([] { QmlQuickWindowHost missing(QString("Missing.qml")); }),
             "Failed to load Missing.qml");
    QCOMPARE(error_of([] { QmlQuickWindowHost broken(QString("Broken.qml")); }),
             "Failed to load Broken.qml");
}

void TstQuickWindowHost::second_load_fails() {
    // The second load must fail before it changes anything: the window stays the same, the engine
    // keeps one root, and the page still has "one" and not "two".
    QmlQuickWindowHost host(QString("DialogWindow.qml"), {{"extraValue", QVariant("one")}});
    QQuickWindow *window = host.window();
    QCOMPARE(error_of([&] {
                 host.load_window("VisibleWindow.qml", {{"extraValue", QVariant("two")}});
             }),
             "Quick window already loaded");
    QCOMPARE(host.window(), window);
    QCOMPARE(host.engine()->rootObjects().size(), 1);
    QCOMPARE(window->property("extra").toString(), "one");
}

void TstQuickWindowHost::root_that_is_not_a_window() {
    QmlQuickWindowHost host;
    QCOMPARE(error_of([&] { host.load_window("ItemRoot.qml", {}); }),
             "ItemRoot.qml root is not a QQuickWindow");
    // No window is stored after this failure, so the next load is not turned away as "already
    // loaded" but gets as far as checking the root.
    QCOMPARE(host.window(), nullptr);
    // The engine keeps that first root, so a later load fails the same way.
    QCOMPARE(error_of([&] { host.load_window("DialogWindow.qml", {}); }),
             "DialogWindow.qml root is not a QQuickWindow");
}

void TstQuickWindowHost::context_properties_in_order() {
    QObject own_typography;
    // A property passed by the caller wins over the host's default of the same name, here
    // uiTypography, while the host's own dialogController and quickDialogHost stay available. The
    // object is declared before the host so that it outlives the engine that refers to it.
    QmlQuickWindowHost host(QString("DialogWindow.qml"),
                            {{"extraValue", QVariant(7)}, {"uiTypography", &own_typography}});
    QQmlContext *context = host.engine()->rootContext();
    QCOMPARE(context->contextProperty("dialogController").value<QObject *>(),
             host.dialog_controller());
    QCOMPARE(context->contextProperty("quickDialogHost").value<QObject *>(), &host);
    QCOMPARE(context->contextProperty("uiTypography").value<QObject *>(), &own_typography);
    QCOMPARE(host.window()->property("extra").toString(), "7");

    QmlQuickWindowHost plain(QString("DialogWindow.qml"));
    QCOMPARE(plain.engine()->rootContext()->contextProperty("uiTypography").value<QObject *>(),
             sv::ui::registry::typography_bridge());
    QCOMPARE(plain.window()->property("family").toString(),
             sv::ui::registry::typography_bridge()->familyUI());
}

// The parent is chosen anew at each show(), in this order: the window set explicitly, the getter's
// window, then the application's focus window.
void TstQuickWindowHost::transient_parent_choice() {
    QWindow focus_window;
    focus_window.resize(50, 50);
    focus_window.show();
    focus_window.requestActivate();
    // Activation may arrive later than the call, and the fallback cases below depend on this
    // window really having the focus.
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::focusWindow(), &focus_window, 10000);
    QWindow explicit_parent;
    QWindow from_getter;

    int getter_calls = 0;
    QmlQuickWindowHost both(std::nullopt, {}, {.parent_window_getter = [&]() -> QWindow * {
                                ++getter_calls;
                                return &from_getter;
                            }});
    both.load_window("DialogWindow.qml", {});
    both.set_parent_window(&explicit_parent);
    both.show();
    QCOMPARE(both.window()->transientParent(), &explicit_parent);
    // The getter is not even called while an explicit parent is set.
    QCOMPARE(getter_calls, 0);
    both.reject();
    // Clearing the explicit parent lets the next showing reach the getter, which is then called
    // exactly once.
    both.set_parent_window(nullptr);
    both.show();
    QCOMPARE(both.window()->transientParent(), &from_getter);
    QCOMPARE(getter_calls, 1);
    both.reject();

    QmlQuickWindowHost null_getter(QString("DialogWindow.qml"), {},
                                   {.parent_window_getter = []() -> QWindow * { return nullptr; }});
    null_getter.show();
    // A getter that returns null counts as having no answer, so the focus window is used.
    QCOMPARE(null_getter.window()->transientParent(), &focus_window);
    null_getter.reject();

    // An exception from the getter must not escape show(): it is logged at debug level and the
    // focus window is used. The two showings below ask the getter twice, hence two equal lines.
    LogCapture log("ui.qml_shell.pages.quick_window_host");
    QmlQuickWindowHost failing(QString("DialogWindow.qml"), {},
                               {.parent_window_getter = []() -> QWindow * {
                                   throw std::runtime_error("no main window");
                               }});
    failing.show();
    QCOMPARE(failing.window()->transientParent(), &focus_window);
    failing.reject();
    failing.show();
    QCOMPARE(log.lines(),
             QStringList({"DEBUG ui.qml_shell.pages.quick_window_host: parent_window_getter "
                          "failed: no main window",
                          "DEBUG ui.qml_shell.pages.quick_window_host: parent_window_getter "
                          "failed: no main window"}));
    failing.reject();
}

void TstQuickWindowHost::host_initiated_close_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("events");
    // The order matters to listeners: closeDirect is raised before the window hides and lowered
    // before the result is announced, so a handler of accepted or finished already sees it false.
    // The specific signal comes before finished, which carries 1 for accept and 0 for reject.
    const QStringList accepted{"closeDirect=1", "visibleChanged", "closeDirect=0", "accepted",
                               "finished(1)"};
    const QStringList rejected{"closeDirect=1", "visibleChanged", "closeDirect=0", "rejected",
                               "finished(0)"};
    QTest::addRow("accept") << "accept" << accepted;
    QTest::addRow("reject") << "reject" << rejected;
    // requestClose() and close() have no result of their own and end the showing exactly as
    // reject() does.
    QTest::addRow("requestClose") << "requestClose" << rejected;
    QTest::addRow("close") << "close" << rejected;
    QTest::addRow("requestClose from the page") << "page requestClose" << rejected;
}

void TstQuickWindowHost::host_initiated_close() {
    QFETCH(QString, how);
    QFETCH(QStringList, events);
    QmlQuickWindowHost host(QString("DialogWindow.qml"));
    SignalLog log(&host);
    host.show();
    QVERIFY(host.isVisible());
    // Takes the event of the showing itself, so that the next comparison starts with the close.
    QCOMPARE(log.take(), QStringList{"visibleChanged"});
    if (how == "accept")
        host.accept();
    else if (how == "reject")
        host.reject();
    else if (how == "requestClose")
        host.requestClose();
    else if (how == "close")
        host.close();
    else
        QVERIFY(QMetaObject::invokeMethod(host.window(), "requestCloseFromPage"));
    QCOMPARE(log.take(), events);
    QVERIFY(!host.isVisible());
    QVERIFY(!host.closeDirect());
}

void TstQuickWindowHost::close_the_host_did_not_start() {
    QmlQuickWindowHost host(QString("DialogWindow.qml"));
    SignalLog log(&host);
    host.show();
    log.take();
    host.window()->close(); // the title-bar button
    // No closeDirect entries appear, since the host did not start this close. With no result
    // pending, a window that disappears counts as rejected.
    QCOMPARE(log.take(), QStringList({"visibleChanged", "rejected", "finished(0)"}));
    host.show();
    log.take();
    host.window()->hide(); // the page hides its own window
    QCOMPARE(log.take(), QStringList({"visibleChanged", "rejected", "finished(0)"}));
}

void TstQuickWindowHost::refused_close_keeps_result_pending() {
    HookedHost host;
    host.load_window("DialogWindow.qml", {});
    SignalLog log(&host);
    // Makes the page turn down close requests, so reject() and accept() can ask but the window
    // stays up.
    host.window()->setProperty("refuseClose", true);
    host.show();
    log.take();
    host.reject();
    QVERIFY(host.isVisible());
    // The flag stays raised after the refusal, because it is lowered only when the window really
    // hides.
    QVERIFY(host.closeDirect());
    QVERIFY(host.window()->property("closeDirectSeen").toBool());
    QCOMPARE(log.take(), QStringList{"closeDirect=1"});
    host.accept(); // replaces the pending result, asks again
    QVERIFY(host.isVisible());
    // closeDirect is already true, so asking again changes nothing and emits nothing, though
    // _before_close() runs a second time.
    QCOMPARE(log.take(), QStringList{});
    QCOMPARE(host.calls, QStringList({"before_close", "before_close"}));
    // hide() sends no close request that the page could refuse. The result announced is the latest
    // one pending: accepted with 1, although reject() was called first.
    host.window()->hide();
    QCOMPARE(log.take(),
             QStringList({"visibleChanged", "closeDirect=0", "accepted", "finished(1)"}));
}

void TstQuickWindowHost::hooks_can_refuse() {
    HookedHost host;
    host.load_window("DialogWindow.qml", {});
    // With both hooks refusing, all four ways to close stop before _before_close() and before
    // closeDirect is raised, so neither list gets an entry.
    host.allow_accept = false;
    host.allow_reject = false;
    host.show();
    SignalLog log(&host);
    host.accept();
    host.reject();
    host.requestClose();
    host.close();
    QVERIFY(host.isVisible());
    QCOMPARE(log.take(), QStringList{});
    QCOMPARE(host.calls, QStringList{});
    host.allow_reject = true;
    host.reject();
    // The full sequence starts with closeDirect=1, which shows that the refused calls had left the
    // flag down.
    QCOMPARE(log.take(), QStringList({"closeDirect=1", "visibleChanged", "closeDirect=0",
                                      "rejected", "finished(0)"}));
}

void TstQuickWindowHost::each_showing_ends_once() {
    QmlQuickWindowHost host(QString("DialogWindow.qml"));
    int finished = 0;
    connect(&host, &QmlQuickWindowHost::finished, this, [&] { ++finished; });
    host.show();
    host.accept();
    // The result belongs to a showing and not to a call, so the count stays at 1 until the host is
    // shown and closed again.
    host.accept(); // hidden now: no second result
    QCOMPARE(finished, 1);
    host.show();
    host.reject();
    QCOMPARE(finished, 2);
}

void TstQuickWindowHost::result_pending_from_before_load() {
    QmlQuickWindowHost host;
    SignalLog log(&host);
    // There is no window to close yet, so nothing is emitted, not even closeDirect, but the result
    // is kept.
    host.accept();
    QCOMPARE(log.take(), QStringList{});
    host.load_window("DialogWindow.qml", {});
    host.show();
    log.take();
    host.window()->close();
    // A close from the title bar would normally give rejected with 0; the accept() from before the
    // load is still pending and decides the result instead.
    QCOMPARE(log.take(), QStringList({"visibleChanged", "accepted", "finished(1)"}));
}

void TstQuickWindowHost::reject_on_hidden_window() {
    QmlQuickWindowHost host(QString("DialogWindow.qml"));
    SignalLog log(&host);
    host.reject();
    // The window is already hidden, so no visibility change follows to finish the close:
    // closeDirect goes up and stays up into the next showing.
    QCOMPARE(log.take(), QStringList{"closeDirect=1"});
    QVERIFY(host.closeDirect());
    host.show();
    host.window()->hide();
    // The first visibleChanged is from show(), the second from hide(). Only the hide lowers
    // closeDirect and delivers the result.
    QCOMPARE(log.take(), QStringList({"visibleChanged", "visibleChanged", "closeDirect=0",
                                      "rejected", "finished(0)"}));
}

void TstQuickWindowHost::visible_at_creation() {
    QmlQuickWindowHost host(QString("VisibleWindow.qml"));
    // The page shows its window while loading, before the log is connected. The host must count
    // that as a showing although show() was never called, or the accept below would give no
    // result.
    QVERIFY(host.isVisible());
    SignalLog log(&host);
    host.accept();
    QCOMPARE(log.take(), QStringList({"closeDirect=1", "visibleChanged", "closeDirect=0",
                                      "accepted", "finished(1)"}));
}

void TstQuickWindowHost::page_uses_dialog_controller() {
    HookedHost host;
    host.load_window("DialogWindow.qml", {});
    SignalLog log(&host);
    host.show();
    log.take();
    QVERIFY(QMetaObject::invokeMethod(host.window(), "acceptFromPage"));
    // A call from the page goes through the dialog controller, which calls prepare_direct_close()
    // before accept(); accept() then runs _before_close(). Calling accept() on the host directly
    // skips the first step.
    QCOMPARE(host.calls, QStringList({"prepare_direct_close", "before_close"}));
    // Skips the three closeDirect and visibility events that host_initiated_close() checks,
    // leaving the result signals.
    QCOMPARE(log.take().mid(3), QStringList({"accepted", "finished(1)"}));
    host.calls.clear();
    host.show();
    log.take();
    QVERIFY(QMetaObject::invokeMethod(host.window(), "rejectFromPage"));
    QCOMPARE(host.calls, QStringList({"prepare_direct_close", "before_close"}));
    QCOMPARE(log.take().mid(3), QStringList({"rejected", "finished(0)"}));
}

void TstQuickWindowHost::destroyed_host_emits_no_result() {
    auto host = std::make_unique<QmlQuickWindowHost>(QString("DialogWindow.qml"));
    host->show();
    int results = 0;
    // The listener is an object apart from the host and outlives it, so its connections are still
    // in place while the host is destroyed.
    QObject listener;
    connect(host.get(), &QmlQuickWindowHost::finished, &listener, [&] { ++results; });
    // Both signals add to the same count, so 0 at the end means that neither was emitted. The
    // connections are made after show(), whose own visibleChanged is therefore not counted.
    connect(host.get(), &QmlQuickWindowHost::visibleChanged, &listener, [&] { ++results; });
    QPointer<QQuickWindow> window = host->window();
    host.reset();
    // The window goes with its host, even while it is still shown.
    QVERIFY(window.isNull());
    QCOMPARE(results, 0);
}

QTEST_MAIN(TstQuickWindowHost)
#include "tst_quick_window_host.moc"
