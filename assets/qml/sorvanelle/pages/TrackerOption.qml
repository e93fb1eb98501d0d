// One row of the tracker list: the tracker's label, and for a tracker another operator holds, a
// padlock, dimmed text and the owner's name; such a tracker cannot be picked. Picking a row tells
// the bridge and then emits `chosen`.
import QtQuick

Rectangle {
    id: option

    required property int index
    required property string modelData
    property var bridge: null
    property string uiFamily: ""
    readonly property bool selected: bridge !== null && bridge.selectedTrackerIndex === index
    readonly property string lockOwner: bridge !== null && index < bridge.trackerLockOwners.length
                                        ? bridge.trackerLockOwners[index] : ""
    readonly property bool locked: lockOwner !== ""

    signal chosen()

    function choose() {
        if (option.bridge)
            option.bridge.selectTrackerIndex(option.index)
        option.chosen()
    }

    objectName: "trackerOption_" + index
    width: ListView.view.width
    height: 34
    radius: Theme.radius - 2
    color: selected ? Theme.selection
                    : locked ? Theme.rowLocked
                             : (optionMouse.containsMouse ? Theme.panelRaised : "transparent")
    border.width: selected || locked ? 1 : 0
    border.color: selected ? Theme.accent : Theme.border

    Accessible.role: Accessible.ListItem
    Accessible.name: modelData
    Accessible.description: locked ? "Locked by " + lockOwner + "; cannot be picked"
                                   : (selected ? "Selected" : "")
    Accessible.selectable: !locked
    Accessible.selected: selected
    Accessible.onPressAction: option.choose()

    // A padlock: shackle over body.
    Item {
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
        color: option.selected ? Theme.textSelected : option.locked ? Theme.textMuted : Theme.text
        font.family: option.uiFamily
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
