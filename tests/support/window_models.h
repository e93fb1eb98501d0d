#pragma once
// Stand-ins for the objects the client window reads when it is driven without the whole
// application: the page model fixed on the canvas page, and the connection bridge. Each is the
// real class (the window's properties are typed), set up for the canvas page alone.

#include "remote/discovery.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"

#include <QObject>
#include <QString>

#include <memory>
#include <utility>

namespace sv::test {

// The page model of the client window, fixed on the canvas page.
class CanvasPageModel : public ui::ClientWorkspaceBridge {
public:
    CanvasPageModel() { setCurrentPage(QStringLiteral("canvas")); }
};

// Stands in for the connection bridge: the canvas bridge reads its operator name, and the
// canvas page calls its way back, which is counted here. It listens for no server and its own
// session never connects, so each connectedChanged it emits answers a disconnect request.
class OperatorHost : public ui::ClientConnectionBridge {
public:
    explicit OperatorHost(const QString &name)
        : ui::ClientConnectionBridge(without_discovery(), nullptr) {
        setOperatorName(name);
        QObject::connect(this, &ui::ClientConnectionBridge::connectedChanged, this,
                         [this] { ++disconnect_requests; });
    }

    int disconnect_requests = 0;

private:
    static Settings without_discovery() {
        Settings settings;
        settings.make_scanner = [] { return std::unique_ptr<remote::LanDiscoveryScanner>(); };
        return settings;
    }
};

} // namespace sv::test
