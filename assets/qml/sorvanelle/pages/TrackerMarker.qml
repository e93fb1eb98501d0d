// The tracker the bridge shows (the selected one, or none), at its position over the picture:
// placed in the viewport that follows the painted picture, so the normalised position runs across
// its parent. One item rebound on every change, so a drag never rebuilds the marker; `dragName`
// is the tracker the pointer drags.
import QtQuick

Item {
    id: marker

    property var bridge: null
    property string dragName: ""
    property string monoFamily: ""
    readonly property var shown: bridge ? bridge.trackers : []
    readonly property var record: shown.length > 0 ? shown[0] : null
    readonly property string name: record !== null ? record.name : ""
    // The name as shown: bounded, without format characters.
    readonly property string label: record !== null && bridge ? bridge.selectedTrackerLabel : ""
    readonly property color tint: record !== null ? record.color : "transparent"
    readonly property bool freeMove: record !== null && record.free_move
    readonly property bool dragging: name !== "" && dragName === name

    objectName: name !== "" ? "trackerMarker_" + label : ""
    x: record !== null && parent ? record.nx * parent.width : 0
    y: record !== null && parent ? record.ny * parent.height : 0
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
        border.color: marker.freeMove ? Theme.accent : Theme.markerRing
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
        color: Theme.videoLabel
        border.width: 1
        border.color: marker.tint

        Text {
            id: markerLabel
            objectName: "trackerMarkerLabel"
            anchors.centerIn: parent
            text: marker.record !== null
                  ? marker.label + "  rise " + marker.record.rise + (marker.freeMove ? "  free move" : "")
                  : ""
            textFormat: Text.PlainText
            color: Theme.text
            font.family: marker.monoFamily
            font.pixelSize: 12
            Accessible.ignored: true // the marker speaks for it
        }
    }
}
