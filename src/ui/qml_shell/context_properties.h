#pragma once
// An ordered list of context properties for a QML root context. A Qt object is published with
// C++ ownership: QML never deletes an object that the program handed to it.

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class QQmlContext;

namespace sv::ui {

struct ContextProperty {
    ContextProperty(QString property_name, QObject *object)
        : name(std::move(property_name))
        , value(QVariant::fromValue(object)) {}
    ContextProperty(QString property_name, QVariant property_value)
        : name(std::move(property_name))
        , value(std::move(property_value)) {}

    QString name;
    QVariant value;
};

using ContextProperties = QList<ContextProperty>;

// Sets one property on the context, replacing one of the same name; an object it holds keeps
// C++ ownership.
void set_context_property(QQmlContext *context, const QString &name, const QVariant &value);

// The same entries as the initial properties of a window's root object (each must be a property
// of the root); the objects keep C++ ownership.
QVariantMap initial_properties(const ContextProperties &props);

} // namespace sv::ui
