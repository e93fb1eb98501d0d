// The canvas page's side panel: every tracker label with its lock owner (the selection is
// highlighted), free move, rise reset and the hint. `trackerChosen` follows a pick from the list
// that selected its tracker, with the pointer or the keyboard: the page then hands the keyboard to
// the picture, where its own keys (F, R, Escape) act; in the list letters only find trackers. A
// button that turns off while it has the keyboard (the connection lost, the selection gone)
// hands the keyboard to the list rather than to nothing. A scroll bar shows when the rows
// overflow, and a row whose label is cut shows it whole in a tooltip.
import QtQuick
import QtQuick.Layouts
import Sorvanelle 1.0

Rectangle {
    id: panel

    required property ClientCanvasBridge bridge
    property bool reconnecting: false
    property string uiFamily: ""
    // The list itself, the page's first Tab stop.
    readonly property ChoiceList list: trackerList

    signal trackerChosen()

    // A control that turns off loses the keyboard to nothing, yet keeps the focus of its scope.
    function keepKeyboard(control: Item) {
        if (!control.enabled && control.focus)
            trackerList.forceActiveFocus()
    }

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

        ChoiceList {
            id: trackerList
            objectName: "trackerList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            choices: panel.bridge.trackerOptionsModel
            uiFamily: panel.uiFamily
            rowName: "trackerOption"
            labelName: "trackerLabel"
            tipName: "trackerTip"
            lockName: "trackerLock"
            Accessible.name: "Trackers"
            // A refused pick (a tracker another operator holds) leaves the keyboard where it is.
            onPicked: function (row) {
                panel.bridge.selectTrackerIndex(row)
                if (panel.bridge.selectedTrackerIndex === row)
                    panel.trackerChosen()
            }

            // Said where the trackers would be listed.
            Text {
                objectName: "trackerListEmpty"
                anchors.top: parent.top
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.topMargin: 4
                // The model's count: the list's own follows at its next layout.
                visible: trackerList.choices.count === 0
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
        }

        PageButton {
            id: freeMoveButton
            objectName: "freeMoveButton"
            Layout.fillWidth: true
            text: panel.bridge.freeMoveActive ? "Stop free move (F)" : "Free move (F)"
            font.family: panel.uiFamily
            // Reached with Tab; a click leaves the keyboard with the canvas (F, R, Escape).
            focusPolicy: Qt.TabFocus
            accent: panel.bridge.freeMoveActive
            enabled: panel.bridge.trackersInteractive || panel.bridge.freeMoveActive
            onEnabledChanged: panel.keepKeyboard(freeMoveButton)
            onClicked: panel.bridge.toggleFreeMove(panel.bridge.selectedTrackerName)
        }

        PageButton {
            id: resetRiseButton
            objectName: "resetRiseButton"
            Layout.fillWidth: true
            text: "Reset rise (R)"
            font.family: panel.uiFamily
            // Reached with Tab; a click leaves the keyboard with the canvas (F, R, Escape).
            focusPolicy: Qt.TabFocus
            enabled: panel.bridge.selectedTrackerName !== ""
            onEnabledChanged: panel.keepKeyboard(resetRiseButton)
            onClicked: panel.bridge.resetTrackerRise(panel.bridge.selectedTrackerName)
        }

        Text {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            // Where F and R act: the ring around the picture shows it has the keyboard.
            text: "Drag the marker to move it, turn the wheel to change its rise. F and R act "
                  + "while the picture is outlined; in the list, letters find a tracker."
            textFormat: Text.PlainText
            color: Theme.textMuted
            font.family: panel.uiFamily
            font.pixelSize: 12
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
