// One row of the tracker list: the tracker's label, and for a tracker another operator holds, a
// padlock, dimmed text and the owner's name; such a tracker cannot be picked. Picking a row with
// the pointer tells the bridge and then emits `chosen`. The keyboard's place in the list shows a
// focus ring; a label cut to the row's width shows whole in a tooltip.
import QtQuick

Item {
    id: option

    required property int index
    // A row being taken out of the list reads undefined for a moment.
    required property var label
    property var bridge: null
    property string uiFamily: ""
    readonly property bool selected: bridge !== null && bridge.selectedTrackerIndex === index
    readonly property string lockOwner: bridge !== null && index >= 0 && index < bridge.trackerLockOwners.length
                                        ? bridge.trackerLockOwners[index] : ""
    readonly property bool locked: lockOwner !== ""
    readonly property bool keyboardHere: ListView.isCurrentItem && ListView.view.activeFocus

    signal chosen()

    function choose() {
        if (option.bridge)
            option.bridge.selectTrackerIndex(option.index)
        option.chosen()
    }

    objectName: "trackerOption_" + index
    // Room for the focus ring around the row, and for the scroll bar beside it.
    width: ListView.view.width - 10
    height: 40

    Accessible.role: Accessible.ListItem
    Accessible.name: label ?? ""
    Accessible.description: locked ? "Locked by " + lockOwner + "; cannot be picked"
                                   : (selected ? "Selected" : "")
    Accessible.selectable: !locked
    Accessible.selected: selected
    Accessible.onPressAction: option.choose()

    Rectangle {
        id: box
        anchors.fill: parent
        anchors.margins: 3
        radius: Theme.radius - 2
        color: option.selected ? Theme.selection
                               : option.locked ? Theme.rowLocked
                                               : (optionMouse.containsMouse ? Theme.panelRaised : "transparent")
        border.width: option.selected || option.locked ? 1 : 0
        border.color: option.selected ? Theme.accent : Theme.border

        FocusRing {
            visible: option.keyboardHere
            radius: box.radius + gap
        }
    }

    // A padlock: shackle over body.
    Item {
        objectName: "trackerLock_" + option.index
        visible: option.locked
        anchors.left: parent.left
        anchors.leftMargin: 13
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
        id: optionText
        anchors.fill: parent
        anchors.leftMargin: option.locked ? 33 : 13
        anchors.rightMargin: 13
        verticalAlignment: Text.AlignVCenter
        text: option.label ?? ""
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: option.selected ? Theme.textSelected : option.locked ? Theme.textMuted : Theme.text
        font.family: option.uiFamily
        font.pixelSize: 14
        font.italic: option.locked
        font.weight: option.selected ? Font.DemiBold : Font.Normal
        Accessible.ignored: true // the row speaks for it
    }

    FullNameTip {
        objectName: "trackerTip_" + option.index
        text: option.label ?? ""
        visible: optionText.truncated && (optionMouse.containsMouse || option.keyboardHere)
    }

    MouseArea {
        id: optionMouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: option.locked ? Qt.ForbiddenCursor : Qt.PointingHandCursor
        onClicked: option.choose()
    }
}
