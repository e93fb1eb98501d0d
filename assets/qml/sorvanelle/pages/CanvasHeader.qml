// The canvas page's top bar: the connection dot, the status line, the server's refusal of remote
// control, and the way back (`disconnectRequested`).
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: header

    property var bridge: null
    property bool reconnecting: false
    property bool liveVideo: false
    property string statusText: ""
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
            focusPolicy: Qt.NoFocus
            onClicked: header.disconnectRequested()
        }
    }
}
