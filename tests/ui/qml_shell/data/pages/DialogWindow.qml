import QtQuick
import QtQuick.Window

Window {
    width: 240
    height: 120
    visible: false
    property bool refuseClose: false
    property bool closeDirectSeen: quickDialogHost.closeDirect
    property string family: uiTypography.familyUI
    property string extra: typeof extraValue === "undefined" ? "" : String(extraValue)

    onClosing: (close) => { if (refuseClose) close.accepted = false }

    function acceptFromPage() { dialogController.acceptDialog() }
    function rejectFromPage() { dialogController.rejectDialog() }
    function requestCloseFromPage() { quickDialogHost.requestClose() }
}
