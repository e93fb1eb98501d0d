// The mark of keyboard focus: a ring just outside the item it is placed in, in the theme's focus
// colour, which keeps at least 3:1 against every surface of the pages.
import QtQuick

Rectangle {
    property real gap: 3

    anchors.fill: parent
    anchors.margins: -gap
    radius: Theme.radius
    color: "transparent"
    border.width: 2
    border.color: Theme.focusRing
    Accessible.ignored: true
}
