/*
 * Runs the main window's QML engine together with a keyed lookup of bridge objects. Construction
 * configures the engine and publishes the registry and the typography on its root context; the
 * caller then adds its own properties and loads a document, and each kind of load ends in
 * load_path. Initial properties have to be set before the load, because they are applied while the
 * root object is being created.
 */
#include "engine.h"

#include "core/logging.h"
#include "ui/app_dir.h"
#include "ui/qml_shell/registry.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QUrl>

namespace fs = std::filesystem;

namespace sv::ui {

namespace {

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("ui.qml_shell.engine");
    return instance;
}

// Built on the first call and kept, so the asset directory is looked up here only once per run.
const fs::path &shell_qml() {
    static const fs::path path = assets_qml_dir() / "sorvanelle" / "shell" / "SVAppShell.qml";
    return path;
}

} // namespace

BridgeRegistry::BridgeRegistry(QObject *parent)
    : QObject(parent) {}

void BridgeRegistry::register_bridge(const QString &key, QObject *obj) {
    if (obj != nullptr)
        QQmlEngine::setObjectOwnership(obj, QQmlEngine::CppOwnership);
    // The map holds guarded pointers: an object destroyed later turns null in its entry without
    // being unregistered. A null obj is stored as well, and it also replaces whatever the key held
    // before.
    _bridges.insert(key, obj);
    logger()->debug("BridgeRegistry: registered '{}' -> {}", key,
                    obj != nullptr ? obj->metaObject()->className() : "None");
}

QObject *BridgeRegistry::objectFor(const QString &key) const {
    const auto it = _bridges.constFind(key);
    // A key that was never registered, one stored with null and one whose object has died all end
    // here, so QML gets null for each of them.
    if (it == _bridges.constEnd() || it->isNull()) {
        logger()->warn("BridgeRegistry: no bridge for key '{}'", key);
        return nullptr;
    }
    return it->data();
}

QmlAppEngine::QmlAppEngine(QGuiApplication *app)
    : _registry(std::make_unique<BridgeRegistry>())
    , _engine(std::make_unique<QQmlApplicationEngine>()) {
    Q_UNUSED(app);
    registry::configure_engine(_engine.get());
    QQmlContext *context = _engine->rootContext();
    ui::set_context_property(context, QStringLiteral("registry"),
                             QVariant::fromValue<QObject *>(_registry.get()));
    ui::set_context_property(context, QStringLiteral("uiTypography"),
                             QVariant::fromValue<QObject *>(registry::typography_bridge()));
}

QmlAppEngine::~QmlAppEngine() {
    // The documents' objects go first: their bindings may still read the registry.
    _engine.reset();
    _registry.reset();
}

void QmlAppEngine::register_bridge(const QString &key, QObject *obj) {
    _registry->register_bridge(key, obj);
}

void QmlAppEngine::set_context_property(const QString &name, const QVariant &value) {
    ui::set_context_property(_engine->rootContext(), name, value);
}

void QmlAppEngine::set_context_property(const QString &name, QObject *obj) {
    ui::set_context_property(_engine->rootContext(), name, QVariant::fromValue(obj));
}

void QmlAppEngine::set_context_properties(const ContextProperties &props) {
    if (props.isEmpty())
        return;
    QQmlContext *context = _engine->rootContext();
    for (const ContextProperty &prop : props)
        ui::set_context_property(context, prop.name, prop.value);
}

void QmlAppEngine::set_initial_properties(const ContextProperties &props) {
    _engine->setInitialProperties(ui::initial_properties(props));
}

bool QmlAppEngine::load_shell() {
    return load_path(shell_qml());
}

bool QmlAppEngine::load_page(const QString &qml_filename) {
    return load_path(pages_dir() / fs::path(qml_filename.toStdString()));
}

bool QmlAppEngine::load_path(const fs::path &qml_path) {
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined counts as missing and
    // ends in the same false.
    if (!fs::exists(qml_path, ec)) {
        logger()->error("QML root not found: {}", qml_path);
        return false;
    }
    // load() returns no status, so success is judged by the root objects the engine holds
    // afterwards.
    _engine->load(QUrl::fromLocalFile(to_qstring(qml_path)));
    const auto roots = _engine->rootObjects();
    if (roots.isEmpty()) {
        logger()->error("QmlAppEngine: root failed to load (no root objects)");
        return false;
    }
    logger()->info("QmlAppEngine: root loaded from {} - {} root object(s)", qml_path.filename(),
                   roots.size());
    return true;
}

} // namespace sv::ui
