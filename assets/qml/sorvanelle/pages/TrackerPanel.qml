// The canvas page's side panel: every tracker label with its lock owner (the selection is
// highlighted), free move, rise reset and the hint. `trackerChosen` follows a pick from the list.
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: panel

    property var bridge: null
    property bool reconnecting: false
    property string uiFamily: ""

    signal trackerChosen()

    color: Theme.panel

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Text {
            text: "Trackers"
            textFormat: Text.PlainText
            color: Theme.textMuted
            font.family: panel.uiFamily
            font.pixelSize: 12
            font.capitalization: Font.AllUppercase
            font.letterSpacing: 1
        }

        ListView {
            id: trackerList
            objectName: "trackerList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 2
            model: panel.bridge ? panel.bridge.trackerOptions : []
            currentIndex: panel.bridge ? panel.bridge.selectedTrackerIndex : -1
            Accessible.role: Accessible.List
            Accessible.name: "Trackers"

            // Said where the trackers would be listed.
            Text {
                objectName: "trackerListEmpty"
                anchors.top: parent.top
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.topMargin: 4
                visible: trackerList.count === 0
                wrapMode: Text.WordWrap
                text: panel.reconnecting ? "The trackers come back with the connection."
                                         : "No trackers yet."
                textFormat: Text.PlainText
                color: Theme.textMuted
                font.family: panel.uiFamily
                font.pixelSize: 13
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.ignored: !visible
            }

            delegate: TrackerOption {
                bridge: panel.bridge
                uiFamily: panel.uiFamily
                onChosen: panel.trackerChosen()
            }
        }

        PageButton {
            objectName: "freeMoveButton"
            Layout.fillWidth: true
            text: panel.bridge && panel.bridge.freeMoveActive ? "Stop free move (F)" : "Free move (F)"
            font.family: panel.uiFamily
            focusPolicy: Qt.NoFocus
            accent: panel.bridge !== null && panel.bridge.freeMoveActive
            enabled: panel.bridge !== null && (panel.bridge.trackersInteractive || panel.bridge.freeMoveActive)
            onClicked: panel.bridge.toggleFreeMove(panel.bridge.selectedTrackerName)
        }

        PageButton {
            objectName: "resetRiseButton"
            Layout.fillWidth: true
            text: "Reset rise (R)"
            font.family: panel.uiFamily
            focusPolicy: Qt.NoFocus
            enabled: panel.bridge !== null && panel.bridge.selectedTrackerName !== ""
            onClicked: panel.bridge.resetTrackerRise(panel.bridge.selectedTrackerName)
        }

        Text {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "Drag the marker to move it, turn the wheel to change its rise."
            textFormat: Text.PlainText
            color: Theme.textMuted
            font.family: panel.uiFamily
            font.pixelSize: 12
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
