// The client's main window: the login page until the session is authenticated (or while it
// reconnects), then the canvas page. All text from the network is shown as plain text.
import QtQuick
import QtQuick.Window
import QtQuick.Controls

ApplicationWindow {
    id: root

    readonly property string page: clientWorkspaceBridge.currentPage

    width: 1280
    height: 800
    minimumWidth: 960
    minimumHeight: 620
    visible: true
    title: clientWorkspaceBridge.windowTitle
    color: Theme.windowBackground
    font.family: uiTypography.familyUI
    font.pixelSize: 14

    Loader {
        id: pageLoader
        anchors.fill: parent
        source: root.page === "canvas" ? "CanvasPage.qml" : "LoginPage.qml"
        focus: true
    }
}
