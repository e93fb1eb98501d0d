// One tracker the bridge shows (the selected one), at its position over the picture: a delegate
// of the bridge's `shownTrackers`, placed in the viewport that follows the painted picture, so
// the normalised position runs across its parent. Each value is a role of its row, so a move
// re-reads the position alone and a drag never rebuilds the marker; `dragName` is the tracker
// the pointer drags, `hoverName` the one under the pointer. The marker item is the tracker's
// point (no size of its own); assistive technology reads it as its ring, the marker's extent (an
// item without a size would be read as large as the picture).
//
// The label stays inside the picture: beside the marker on the right, or on the left where the
// right has no room; centred on the marker's height, or above it near the bottom edge and below
// it near the top. Its width never exceeds the room on the roomier side (half the picture less
// the ring), so it depends on the picture's size and the name alone: a move re-reads only which
// side the label takes, and never lays the text out again. A name too wide for it is cut in the
// middle and shows whole in a tooltip; the rise always shows whole, after the name, in a text of
// its own so that a right-to-left name cannot carry it along.
import QtQuick

Item {
    id: marker

    required property string name
    // The name as shown: bounded, without format characters.
    required property string label
    required property real nx
    required property real ny
    required property color tint
    // The rise in decimal from the bridge: it has no range, and a number here would be exact only
    // up to 2^53 (and an int property would wrap beyond 2^31).
    required property string riseText
    required property bool shown
    required property bool freeMove
    property string dragName: ""
    property string hoverName: ""
    property string monoFamily: ""
    readonly property bool dragging: dragName === name
    // Room of the picture around the marker, in pixels.
    readonly property real areaWidth: parent ? parent.width : 0
    readonly property real areaHeight: parent ? parent.height : 0
    // The label keeps clear of the ring (radius 20) sideways, and of the marker's centre when it
    // moves above or below it.
    readonly property int labelGap: 26
    readonly property int labelLift: 8
    // The widest a label may be: it then fits on one side or the other wherever the marker is;
    // on a large picture, no wider than a long name needs to be read.
    readonly property real labelRoom: Math.max(0, Math.min(360, areaWidth / 2 - labelGap))
    readonly property bool labelOnLeft: x + labelGap + labelBox.width > areaWidth
    readonly property int labelPlace: y - labelBox.height / 2 < 0 ? 1 // below
                                      : (y + labelBox.height / 2 > areaHeight ? -1 : 0) // above

    objectName: "trackerMarker_" + label
    x: parent ? nx * parent.width : 0
    y: parent ? ny * parent.height : 0
    width: 0
    height: 0
    visible: shown

    // The hit radius of the bridge (20 px), shown as the selection ring: a light ring between
    // two dark lines, so it reads over any picture, whatever its colour and the tracker's.
    Item {
        objectName: "trackerMarkerRing"
        anchors.centerIn: parent
        width: 44
        height: 44
        opacity: marker.dragging ? 1.0 : 0.85

        Accessible.role: Accessible.Graphic
        Accessible.name: "Tracker " + marker.label
        Accessible.description: "At " + Math.round(marker.nx * 100) + "% across, "
                                + Math.round(marker.ny * 100) + "% down; rise " + marker.riseText
                                + (marker.freeMove ? "; free move" : "")
        Accessible.ignored: !marker.visible

        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: Theme.markerOutline
        }
        Rectangle {
            anchors.centerIn: parent
            width: 40
            height: 40
            radius: 20
            color: "transparent"
            border.width: 2
            border.color: marker.freeMove ? Theme.accent : Theme.markerRing
        }
        Rectangle {
            anchors.centerIn: parent
            width: 36
            height: 36
            radius: 18
            color: "transparent"
            border.width: 1
            border.color: Theme.markerOutline
        }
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
        id: labelBox
        objectName: "trackerMarkerBox"
        // Held inside the picture even where it is too small for the rule above.
        x: Math.max(-marker.x, Math.min(marker.areaWidth - marker.x - width,
                                        marker.labelOnLeft ? -marker.labelGap - width : marker.labelGap))
        y: Math.max(-marker.y, Math.min(marker.areaHeight - marker.y - height,
                                        marker.labelPlace === 0 ? -height / 2
                                                                : (marker.labelPlace > 0 ? marker.labelLift
                                                                                         : -marker.labelLift - height)))
        // Never narrower than the rise.
        width: Math.max(riseLabel.implicitWidth + 14,
                        Math.min(marker.labelRoom, labelRow.implicitWidth + 14))
        height: 26
        radius: 5
        color: Theme.videoLabel
        border.width: 1
        border.color: marker.tint

        Row {
            id: labelRow
            anchors.centerIn: parent
            layoutDirection: Qt.LeftToRight
            spacing: 12

            Text {
                id: markerName
                objectName: "trackerMarkerName"
                // What is left of the room once the rise has its place.
                width: Math.max(0, Math.min(implicitWidth,
                                            marker.labelRoom - 14 - labelRow.spacing
                                                                  - riseLabel.implicitWidth))
                text: marker.label
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                maximumLineCount: 1
                color: Theme.text
                font.family: marker.monoFamily
                font.pixelSize: 12
                Accessible.ignored: true // the marker speaks for it
            }

            Text {
                id: riseLabel
                objectName: "trackerMarkerRise"
                text: "rise " + marker.riseText + (marker.freeMove ? "  free move" : "")
                textFormat: Text.PlainText
                color: Theme.text
                font.family: marker.monoFamily
                font.pixelSize: 12
                Accessible.ignored: true
            }
        }
    }

    // Over the label, so it hides neither the label nor the marker.
    FullNameTip {
        objectName: "trackerMarkerTip"
        x: labelBox.x
        y: labelBox.y - implicitHeight - 4
        text: marker.label
        visible: markerName.truncated && marker.hoverName === marker.name && !marker.dragging
    }
}
