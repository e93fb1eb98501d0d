// The main engine wrapper and its bridge registry, with the pages staged in this executable's
// own assets directory; the QML type registration shared by every engine of the process.
#include "support/log_capture.h"
#include "ui/app_dir.h"
#include "ui/qml_shell/engine.h"
#include "ui/qml_shell/registry.h"

#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

using sv::test::LogCapture;
using sv::ui::BridgeRegistry;
using sv::ui::QmlAppEngine;

namespace {

// Gives the full path as text, built from the same directory function the test relies on, because
// the "missing document" row compares a whole log line that ends in this path.
QString pages_path(const QString &name) {
    return QString::fromStdString((sv::ui::pages_dir() / name.toStdString()).string());
}

} // namespace

// Each test builds its own engines, so roots, context properties and registered bridges do not
// pass from one test to the next. The QML types do, since they belong to the process. Qt Test runs
// the slots in the order declared here, so the first two must stay ahead of those that build an
// engine.
class TstQmlEngine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void types_are_registered_once_per_process();
    void registry_lookup();
    void registered_object_keeps_cpp_ownership();
    void load_page_ok();
    void load_failures_data();
    void load_failures();
    void second_load_counts_all_roots();
    void context_properties_replace_and_reach_qml();
};

void TstQmlEngine::initTestCase() {
    // Destroying or closing a page's window must not ask the application to quit while later tests
    // still need it.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // This holds only until the first engine exists, as its constructor registers the types.
    QVERIFY(!sv::ui::registry::video_types_registered());
}

void TstQmlEngine::types_are_registered_once_per_process() {
    LogCapture log("ui.qml_shell.registry");
    // The lookup gives -1 for an unknown type. An engine built earlier in the process would
    // already have registered it and made this fail.
    QCOMPARE(qmlTypeId("Sorvanelle", 1, 0, "VideoPreviewItem"), -1);
    QmlAppEngine first(qApp);
    QVERIFY(sv::ui::registry::video_types_registered());
    const int preview_id = qmlTypeId("Sorvanelle", 1, 0, "VideoPreviewItem");
    const int tile_id = qmlTypeId("Sorvanelle", 1, 0, "HomeVideoTile");
    QVERIFY(preview_id >= 0);
    QVERIFY(tile_id >= 0);

    QmlAppEngine second(qApp);
    sv::ui::registry::configure_engine(second.engine()); // the same engine once more
    // Unchanged ids show that neither the second engine nor the repeated configuration registered
    // the types again.
    QCOMPARE(qmlTypeId("Sorvanelle", 1, 0, "VideoPreviewItem"), preview_id);
    QCOMPARE(qmlTypeId("Sorvanelle", 1, 0, "HomeVideoTile"), tile_id);

    const QString line = "DEBUG ui.qml_shell.registry: QML import path added: " +
                         sv::ui::to_qstring(sv::ui::assets_qml_dir());
    // One line per configuration: the first constructor, the second constructor and the explicit
    // call. Adding the import path is therefore repeated each time, unlike the type registration.
    // Comparing the full capture also rules out further lines in this category.
    QCOMPARE(log.lines(), QStringList({line, line, line}));
    const QString import_path = sv::ui::to_qstring(sv::ui::assets_qml_dir());
    QVERIFY(first.engine()->importPathList().contains(import_path));
    QVERIFY(second.engine()->importPathList().contains(import_path));
}

void TstQmlEngine::registry_lookup() {
    LogCapture log("ui.qml_shell.engine");
    BridgeRegistry registry;
    // An unknown key is no hard failure: the caller gets null and a warning that quotes the key.
    QCOMPARE(registry.objectFor("bridge"), nullptr);
    QCOMPARE(
        log.lines(),
        QStringList{"WARNING ui.qml_shell.engine: BridgeRegistry: no bridge for key 'bridge'"});

    log.clear();
    QTimer one;
    QTimer two;
    registry.register_bridge("bridge", &one);
    registry.register_bridge("bridge", &two);
    // Registering a key again replaces the earlier object. The log does not mark the replacement,
    // so both registrations produce the same line.
    QCOMPARE(registry.objectFor("bridge"), &two);
    QCOMPARE(
        log.lines(),
        QStringList({"DEBUG ui.qml_shell.engine: BridgeRegistry: registered 'bridge' -> QTimer",
                     "DEBUG ui.qml_shell.engine: BridgeRegistry: registered 'bridge' -> "
                     "QTimer"}));

    log.clear();
    // Keys are matched exactly, without folding case or trimming blanks, and each miss warns
    // separately.
    QCOMPARE(registry.objectFor("Bridge"), nullptr);
    QCOMPARE(registry.objectFor(" bridge"), nullptr);
    QCOMPARE(log.lines("WARNING").size(), 2);
}

// QML may take ownership of a parentless object that an invokable method returns, and then delete
// it. The test hands such an object to a page through the registry, drops the page's reference,
// forces a collection and destroys the engine, checking that the object outlives each step.
void TstQmlEngine::registered_object_keeps_cpp_ownership() {
    auto *bridge = new QTimer; // no Qt parent: QML would own it by default
    QPointer<QTimer> guard(bridge);
    {
        QmlAppEngine engine(qApp);
        engine.register_bridge("clock", bridge);
        QVERIFY(engine.load_page("EngineWindow.qml"));
        QObject *root = engine.engine()->rootObjects().first();
        QCOMPARE(root->property("bridge").value<QObject *>(), bridge);
        // A second lookup, this time started from C++ through the page's own function, since
        // ownership is decided when an object is handed over to QML.
        QVariant again;
        QVERIFY(QMetaObject::invokeMethod(root, "lookUp", Q_RETURN_ARG(QVariant, again),
                                          Q_ARG(QVariant, "clock")));
        // While the root still refers to the object it could not be collected, and the check below
        // would prove nothing.
        root->setProperty("bridge", QVariant());
        engine.engine()->collectGarbage();
        // The collector deletes QObjects through deleteLater, so a wrongly owned object would
        // still look alive until these events are delivered.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!guard.isNull());
    }
    // The engine is gone here, which covers deletion during its teardown as well.
    QVERIFY(!guard.isNull());
    delete bridge;
}

