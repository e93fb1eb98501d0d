// The canvas page of the client window: the server's video with the selected tracker drawn over
// it, the list of trackers to pick from, the status line and the way back to the login page.
// Reads the context property `clientCanvasBridge` and nothing else from its host; every text the
// bridge publishes comes from the network and is shown as plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorvanelle 1.0

Item {
    id: page

    readonly property var bridge: typeof clientCanvasBridge !== "undefined" ? clientCanvasBridge : null
    readonly property string uiFamily: typeof uiTypography !== "undefined" ? uiTypography.familyUI : ""
    readonly property string monoFamily: typeof uiTypography !== "undefined" ? uiTypography.familyMono : ""
    // The free-move position goes to the server at this pace; pointer moves only change it locally.
    property int freeMoveTickMs: 30
    // Aspect of the video area; the trackers' normalised positions are fractions of this area.
    property real videoAspect: 16 / 9

    readonly property color backgroundColor: Theme.windowBackground
    readonly property color panelColor: Theme.panel
    readonly property color textColor: Theme.text
    readonly property color mutedColor: Theme.textMuted
    readonly property color accentColor: Theme.accent

    focus: true

    // A quiet button in the window's colours; `accent` marks the action in effect.
    component PageButton: Button {
        id: control
        property bool accent: false
        focusPolicy: Qt.NoFocus
        contentItem: Label {
            text: control.text
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            font.family: page.uiFamily
            font.pixelSize: 13
            font.weight: control.accent ? Font.DemiBold : Font.Normal
            color: !control.enabled ? Theme.textMuted : control.accent ? Theme.accentText : Theme.text
        }
        background: Rectangle {
            implicitHeight: 34
            implicitWidth: 110
            radius: Theme.radius - 2
            color: control.accent ? (control.down ? "#d48e22" : Theme.accent)
                                  : (control.down ? Theme.selection : Theme.panelRaised)
            border.width: control.accent ? 0 : 1
            border.color: Theme.border
            opacity: control.enabled ? 1.0 : 0.5
        }
    }

    Rectangle {
        anchors.fill: parent
        color: page.backgroundColor
    }

    function disconnectFromSystem() {
        if (typeof clientConnectionBridge !== "undefined" && clientConnectionBridge)
            clientConnectionBridge.disconnectFromSystem()
    }

    Keys.onPressed: function (event) {
        if (!page.bridge)
            return
        if (event.key === Qt.Key_F) {
            page.bridge.toggleFreeMove(page.bridge.selectedTrackerName)
            event.accepted = true
        } else if (event.key === Qt.Key_Escape) {
            page.bridge.exitFreeMove("escape")
            event.accepted = true
        } else if (event.key === Qt.Key_R) {
            page.bridge.resetActiveTrackerRise()
            event.accepted = true
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Top bar: status line and the way back.
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            color: page.panelColor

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
                    color: page.bridge && page.bridge.hasFrame ? Theme.ok : Theme.warn
                }

                Text {
                    id: statusLine
                    objectName: "canvasStatusText"
                    Layout.fillWidth: true
                    text: page.bridge ? page.bridge.statusText : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: page.textColor
                    font.family: page.uiFamily
                    font.pixelSize: 14
                }

                Text {
                    visible: page.bridge !== null && !page.bridge.remoteEnabled
                    text: "Remote control disabled by the server"
                    textFormat: Text.PlainText
                    color: Theme.error
                    font.family: page.uiFamily
                    font.pixelSize: 13
                }

                PageButton {
                    objectName: "disconnectButton"
                    text: "Disconnect"
                    onClicked: page.disconnectFromSystem()
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            // The tracker list: every label, with lock owners; the selection is highlighted.
            Rectangle {
                Layout.preferredWidth: 240
                Layout.fillHeight: true
                color: page.panelColor

                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 8

                    Text {
                        text: "Trackers"
                        textFormat: Text.PlainText
                        color: page.mutedColor
                        font.family: page.uiFamily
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
                        model: page.bridge ? page.bridge.trackerOptions : []
                        currentIndex: page.bridge ? page.bridge.selectedTrackerIndex : -1

                        delegate: Rectangle {
                            id: option
                            required property int index
                            required property string modelData
                            readonly property bool selected: page.bridge !== null
                                                             && page.bridge.selectedTrackerIndex === index
                            objectName: "trackerOption_" + index
                            width: ListView.view.width
                            height: 34
                            radius: Theme.radius - 2
                            color: selected ? Theme.selection : (optionMouse.containsMouse ? Theme.panelRaised : "transparent")
                            border.width: selected ? 1 : 0
                            border.color: page.accentColor

                            Text {
                                anchors.fill: parent
                                anchors.leftMargin: 10
                                anchors.rightMargin: 10
                                verticalAlignment: Text.AlignVCenter
                                text: option.modelData
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: option.selected ? "#ffffff" : page.textColor
                                font.family: page.uiFamily
                                font.pixelSize: 14
                                font.weight: option.selected ? Font.DemiBold : Font.Normal
                            }

                            MouseArea {
                                id: optionMouse
                                anchors.fill: parent
                                hoverEnabled: true
                                onClicked: {
                                    if (page.bridge)
                                        page.bridge.selectTrackerIndex(option.index)
                                    page.forceActiveFocus()
                                }
                            }
                        }
                    }

                    Text {
                        Layout.fillWidth: true
                        visible: trackerList.count === 0
                        text: "No trackers yet."
                        textFormat: Text.PlainText
                        color: page.mutedColor
                        font.family: page.uiFamily
                        font.pixelSize: 13
                    }

                    PageButton {
                        objectName: "freeMoveButton"
                        Layout.fillWidth: true
                        text: page.bridge && page.bridge.freeMoveActive ? "Stop free move (F)" : "Free move (F)"
                        accent: page.bridge !== null && page.bridge.freeMoveActive
                        enabled: page.bridge !== null && (page.bridge.trackersInteractive || page.bridge.freeMoveActive)
                        onClicked: page.bridge.toggleFreeMove(page.bridge.selectedTrackerName)
                    }

                    PageButton {
                        objectName: "resetRiseButton"
                        Layout.fillWidth: true
                        text: "Reset rise (R)"
                        enabled: page.bridge !== null && page.bridge.selectedTrackerName !== ""
                        onClicked: page.bridge.resetTrackerRise(page.bridge.selectedTrackerName)
                    }

                    Text {
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        text: "Drag the marker to move it, turn the wheel to change its rise."
                        textFormat: Text.PlainText
                        color: page.mutedColor
                        font.family: page.uiFamily
                        font.pixelSize: 12
                    }
                }
            }

            // The video area, kept at the video's aspect and centred.
            Item {
                id: stage
                Layout.fillWidth: true
                Layout.fillHeight: true

                Item {
                    id: viewport
                    objectName: "canvasViewport"
                    readonly property real fitWidth: Math.min(stage.width - 24, (stage.height - 24) * page.videoAspect)
                    width: Math.max(1, fitWidth)
                    height: Math.max(1, fitWidth / page.videoAspect)
                    anchors.centerIn: parent

                    onWidthChanged: page.pushViewportSize()
                    onHeightChanged: page.pushViewportSize()

                    VideoPreviewItem {
                        id: videoSurface
                        objectName: "canvasVideo"
                        anchors.fill: parent
                    }

                    Text {
                        anchors.centerIn: parent
                        visible: page.bridge !== null && !page.bridge.hasFrame
                        text: "Waiting for video..."
                        textFormat: Text.PlainText
                        color: page.mutedColor
                        font.family: page.uiFamily
                        font.pixelSize: 16
                    }

                    // The tracker the bridge shows (the selected one, or none), at its position.
                    // One item rebound on every change, so a drag never rebuilds the marker.
                    Item {
                        id: marker
                        readonly property var shown: page.bridge ? page.bridge.trackers : []
                        readonly property var record: shown.length > 0 ? shown[0] : null
                        readonly property string name: record !== null ? record.name : ""
                        readonly property color tint: record !== null ? record.color : "transparent"
                        readonly property bool freeMove: record !== null && record.free_move
                        readonly property bool dragging: name !== "" && pointer.dragName === name
                        objectName: name !== "" ? "trackerMarker_" + name : ""
                        x: record !== null ? record.nx * viewport.width : 0
                        y: record !== null ? record.ny * viewport.height : 0
                        width: 0
                        height: 0
                        visible: record !== null && record.visible

                        // The hit radius of the bridge (20 px), shown as the selection ring.
                        Rectangle {
                            anchors.centerIn: parent
                            width: 40
                            height: 40
                            radius: 20
                            color: "transparent"
                            border.width: 2
                            border.color: marker.freeMove ? Theme.accent : "#ffffff"
                            opacity: marker.dragging ? 1.0 : 0.85
                        }

                        Rectangle {
                            anchors.centerIn: parent
                            width: marker.dragging ? 22 : 18
                            height: width
                            radius: width / 2
                            color: marker.tint
                            border.width: 2
                            border.color: Theme.windowBackground
                        }

                        Rectangle {
                            x: 26
                            y: -13
                            width: markerLabel.implicitWidth + 14
                            height: 26
                            radius: 5
                            color: "#cc0b0f16"
                            border.width: 1
                            border.color: marker.tint

                            Text {
                                id: markerLabel
                                objectName: "trackerMarkerLabel"
                                anchors.centerIn: parent
                                text: marker.record !== null
                                      ? marker.name + "  rise " + marker.record.rise
                                        + (marker.freeMove ? "  free move" : "")
                                      : ""
                                textFormat: Text.PlainText
                                color: page.textColor
                                font.family: page.monoFamily
                                font.pixelSize: 12
                            }
                        }
                    }

                    MouseArea {
                        id: pointer
                        objectName: "canvasPointer"
                        property string dragName: ""
                        anchors.fill: parent
                        hoverEnabled: true
                        acceptedButtons: Qt.LeftButton | Qt.RightButton
                        cursorShape: dragName !== "" ? Qt.ClosedHandCursor
                                                     : (hoverName !== "" ? Qt.OpenHandCursor : Qt.ArrowCursor)
                        property string hoverName: ""

                        function nx(mx) { return mx / viewport.width }
                        function ny(my) { return my / viewport.height }

                        onPressed: function (mouse) {
                            page.forceActiveFocus()
                            if (!page.bridge)
                                return
                            const name = page.bridge.hitTrackerAt(nx(mouse.x), ny(mouse.y))
                            if (mouse.button === Qt.RightButton) {
                                if (name !== "")
                                    page.bridge.resetTrackerRise(name)
                                return
                            }
                            if (name === "")
                                return
                            page.bridge.startTrackerDrag(name)
                            dragName = name
                        }
                        onPositionChanged: function (mouse) {
                            if (!page.bridge)
                                return
                            const x = nx(mouse.x)
                            const y = ny(mouse.y)
                            if (dragName !== "") {
                                page.bridge.updateTrackerDrag(dragName, x, y)
                            } else if (page.bridge.freeMoveActive) {
                                page.bridge.updateFreeMovePosition(x, y)
                            } else {
                                const name = page.bridge.hitTrackerAt(x, y)
                                if (name !== hoverName) {
                                    hoverName = name
                                    if (name !== "")
                                        page.bridge.setTrackerHover(name)
                                }
                            }
                        }
                        // The pointer coming back onto the video steers at once in free move.
                        onEntered: {
                            if (page.bridge && dragName === "" && page.bridge.freeMoveActive)
                                page.bridge.updateFreeMovePosition(nx(mouseX), ny(mouseY))
                        }
                        onReleased: function (mouse) {
                            if (mouse.button !== Qt.LeftButton || dragName === "")
                                return
                            dragName = ""
                            if (page.bridge)
                                page.bridge.endTrackerDrag()
                        }
                        onCanceled: {
                            if (dragName !== "" && page.bridge)
                                page.bridge.endTrackerDrag()
                            dragName = ""
                        }
                        onWheel: function (wheel) {
                            if (page.bridge && page.bridge.selectedTrackerName !== "")
                                page.bridge.adjustTrackerRise(page.bridge.selectedTrackerName,
                                                              wheel.angleDelta.y, wheel.pixelDelta.y)
                            wheel.accepted = true
                        }
                    }
                }
            }
        }
    }

    Timer {
        objectName: "freeMoveTimer"
        interval: page.freeMoveTickMs
        repeat: true
        running: page.bridge !== null && page.bridge.freeMoveActive
        onTriggered: page.bridge.tickFreeMove()
    }

    function pushViewportSize() {
        if (page.bridge)
            page.bridge.setViewportSize(viewport.width, viewport.height)
    }

    Component.onCompleted: {
        if (page.bridge) {
            page.bridge.registerVideoSurface(videoSurface)
            pushViewportSize()
        }
        forceActiveFocus()
    }
    Component.onDestruction: {
        if (page.bridge)
            page.bridge.unregisterVideoSurface()
    }
}
