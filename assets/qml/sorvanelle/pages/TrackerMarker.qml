// One tracker the bridge shows (the selected one), at its position over the picture: a delegate
// of the bridge's `shownTrackers`, placed in the viewport that follows the painted picture, so
// the normalised position runs across its parent. Each value is a role of its row, so a move
// re-reads the position alone and a drag never rebuilds the marker; `dragName` is the tracker
// the pointer drags.
import QtQuick

Item {
    id: marker

    required property string name
    // The name as shown: bounded, without format characters.
    required property string label
    required property real nx
    required property real ny
    required property color tint
    required property int rise
    required property bool shown
    required property bool freeMove
    property string dragName: ""
    property string monoFamily: ""
    readonly property bool dragging: dragName === name

    objectName: "trackerMarker_" + label
    x: parent ? nx * parent.width : 0
    y: parent ? ny * parent.height : 0
    width: 0
    height: 0
    visible: shown

    Accessible.role: Accessible.Graphic
    Accessible.name: "Tracker " + label
    Accessible.description: "At " + Math.round(nx * 100) + "% across, " + Math.round(ny * 100)
                            + "% down; rise " + rise + (freeMove ? "; free move" : "")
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
            text: marker.label + "  rise " + marker.rise + (marker.freeMove ? "  free move" : "")
            textFormat: Text.PlainText
            color: Theme.text
            font.family: marker.monoFamily
            font.pixelSize: 12
            Accessible.ignored: true // the marker speaks for it
        }
    }
}
