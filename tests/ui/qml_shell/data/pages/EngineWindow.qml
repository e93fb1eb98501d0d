import QtQuick
import QtQuick.Window
import sorvanelle 1.0
import Sorvanelle 1.0

Window {
    width: 320
    height: 200
    visible: false
    property string familyUI: uiTypography.familyUI
    property string familyMono: uiTypography.familyMono
    property var bridge: registry.objectFor("clock")
    property string extra: typeof extraValue === "undefined" ? "" : extraValue

    function lookUp(key) { return registry.objectFor(key) }

    VideoPreviewItem { objectName: "preview"; width: 160; height: 90 }
    HomeVideoTile { objectName: "tile"; x: 160; width: 160; height: 90 }
}
