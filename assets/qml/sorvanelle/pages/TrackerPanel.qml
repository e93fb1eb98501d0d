// The canvas page's side panel: every tracker label with its lock owner (the selection is
// highlighted), free move, rise reset and the hint. `trackerChosen` follows a pick from the list
// with the pointer; from the keyboard (Tab reaches the list, the arrows move, Enter or Space
// picks) the keyboard stays in the list. A scroll bar shows when the rows overflow, and a row
// whose label is cut shows it whole in a tooltip.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: panel

    property var bridge: null
    property bool reconnecting: false
    property string uiFamily: ""

    signal trackerChosen()

    color: Theme.panel

    // The rows, changed in place: a server state that changes one row (a lock, a rename) keeps
    // the list's place, its keyboard position and a shown tooltip.
    ListModel {
        id: rows
    }
    function syncRows() {
        const labels = panel.bridge ? panel.bridge.trackerOptions : []
        while (rows.count > labels.length)
            rows.remove(rows.count - 1)
        for (let i = 0; i < labels.length; ++i) {
            if (i >= rows.count)
                rows.append({"label": labels[i]})
            else if (rows.get(i).label !== labels[i])
                rows.setProperty(i, "label", labels[i])
        }
    }
    // The keyboard's place follows a new selection.
    function followSelection() {
        if (panel.bridge && panel.bridge.selectedTrackerIndex >= 0)
            trackerList.currentIndex = panel.bridge.selectedTrackerIndex
    }
    Connections {
        target: panel.bridge
        function onTrackerOptionsChanged() { panel.syncRows() }
        function onSelectedTrackerIndexChanged() { panel.followSelection() }
    }
    Component.onCompleted: {
        syncRows()
        followSelection()
    }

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
            spacing: 0
            model: rows
            activeFocusOnTab: true
            keyNavigationEnabled: true
            boundsBehavior: Flickable.StopAtBounds
            Accessible.role: Accessible.List
            Accessible.name: "Trackers"
            ScrollBar.vertical: ListScrollBar { objectName: "trackerListScrollBar" }

            function pick(index) {
                if (panel.bridge && index >= 0)
                    panel.bridge.selectTrackerIndex(index)
            }
            // The view follows the keyboard.
            onCurrentIndexChanged: positionViewAtIndex(currentIndex, ListView.Contain)
            onActiveFocusChanged: {
                if (activeFocus && currentIndex < 0 && count > 0)
                    currentIndex = 0
            }
            Keys.onReturnPressed: pick(currentIndex)
            Keys.onEnterPressed: pick(currentIndex)
            Keys.onSpacePressed: pick(currentIndex)

            // Said where the trackers would be listed.
            Text {
                objectName: "trackerListEmpty"
                anchors.top: parent.top
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.topMargin: 4
                // The model's count: the list's own follows at its next layout.
                visible: rows.count === 0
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
            // Reached with Tab; a click leaves the keyboard with the canvas (F, R, Escape).
            focusPolicy: Qt.TabFocus
            accent: panel.bridge !== null && panel.bridge.freeMoveActive
            enabled: panel.bridge !== null && (panel.bridge.trackersInteractive || panel.bridge.freeMoveActive)
            onClicked: panel.bridge.toggleFreeMove(panel.bridge.selectedTrackerName)
        }

        PageButton {
            objectName: "resetRiseButton"
            Layout.fillWidth: true
            text: "Reset rise (R)"
            font.family: panel.uiFamily
            // Reached with Tab; a click leaves the keyboard with the canvas (F, R, Escape).
            focusPolicy: Qt.TabFocus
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
