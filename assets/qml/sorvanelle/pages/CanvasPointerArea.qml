// Pointer input over the whole video area, mapped onto the picture (`viewport`, the item that
// follows the painted picture, a sibling of this area): a press just beside the picture still
// reaches a marker at its edge, and a drag past the edge is clamped there by the bridge. A press
// gives `focusItem` the keyboard first. `dragName` is the tracker being dragged, `hoverName` the
// one under the pointer: asked again whenever the pointer or the marker moves, so the open hand
// shows as soon as the two meet, also when only the marker moved.
import QtQuick

MouseArea {
    id: pointer

    property var bridge: null
    property Item viewport: null
    property Item focusItem: null
    property string dragName: ""
    property string hoverName: ""

    hoverEnabled: true
    acceptedButtons: Qt.LeftButton | Qt.RightButton
    cursorShape: dragName !== "" ? Qt.ClosedHandCursor
                                 : (hoverName !== "" ? Qt.OpenHandCursor : Qt.ArrowCursor)

    // The one mapping from the pointer to normalised picture coordinates. The viewport shares
    // this area's parent, so a point maps by the difference of their positions: a drag, which
    // sends a message per move, makes no mapping call and no object.
    function normalisedX(mx) {
        return (mx + pointer.x - pointer.viewport.x) / pointer.viewport.width
    }
    function normalisedY(my) {
        return (my + pointer.y - pointer.viewport.y) / pointer.viewport.height
    }
    function normalised(mx, my) {
        return Qt.point(normalisedX(mx), normalisedY(my))
    }
    // The tracker under the pointer, as the bridge's hit test has it; kept while a drag runs.
    function refreshHover() {
        if (dragName !== "")
            return
        let hit = ""
        if (pointer.bridge && pointer.containsMouse) {
            const n = normalised(mouseX, mouseY)
            hit = pointer.bridge.hitTrackerAt(n.x, n.y)
        }
        if (hit !== hoverName) {
            hoverName = hit
            if (hit !== "")
                pointer.bridge.setTrackerHover(hit)
        }
    }

    // The marker moves under a still pointer: a server state, a selection, free move, or the
    // picture taking its place.
    Connections {
        target: pointer.bridge
        function onTrackersChanged() { pointer.refreshHover() }
    }
    Connections {
        target: pointer.viewport
        function onXChanged() { pointer.refreshHover() }
        function onYChanged() { pointer.refreshHover() }
        function onWidthChanged() { pointer.refreshHover() }
        function onHeightChanged() { pointer.refreshHover() }
    }

    onPressed: function (mouse) {
        if (pointer.focusItem)
            pointer.focusItem.forceActiveFocus()
        if (!pointer.bridge)
            return
        const n = normalised(mouse.x, mouse.y)
        const name = pointer.bridge.hitTrackerAt(n.x, n.y)
        if (mouse.button === Qt.RightButton) {
            if (name !== "")
                pointer.bridge.resetTrackerRise(name)
            return
        }
        if (name === "")
            return
        pointer.bridge.startTrackerDrag(name)
        dragName = name
    }
    onPositionChanged: function (mouse) {
        const bridge = pointer.bridge
        if (!bridge)
            return
        const name = pointer.dragName
        if (name !== "") {
            bridge.updateTrackerDrag(name, normalisedX(mouse.x), normalisedY(mouse.y))
            return
        }
        if (bridge.freeMoveActive) {
            const n = normalised(mouse.x, mouse.y)
            bridge.updateFreeMovePosition(n.x, n.y)
        } else {
            refreshHover()
        }
    }
    // The pointer coming back onto the video steers at once in free move.
    onEntered: {
        if (pointer.bridge && dragName === "" && pointer.bridge.freeMoveActive) {
            const n = normalised(mouseX, mouseY)
            pointer.bridge.updateFreeMovePosition(n.x, n.y)
        }
        refreshHover()
    }
    onExited: refreshHover()
    onReleased: function (mouse) {
        if (mouse.button !== Qt.LeftButton || dragName === "")
            return
        dragName = ""
        if (pointer.bridge)
            pointer.bridge.endTrackerDrag()
        refreshHover()
    }
    onCanceled: {
        if (dragName !== "" && pointer.bridge)
            pointer.bridge.endTrackerDrag()
        dragName = ""
        refreshHover()
    }
    onWheel: function (wheel) {
        if (pointer.bridge && pointer.bridge.selectedTrackerName !== "")
            pointer.bridge.adjustTrackerRise(pointer.bridge.selectedTrackerName,
                                             wheel.angleDelta.y, wheel.pixelDelta.y)
        wheel.accepted = true
    }
}
