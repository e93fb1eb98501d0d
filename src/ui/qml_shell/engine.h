#pragma once
// The main QML engine of the application window, with the bridge registry that QML pages see as
// `registry`. GUI thread only. The engine (and every object its documents created) is destroyed
// before the registry.

#include "ui/qml_shell/context_properties.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <filesystem>
#include <memory>

class QGuiApplication;
class QQmlApplicationEngine;

namespace sv::ui {

// Bridges by text key, for QML lookups through registry.objectFor(key). Refers to objects that
// others own; never deletes them.
class BridgeRegistry : public QObject {
    Q_OBJECT
public:
    explicit BridgeRegistry(QObject *parent = nullptr);

    // Stores obj under key (exact text), replacing an earlier entry of that key. The object keeps
    // C++ ownership when QML receives it.
    void register_bridge(const QString &key, QObject *obj);

public slots:
    QObject *objectFor(const QString &key) const;

private:
    QHash<QString, QPointer<QObject>> _bridges;
};

class QmlAppEngine {
public:
    // The application object is required (the engine needs it) but not kept.
    explicit QmlAppEngine(QGuiApplication *app);
    ~QmlAppEngine();
    QmlAppEngine(const QmlAppEngine &) = delete;
    QmlAppEngine &operator=(const QmlAppEngine &) = delete;

    void register_bridge(const QString &key, QObject *obj);
    void set_context_property(const QString &name, const QVariant &value);
    void set_context_property(const QString &name, QObject *obj);
    // Sets each entry on the root context, in order; a later name replaces an earlier one.
    void set_context_properties(const ContextProperties &props);
    // Hands the entries to the root object of the next loads, as the initial values of its
    // properties of those names (a typed property of the root, unlike a context property, lets
    // the document's reads be checked); a name the root lacks fails the load.
    void set_initial_properties(const ContextProperties &props);

    // Load a document as the window's root; false (with an ERROR line) when the file is missing
    // or the engine holds no root object afterwards.
    bool load_shell();
    bool load_page(const QString &qml_filename);
    bool load_path(const std::filesystem::path &qml_path);

    QQmlApplicationEngine *engine() const { return _engine.get(); }
    BridgeRegistry *bridge_registry() const { return _registry.get(); }

private:
    std::unique_ptr<BridgeRegistry> _registry;
    std::unique_ptr<QQmlApplicationEngine> _engine;
};

} // namespace sv::ui
