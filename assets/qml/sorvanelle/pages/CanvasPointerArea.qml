// Pointer input over the whole video area, mapped onto the picture (`viewport`, the item that
// follows the painted picture): a press just beside the picture still reaches a marker at its
// edge, and a drag past the edge is clamped there by the bridge. A press gives `focusItem` the
// keyboard first. `dragName` is the tracker being dragged, `hoverName` the one under the pointer.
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

    // The one mapping from the pointer to normalised picture coordinates.
    function normalised(mx, my) {
        const p = pointer.viewport.mapFromItem(pointer, mx, my)
        return Qt.point(p.x / pointer.viewport.width, p.y / pointer.viewport.height)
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
        if (!pointer.bridge)
            return
        const n = normalised(mouse.x, mouse.y)
        if (dragName !== "") {
            pointer.bridge.updateTrackerDrag(dragName, n.x, n.y)
        } else if (pointer.bridge.freeMoveActive) {
            pointer.bridge.updateFreeMovePosition(n.x, n.y)
        } else {
            const name = pointer.bridge.hitTrackerAt(n.x, n.y)
            if (name !== hoverName) {
                hoverName = name
                if (name !== "")
                    pointer.bridge.setTrackerHover(name)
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