void TstQmlEngine::load_page_ok() {
    LogCapture log("ui.qml_shell.engine");
    QmlAppEngine engine(qApp);
    QVERIFY(engine.load_page("EngineWindow.qml"));
    QCOMPARE(log.lines("INFO"),
             QStringList{"INFO ui.qml_shell.engine: QmlAppEngine: root loaded from "
                         "EngineWindow.qml - 1 root object(s)"});
    auto *window = qobject_cast<QQuickWindow *>(engine.engine()->rootObjects().first());
    QVERIFY(window != nullptr);
    QVERIFY(window->findChild<QObject *>("preview") != nullptr);
    // The class name with its namespace shows that the page got the registered C++ type.
    QCOMPARE(window->findChild<QObject *>("preview")->metaObject()->className(),
             "sv::video::VideoPreviewItem");
    QCOMPARE(window->findChild<QObject *>("tile")->metaObject()->className(),
             "sv::video::HomeVideoTile");
    // Both families must match the shared typography object, which shows that its values reach the
    // page's bindings.
    QCOMPARE(window->property("familyUI").toString(),
             sv::ui::registry::typography_bridge()->familyUI());
    QCOMPARE(window->property("familyMono").toString(),
             sv::ui::registry::typography_bridge()->familyMono());
}

void TstQmlEngine::load_failures_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("line");
    QTest::addRow("missing document")
        << "Missing.qml"
        << "ERROR ui.qml_shell.engine: QML root not found: " + pages_path("Missing.qml");
    QTest::addRow("QML error")
        << "Broken.qml"
        << "ERROR ui.qml_shell.engine: QmlAppEngine: root failed to load (no root "
           "objects)";
    // An empty name leaves the pages directory itself, so the failure is reported as a load
    // without roots and not as a missing file.
    QTest::addRow("a directory")
        << ""
        << "ERROR ui.qml_shell.engine: QmlAppEngine: root failed to load (no root objects)";
}

void TstQmlEngine::load_failures() {
    QFETCH(QString, file);
    QFETCH(QString, line);
    LogCapture log("ui.qml_shell.engine");
    QmlAppEngine engine(qApp);
    QVERIFY(!engine.load_page(file));
    // Exactly one line per failure: the two kinds of error are never logged together.
    QCOMPARE(log.lines(), QStringList{line});
    QVERIFY(engine.engine()->rootObjects().isEmpty());
}

void TstQmlEngine::second_load_counts_all_roots() {
    QmlAppEngine engine(qApp);
    QVERIFY(engine.load_page("EngineWindow.qml"));
    // Capturing starts after the first load, so its lines stay out of the comparison below.
    LogCapture log("ui.qml_shell.engine");
    // A document that creates nothing still succeeds while the engine holds a root.
    QVERIFY(engine.load_page("Broken.qml"));
    QVERIFY(engine.load_page("ItemRoot.qml"));
    // The number is the engine's total, not what the last load added: still 1 after the broken
    // page, then 2.
    QCOMPARE(log.lines(),
             QStringList({"INFO ui.qml_shell.engine: QmlAppEngine: root loaded from Broken.qml - "
                          "1 root object(s)",
                          "INFO ui.qml_shell.engine: QmlAppEngine: root loaded from ItemRoot.qml "
                          "- 2 root object(s)"}));
    // Two roots are held at this point, so the count of roots alone does not make this call
    // succeed.
    QVERIFY(!engine.load_shell()); // no shell document ships
}

void TstQmlEngine::context_properties_replace_and_reach_qml() {
    QmlAppEngine engine(qApp);
    QTimer bridge;
    QObject fake_typography;
    // An empty list is accepted and leaves the properties set by the engine in place.
    engine.set_context_properties({});
    // Entries apply in order, so the later "extraValue" wins, and "uiTypography" replaces the
    // object the engine had set under that name.
    engine.set_context_properties({{"extraValue", QVariant("first")},
                                   {"extraValue", QVariant("second")},
                                   {"uiTypography", &fake_typography}});
    engine.set_context_property("unused", &bridge);
    QQmlContext *context = engine.engine()->rootContext();
    QCOMPARE(context->contextProperty("registry").value<QObject *>(), engine.bridge_registry());
    QCOMPARE(context->contextProperty("uiTypography").value<QObject *>(), &fake_typography);
    QCOMPARE(context->contextProperty("unused").value<QObject *>(), &bridge);
    QVERIFY(engine.load_page("EngineWindow.qml"));
    // Read from the loaded page, so the value has passed through a QML binding and not just
    // through the context.
    QCOMPARE(engine.engine()->rootObjects().first()->property("extra").toString(), "second");
}

// Creates the application object before any slot runs; the engines receive it as qApp and the
// windows cannot exist without it.
QTEST_MAIN(TstQmlEngine)
#include "tst_qml_engine.moc"
