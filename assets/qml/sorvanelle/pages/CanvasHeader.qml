// The canvas page's top bar: the connection dot, the server this window steers, the status line,
// the server's refusal of remote control, and the way back (`disconnectRequested`).
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: header

    property var bridge: null
    property bool reconnecting: false
    property bool liveVideo: false
    property string statusText: ""
    // The server as the login page's list shows it ("name (host:port)"), or its host:port when
    // no advert was heard from it (already bounded for display).
    property string serverName: ""
    property string uiFamily: ""

    signal disconnectRequested()

    color: Theme.panel

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 12
        spacing: 12

        Rectangle {
            objectName: "connectionDot"
            width: 10
            height: 10
            radius: 5
            color: header.reconnecting ? Theme.error : header.liveVideo ? Theme.ok : Theme.warn
        }

        Text {
            objectName: "serverNameText"
            Layout.maximumWidth: header.width * 0.4
            visible: text !== ""
            text: header.serverName
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.text
            font.family: header.uiFamily
            font.pixelSize: 15
            font.weight: Font.DemiBold
            Accessible.role: Accessible.StaticText
            Accessible.name: "Server: " + text
            Accessible.description: "The server this window steers"
            Accessible.ignored: !visible
        }

        Rectangle {
            visible: header.serverName !== ""
            Layout.preferredWidth: 1
            Layout.preferredHeight: 20
            color: Theme.border
            Accessible.ignored: true
        }

        Text {
            objectName: "canvasStatusText"
            Layout.fillWidth: true
            text: header.statusText
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: header.reconnecting ? Theme.warn : Theme.text
            font.family: header.uiFamily
            font.pixelSize: 14
            Accessible.role: Accessible.StatusBar
            Accessible.name: text
        }

        Text {
            objectName: "remoteDisabledText"
            visible: header.bridge !== null && !header.bridge.remoteEnabled
            text: "Remote control disabled by the server"
            textFormat: Text.PlainText
            color: Theme.error
            font.family: header.uiFamily
            font.pixelSize: 13
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: !visible
        }

        PageButton {
            objectName: "disconnectButton"
            text: "Disconnect"
            font.family: header.uiFamily
            // Reached with Tab; a click leaves the keyboard with the canvas.
            focusPolicy: Qt.TabFocus
            onClicked: header.disconnectRequested()
        }
    }
}
