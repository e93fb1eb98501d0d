/*
 * Publishes C++ values to QML, as context properties or as a root object's initial properties.
 * Both routes pin an object's ownership to C++ first, so the QML engine leaves its deletion to the
 * C++ side.
 */
#include "context_properties.h"

#include <QQmlContext>
#include <QQmlEngine>

namespace sv::ui {

void set_context_property(QQmlContext *context, const QString &name, const QVariant &value) {
    if (value.metaType().flags() & QMetaType::PointerToQObject) {
        QObject *object = value.value<QObject *>();
        if (object != nullptr)
            QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
        // A null pointer still defines the name, which QML then reads as null.
        context->setContextProperty(name, object);
        return;
    }
    context->setContextProperty(name, value);
}

QVariantMap initial_properties(const ContextProperties &props) {
    QVariantMap map;
    for (const ContextProperty &prop : props) {
        if (prop.value.metaType().flags() & QMetaType::PointerToQObject) {
            if (QObject *object = prop.value.value<QObject *>())
                QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
        }
        map.insert(prop.name, prop.value);
    }
    return map;
}

} // namespace sv::ui
