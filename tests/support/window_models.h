#pragma once
// Stand-ins for the objects the client window reads when it is driven without the whole
// application: the page model fixed on the canvas page, and the connection bridge.

#include <QObject>
#include <QString>

#include <utility>

namespace sv::test {

// The page model of the client window, fixed on the canvas page.
class CanvasPageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentPage READ currentPage CONSTANT FINAL)
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT FINAL)
public:
    QString currentPage() const { return QStringLiteral("canvas"); }
    QString windowTitle() const { return QStringLiteral("Sorvanelle Client"); }
};

// Stands in for the connection bridge: the canvas bridge reads its operator name, and the
// canvas page calls its way back.
class OperatorHost : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString operatorName READ operatorName CONSTANT FINAL)
public:
    explicit OperatorHost(QString name)
        : _name(std::move(name)) {}
    QString operatorName() const { return _name; }

    int disconnect_requests = 0;
    Q_INVOKABLE void disconnectFromSystem() { ++disconnect_requests; }

private:
    QString _name;
};

} // namespace sv::test
