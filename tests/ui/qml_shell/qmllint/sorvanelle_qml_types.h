#pragma once
// The C++ types of the QML module "Sorvanelle" 1.0 as qmllint needs them: the registry registers
// them at run time (registry.cpp), so no type description comes out of the build. This header is
// never compiled; moc and qmltyperegistrar read it to write the module's plugin.qmltypes, and a
// type registered in registry.cpp but missing here shows up as an unresolved type in qmllint.
// The bridges are described with every property, method and signal the pages may use, so that
// qmllint checks the pages' reads of them.
#include "core/updates/update_manager.h"
#include "shared/video_tile/video_tile.h"
#include "ui/qml_shell/choice_list_model.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/pages/quick_window_host.h"
#include "ui/qml_shell/pages/update_center_host.h"
#include "ui/qml_shell/typography.h"
#include "video/painted_video_item.h"
#include "video/preview_item.h"

#include <QtQml/qqmlregistration.h>

namespace sv::test::qml_types {

// The base of the two video items: not a QML type of its own, but its properties are theirs.
struct PaintedVideoItemForeign {
    Q_GADGET
    QML_FOREIGN(sv::video::PaintedVideoItem)
    QML_ANONYMOUS
};

struct VideoPreviewItemForeign {
    Q_GADGET
    QML_FOREIGN(sv::video::VideoPreviewItem)
    QML_NAMED_ELEMENT(VideoPreviewItem)
};

struct HomeVideoTileForeign {
    Q_GADGET
    QML_FOREIGN(sv::video::HomeVideoTile)
    QML_NAMED_ELEMENT(HomeVideoTile)
};

struct ClientWorkspaceBridgeForeign {
    Q_GADGET
    QML_FOREIGN(sv::ui::ClientWorkspaceBridge)
    QML_NAMED_ELEMENT(ClientWorkspaceBridge)
    QML_UNCREATABLE("")
};

struct ClientWorkspaceForeign {
    Q_GADGET
    QML_FOREIGN(sv::ui::ClientWorkspace)
    QML_NAMED_ELEMENT(ClientWorkspace)
    QML_UNCREATABLE("")
};

struct ClientConnectionBridgeForeign {
    Q_GADGET
    QML_FOREIGN(sv::ui::ClientConnectionBridge)
    QML_NAMED_ELEMENT(ClientConnectionBridge)
    QML_UNCREATABLE("")
};

struct ClientCanvasBridgeForeign {
    Q_GADGET
    QML_FOREIGN(sv::ui::ClientCanvasBridge)
    QML_NAMED_ELEMENT(ClientCanvasBridge)
    QML_UNCREATABLE("")
};

struct ChoiceListModelForeign {
    Q_GADGET
    QML_FOREIGN(sv::ui::ChoiceListModel)
    QML_NAMED_ELEMENT(ChoiceListModel)
    QML_UNCREATABLE("")
};

struct TypographyBridgeForeign {
    Q_GADGET
    QML_FOREIGN(sv::ui::TypographyBridge)
    QML_NAMED_ELEMENT(TypographyBridge)
    QML_UNCREATABLE("")
};

struct UpdateManagerForeign {
    Q_GADGET
    QML_FOREIGN(sv::UpdateManager)
    QML_NAMED_ELEMENT(UpdateManager)
    QML_UNCREATABLE("")
};

struct QmlQuickWindowHostForeign {
    Q_GADGET
    QML_FOREIGN(sv::ui::QmlQuickWindowHost)
    QML_ANONYMOUS
};

struct QmlUpdateCenterHostForeign {
    Q_GADGET
    QML_FOREIGN(sv::ui::QmlUpdateCenterHost)
    QML_NAMED_ELEMENT(QmlUpdateCenterHost)
    QML_UNCREATABLE("")
};

} // namespace sv::test::qml_types
