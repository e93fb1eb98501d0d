#pragma once
// The C++ types of the QML module "Sorvanelle" 1.0 as qmllint needs them: the registry registers
// them at run time (registry.cpp), so no type description comes out of the build. This header is
// never compiled; moc and qmltyperegistrar read it to write the module's plugin.qmltypes, and a
// type registered in registry.cpp but missing here shows up as an unresolved type in qmllint.
#include "video/preview_item.h"
#include "video/video_tile.h"

#include <QtQml/qqmlregistration.h>

namespace sv::test::qml_types {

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

} // namespace sv::test::qml_types
