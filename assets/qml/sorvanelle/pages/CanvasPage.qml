// The canvas page of the client window: the server's video with the selected tracker drawn over
// it, the list of trackers to pick from, the status line and the way back to the login page.
// Reads the context properties `clientCanvasBridge` and `clientConnectionBridge` (for a lost
// connection being retried, and the way back); every text the bridges publish comes from the
// network and is shown as plain text. Every element the operator reads or acts on carries an
// accessible role and name, which is also how UI automation finds and drives the page.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorvanelle 1.0

Item {
    id: page

    readonly property var bridge: typeof clientCanvasBridge !== "undefined" ? clientCanvasBridge : null
    readonly property var connection: typeof clientConnectionBridge !== "undefined" ? clientConnectionBridge : null
    // The connection was lost and is being retried: what the canvas shows is from before.
    readonly property bool reconnecting: connection !== null && connection.reconnecting === true
    readonly property bool liveVideo: bridge !== null && bridge.hasFrame && !reconnecting
    // A picture is shown but no longer comes from the server (a lost connection, or the relay not
    // yet restarted after a reconnection).
    readonly property bool pictureStale: videoSurface.frameSize.width > 0 && !liveVideo
    // While the connection is retried the connection bridge tells how far it got.
    readonly property string statusShown: reconnecting ? connection.statusText
                                                       : (bridge ? bridge.statusText : "")
    readonly property string uiFamily: typeof uiTypography !== "undefined" ? uiTypography.familyUI : ""
    readonly property string monoFamily: typeof uiTypography !== "undefined" ? uiTypography.familyMono : ""
    // The free-move position goes to the server at this pace; pointer moves only change it locally.
    property int freeMoveTickMs: 30

    readonly property color backgroundColor: Theme.windowBackground
    readonly property color panelColor: Theme.panel
    readonly property color textColor: Theme.text
    readonly property color mutedColor: Theme.textMuted
    readonly property color accentColor: Theme.accent

    focus: true
    Accessible.role: Accessible.Pane
    Accessible.name: "Canvas"

    // A picture kept from before the connection was lost is shown again while it is retried.
    onReconnectingChanged: {
        if (reconnecting && bridge)
            bridge.registerVideoSurface(videoSurface)
    }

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
        Accessible.name: text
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
                    color: page.reconnecting ? Theme.error : page.liveVideo ? Theme.ok : Theme.warn
                }

                Text {
                    id: statusLine
                    objectName: "canvasStatusText"
                    Layout.fillWidth: true
                    text: page.statusShown
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: page.reconnecting ? Theme.warn : page.textColor
                    font.family: page.uiFamily
                    font.pixelSize: 14
                    Accessible.role: Accessible.StatusBar
                    Accessible.name: text
                }

                Text {
                    objectName: "remoteDisabledText"
                    visible: page.bridge !== null && !page.bridge.remoteEnabled
                    text: "Remote control disabled by the server"
                    textFormat: Text.PlainText
                    color: Theme.error
                    font.family: page.uiFamily
                    font.pixelSize: 13
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: !visible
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
                            text: page.reconnecting ? "The trackers come back with the connection."
                                                    : "No trackers yet."
                            textFormat: Text.PlainText
                            color: page.mutedColor
                            font.family: page.uiFamily
                            font.pixelSize: 13
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            Accessible.ignored: !visible
                        }

                        // One tracker: its label, and for a tracker another operator holds, a
                        // padlock, dimmed text and the owner's name; such a tracker cannot be
                        // picked.
                        delegate: Rectangle {
                            id: option
                            required property int index
                            required property string modelData
                            readonly property bool selected: page.bridge !== null
                                                             && page.bridge.selectedTrackerIndex === index
                            readonly property string lockOwner: page.bridge !== null
                                                                && index < page.bridge.trackerLockOwners.length
                                                                ? page.bridge.trackerLockOwners[index] : ""
                            readonly property bool locked: lockOwner !== ""
                            function choose() {
                                if (page.bridge)
                                    page.bridge.selectTrackerIndex(option.index)
                                page.forceActiveFocus()
                            }
                            objectName: "trackerOption_" + index
                            width: ListView.view.width
                            height: 34
                            radius: Theme.radius - 2
                            color: selected ? Theme.selection
                                            : locked ? "#0e131c"
                                                     : (optionMouse.containsMouse ? Theme.panelRaised : "transparent")
                            border.width: selected || locked ? 1 : 0
                            border.color: selected ? page.accentColor : Theme.border

                            Accessible.role: Accessible.ListItem
                            Accessible.name: modelData
                            Accessible.description: locked ? "Locked by " + lockOwner + "; cannot be picked"
                                                           : (selected ? "Selected" : "")
                            Accessible.selectable: !locked
                            Accessible.selected: selected
                            Accessible.onPressAction: option.choose()

                            // A padlock: shackle over body.
                            Item {
                                id: padlock
                                objectName: "trackerLock_" + option.index
                                visible: option.locked
                                anchors.left: parent.left
                                anchors.leftMargin: 10
                                anchors.verticalCenter: parent.verticalCenter
                                width: 12
                                height: 15
                                Rectangle {
                                    x: 2
                                    y: 0
                                    width: 8
                                    height: 10
                                    radius: 4
                                    color: "transparent"
                                    border.width: 2
                                    border.color: Theme.warn
                                }
                                Rectangle {
                                    x: 0
                                    y: 6
                                    width: 12
                                    height: 9
                                    radius: 2
                                    color: Theme.warn
                                }
                            }

                            Text {
                                anchors.fill: parent
                                anchors.leftMargin: option.locked ? 30 : 10
                                anchors.rightMargin: 10
                                verticalAlignment: Text.AlignVCenter
                                text: option.modelData
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: option.selected ? "#ffffff" : option.locked ? page.mutedColor : page.textColor
                                font.family: page.uiFamily
                                font.pixelSize: 14
                                font.italic: option.locked
                                font.weight: option.selected ? Font.DemiBold : Font.Normal
                                Accessible.ignored: true // the row speaks for it
                            }

                            MouseArea {
                                id: optionMouse
                                anchors.fill: parent
                                hoverEnabled: true
                                cursorShape: option.locked ? Qt.ForbiddenCursor : Qt.PointingHandCursor
                                onClicked: option.choose()
                            }
                        }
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
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }

            // The video area. The video item fits the picture into it with its aspect kept; the
            // viewport below follows the rectangle where the picture is painted, and every
            // normalised position (markers, hit test, drag, free move) runs across it.
            Item {
                id: stage
                Layout.fillWidth: true
                Layout.fillHeight: true

                VideoPreviewItem {
                    id: videoSurface
                    objectName: "canvasVideo"
                    anchors.fill: parent
                    anchors.margins: 12
                    Accessible.role: Accessible.Canvas
                    Accessible.name: "Video from the server"
                    Accessible.description: frameSize.width <= 0
                                            ? "No picture yet"
                                            : frameSize.width + " × " + frameSize.height + " picture"
                                              + (page.pictureStale ? ", from before; not live" : ", live")
                }

                Item {
                    id: viewport
                    objectName: "canvasViewport"
                    x: videoSurface.x + videoSurface.paintedRect.x
                    y: videoSurface.y + videoSurface.paintedRect.y
                    width: Math.max(1, videoSurface.paintedRect.width)
                    height: Math.max(1, videoSurface.paintedRect.height)

                    onWidthChanged: page.pushViewportSize()
                    onHeightChanged: page.pushViewportSize()

                    // A picture that no longer comes from the server is dimmed.
                    Rectangle {
                        objectName: "staleShade"
                        anchors.fill: parent
                        color: "#05070b"
                        opacity: page.pictureStale ? 0.6 : 0.0
                        visible: opacity > 0
                    }

                    // The tracker the bridge shows (the selected one, or none), at its position.
                    // One item rebound on every change, so a drag never rebuilds the marker.
                    Item {
                        id: marker
                        readonly property var shown: page.bridge ? page.bridge.trackers : []
                        readonly property var record: shown.length > 0 ? shown[0] : null
                        readonly property string name: record !== null ? record.name : ""
                        // The name as shown: bounded, without format characters.
                        readonly property string label: record !== null && page.bridge
                                                        ? page.bridge.selectedTrackerLabel : ""
                        readonly property color tint: record !== null ? record.color : "transparent"
                        readonly property bool freeMove: record !== null && record.free_move
                        readonly property bool dragging: name !== "" && pointer.dragName === name
                        objectName: name !== "" ? "trackerMarker_" + label : ""
                        x: record !== null ? record.nx * viewport.width : 0
                        y: record !== null ? record.ny * viewport.height : 0
                        width: 0
                        height: 0
                        visible: record !== null && record.visible

                        Accessible.role: Accessible.Graphic
                        Accessible.name: record !== null ? "Tracker " + label : ""
                        Accessible.description: record !== null
                                                ? "At " + Math.round(record.nx * 100) + "% across, "
                                                  + Math.round(record.ny * 100) + "% down; rise " + record.rise
                                                  + (freeMove ? "; free move" : "")
                                                : ""
                        Accessible.ignored: !visible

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
                                      ? marker.label + "  rise " + marker.record.rise
                                        + (marker.freeMove ? "  free move" : "")
                                      : ""
                                textFormat: Text.PlainText
                                color: page.textColor
                                font.family: page.monoFamily
                                font.pixelSize: 12
                                Accessible.ignored: true // the marker speaks for it
                            }
                        }
                    }
                }

                // Pointer input over the whole video area, mapped onto the picture: a press just
                // beside the picture still reaches a marker at its edge, and a drag past the
                // edge is clamped there by the bridge.
                MouseArea {
                    id: pointer
                    objectName: "canvasPointer"
                    property string dragName: ""
                    property string hoverName: ""
                    anchors.fill: videoSurface
                    hoverEnabled: true
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    cursorShape: dragName !== "" ? Qt.ClosedHandCursor
                                                 : (hoverName !== "" ? Qt.OpenHandCursor : Qt.ArrowCursor)

                    // The one mapping from the pointer to normalised picture coordinates.
                    function normalised(mx, my) {
                        const p = viewport.mapFromItem(pointer, mx, my)
                        return Qt.point(p.x / viewport.width, p.y / viewport.height)
                    }

                    onPressed: function (mouse) {
                        page.forceActiveFocus()
                        if (!page.bridge)
                            return
                        const n = normalised(mouse.x, mouse.y)
                        const name = page.bridge.hitTrackerAt(n.x, n.y)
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
                        const n = normalised(mouse.x, mouse.y)
                        if (dragName !== "") {
                            page.bridge.updateTrackerDrag(dragName, n.x, n.y)
                        } else if (page.bridge.freeMoveActive) {
                            page.bridge.updateFreeMovePosition(n.x, n.y)
                        } else {
                            const name = page.bridge.hitTrackerAt(n.x, n.y)
                            if (name !== hoverName) {
                                hoverName = name
                                if (name !== "")
                                    page.bridge.setTrackerHover(name)
                            }
                        }
                    }
                    // The pointer coming back onto the video steers at once in free move.
                    onEntered: {
                        if (page.bridge && dragName === "" && page.bridge.freeMoveActive) {
                            const n = normalised(mouseX, mouseY)
                            page.bridge.updateFreeMovePosition(n.x, n.y)
                        }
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

                // What the video area cannot show by itself: a lost connection being retried,
                // or no live picture yet. On a solid panel, so it reads over any picture.
                Rectangle {
                    id: notice
                    objectName: "videoNotice"
                    readonly property string title: page.reconnecting ? "Connection lost" : "Waiting for video..."
                    readonly property string detail: page.reconnecting ? page.connection.statusText
                                                     : page.pictureStale ? "The picture shown is from before." : ""
                    readonly property string reason: page.reconnecting && page.connection.errorText
                                                     ? page.connection.errorText : ""
                    visible: page.reconnecting || !page.liveVideo
                    anchors.centerIn: videoSurface
                    width: Math.min(videoSurface.width - 32, noticeColumn.implicitWidth + 48)
                    height: noticeColumn.implicitHeight + 32
                    radius: Theme.radius
                    color: "#f00b0f16"
                    border.width: 1
                    border.color: page.reconnecting ? Theme.warn : Theme.border

                    Accessible.role: page.reconnecting ? Accessible.AlertMessage : Accessible.StaticText
                    Accessible.name: title
                    Accessible.description: [detail, reason].filter(function (t) { return t !== "" }).join(" ")
                    Accessible.ignored: !visible

                    Column {
                        id: noticeColumn
                        anchors.centerIn: parent
                        width: Math.min(implicitWidth, parent.width - 48)
                        spacing: 6

                        Text {
                            objectName: "videoNoticeTitle"
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: notice.title
                            textFormat: Text.PlainText
                            color: page.reconnecting ? Theme.warn : page.textColor
                            font.family: page.uiFamily
                            font.pixelSize: 18
                            font.weight: Font.DemiBold
                            Accessible.ignored: true
                        }
                        Text {
                            objectName: "videoNoticeDetail"
                            anchors.horizontalCenter: parent.horizontalCenter
                            visible: text !== ""
                            text: notice.detail
                            textFormat: Text.PlainText
                            color: page.textColor
                            font.family: page.uiFamily
                            font.pixelSize: 15
                            Accessible.ignored: true
                        }
                        Text {
                            objectName: "videoNoticeReason"
                            width: Math.min(implicitWidth, videoSurface.width - 80)
                            anchors.horizontalCenter: parent.horizontalCenter
                            visible: text !== ""
                            text: notice.reason
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignHCenter
                            elide: Text.ElideRight
                            color: page.mutedColor
                            font.family: page.uiFamily
                            font.pixelSize: 13
                            Accessible.ignored: true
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

    // The bridge's hit radius is in pixels of the picture as painted.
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
