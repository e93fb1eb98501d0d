// Pointer input over the whole video area, mapped onto the picture (`viewport`, the item that
// follows the painted picture, a sibling of this area): a press just beside the picture still
// reaches a marker at its edge, and a drag past the edge is clamped there by the bridge. A press
// gives `focusItem` the keyboard first. `dragName` is the tracker being dragged, `hoverName` the
// one under the pointer.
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
        const n = normalised(mouse.x, mouse.y)
        if (bridge.freeMoveActive) {
            bridge.updateFreeMovePosition(n.x, n.y)
        } else {
            const hit = bridge.hitTrackerAt(n.x, n.y)
            if (hit !== hoverName) {
                hoverName = hit
                if (hit !== "")
                    bridge.setTrackerHover(hit)
            }
        }
    }
    // The pointer coming back onto the video steers at once in free move.
    onEntered: {
        if (pointer.bridge && dragName === "" && pointer.bridge.freeMoveActive) {
            const n = normalised(mouseX, mouseY)
            pointer.bridge.updateFreeMovePosition(n.x, n.y)
        }
    }
    onReleased: function (mouse) {
        if (mouse.button !== Qt.LeftButton || dragName === "")
            return
        dragName = ""
        if (pointer.bridge)
            pointer.bridge.endTrackerDrag()
    }
    onCanceled: {
        if (dragName !== "" && pointer.bridge)
            pointer.bridge.endTrackerDrag()
        dragName = ""
    }
    onWheel: function (wheel) {
        if (pointer.bridge && pointer.bridge.selectedTrackerName !== "")
            pointer.bridge.adjustTrackerRise(pointer.bridge.selectedTrackerName,
                                             wheel.angleDelta.y, wheel.pixelDelta.y)
        wheel.accepted = true
    }
}
