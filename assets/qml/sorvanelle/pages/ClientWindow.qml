// The client's main window: the login page until the session is authenticated (or while it
// reconnects), then the canvas page. All text from the network is shown as plain text.
// The program hands the window the objects it works with when it loads it, under the names of
// the context properties that carry the same objects; the window hands each page what it uses.
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import Sorvanelle 1.0

ApplicationWindow {
    id: root

    required property ClientWorkspaceBridge clientWorkspaceBridge
    required property ClientConnectionBridge clientConnectionBridge
    required property ClientCanvasBridge clientCanvasBridge
    required property TypographyBridge uiTypography
    // What only the login page uses: the update center and the update state.
    property ClientWorkspace clientWorkspaceActions: null
    property UpdateManager updateManager: null

    readonly property string page: root.clientWorkspaceBridge.currentPage

    function showPage() {
        if (root.page === "canvas")
            pageLoader.setSource("CanvasPage.qml", {
                                     "bridge": root.clientCanvasBridge,
                                     "connection": root.clientConnectionBridge,
                                     "typography": root.uiTypography
                                 })
        else
            pageLoader.setSource("LoginPage.qml", {
                                     "bridge": root.clientConnectionBridge,
                                     "actions": root.clientWorkspaceActions,
                                     "updateManager": root.updateManager,
                                     "uiFamily": root.uiTypography.familyUI
                                 })
    }

    width: 1280
    height: 800
    minimumWidth: 960
    minimumHeight: 620
    visible: true
    title: root.clientWorkspaceBridge.windowTitle
    color: Theme.windowBackground
    font.family: root.uiTypography.familyUI
    font.pixelSize: 14

    onPageChanged: root.showPage()
    Component.onCompleted: root.showPage()

    Loader {
        id: pageLoader
        anchors.fill: parent
        focus: true
    }
}
