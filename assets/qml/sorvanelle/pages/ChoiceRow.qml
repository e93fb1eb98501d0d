// One row of a ChoiceList: its label, a padlock when another operator holds it, the keyboard
// row's focus ring, and a tooltip with the whole label when it is cut. A row with a place (a
// server's host:port) shows its name on one line and the place whole on a line of its own, the
// place never cut by the row's width, and says so when its name reads like another row's.
import QtQuick
import QtQuick.Controls
import Sorvanelle 1.0

Item {
    id: row

    required property int index
    // A row being taken out of the list reads undefined for a moment.
    required property var label
    required property var lockOwner
    required property var selected
    required property var cut
    required property var title
    required property var detail
    required property var sameName
    // The list it is a row of (not typed: the list itself names this type), null while the row
    // is being taken out.
    readonly property var owner: ListView.view
    readonly property string shownLabel: row.label ?? ""
    readonly property bool locked: (row.lockOwner ?? "") !== ""
    readonly property bool isSelected: row.selected === true
    readonly property bool keyboardHere: ListView.isCurrentItem && ListView.view.activeFocus
    readonly property string shownDetail: row.detail ?? ""
    readonly property bool twoLines: row.shownDetail !== ""
    readonly property bool markedSameName: row.sameName === true

    objectName: (row.owner ? row.owner.rowName : "row") + "_" + row.index
    onIndexChanged: {
        if (row.owner)
            row.owner.restackSoon()
    }
    Component.onCompleted: {
        if (row.owner)
            row.owner.restackSoon()
    }
    // Room for the focus ring around the row, and for the scroll bar beside it.
    width: ListView.view.width - 10
    height: row.owner ? row.owner.rowHeight : 40

    Accessible.role: Accessible.ListItem
    Accessible.name: row.markedSameName ? row.shownLabel + ", " + sameNameMark.text : row.shownLabel
    Accessible.description: row.locked ? "Locked by " + row.lockOwner + "; cannot be picked"
                                       : (row.isSelected ? "Selected" : "")
    Accessible.selectable: !row.locked
    Accessible.selected: row.isSelected
    Accessible.onPressAction: {
        if (row.owner)
            row.owner.pick(row.index, false)
    }

    Rectangle {
        id: box
        anchors.fill: parent
        anchors.margins: 3
        radius: Theme.radius - 2
        color: row.isSelected ? Theme.selection
                            : row.locked ? Theme.rowLocked
                                         : (rowMouse.containsMouse ? Theme.panelRaised : Theme.listRow)
        border.width: row.isSelected ? 2 : 1
        border.color: row.isSelected ? Theme.accent : Theme.border

        FocusRing {
            visible: row.keyboardHere
            radius: box.radius + gap
        }
    }

    // A padlock: shackle over body.
    Item {
        objectName: (row.owner ? row.owner.lockName : "rowLock") + "_" + row.index
        visible: row.locked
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
        id: rowText
        objectName: (row.owner ? row.owner.labelName : "rowLabel") + "_" + row.index
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: row.locked ? 33 : 13
        anchors.rightMargin: 13
        anchors.topMargin: row.twoLines ? 8 : 0
        height: row.twoLines ? implicitHeight : parent.height
        verticalAlignment: Text.AlignVCenter
        text: row.twoLines ? (row.title ?? "") : row.shownLabel
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: row.isSelected ? Theme.textSelected : row.locked ? Theme.textMuted : Theme.text
        font.family: row.owner ? row.owner.uiFamily : ""
        font.pixelSize: row.owner ? row.owner.textSize : 14
        font.italic: row.locked
        font.weight: row.isSelected ? Font.DemiBold : Font.Normal
        Accessible.ignored: true // the row speaks for it
    }

    // The place on a line of its own: never elided, it gets smaller to fit instead, since it is
    // what tells apart two rows whose names read alike.
    Text {
        id: detailText
        objectName: (row.owner ? row.owner.rowName : "row") + "Place_" + row.index
        visible: row.twoLines
        anchors.left: rowText.left
        anchors.top: rowText.bottom
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 7
        // Its whole width first; the mark beside it takes what is left.
        width: Math.min(implicitWidth, parent.width - 26)
        verticalAlignment: Text.AlignVCenter
        text: row.shownDetail
        textFormat: Text.PlainText
        elide: Text.ElideNone
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 6
        color: row.isSelected ? Theme.textSelected : Theme.textMuted
        font.family: row.owner ? row.owner.uiFamily : ""
        font.pixelSize: row.owner ? row.owner.textSize - 2 : 12
        Accessible.ignored: true
    }

    Text {
        id: sameNameMark
        objectName: (row.owner ? row.owner.rowName : "row") + "SameName_" + row.index
        visible: row.twoLines && row.markedSameName
        anchors.left: detailText.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        anchors.rightMargin: 13
        anchors.verticalCenter: detailText.verticalCenter
        horizontalAlignment: Text.AlignRight
        text: qsTr("Same name as another server")
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: Theme.warn
        font.family: row.owner ? row.owner.uiFamily : ""
        font.pixelSize: row.owner ? row.owner.textSize - 3 : 11
        Accessible.ignored: true
    }

    FullNameTip {
        objectName: (row.owner ? row.owner.tipName : "rowTip") + "_" + row.index
        text: row.shownLabel
        fontFamily: rowText.font.family
        // Over its own row: never over the rows beside it.
        rowWidth: row.width
        rowHeight: row.height
        visible: (rowText.truncated || row.cut === true) && (rowMouse.containsMouse || row.keyboardHere)
    }

    MouseArea {
        id: rowMouse
        anchors.fill: parent
        hoverEnabled: true
        enabled: row.owner !== null && row.owner.canPick
        cursorShape: row.locked ? Qt.ForbiddenCursor : Qt.PointingHandCursor
        onClicked: {
            if (!row.owner)
                return
            row.owner.currentIndex = row.index
            row.owner.pick(row.index, true)
        }
        onDoubleClicked: {
            if (row.owner)
                row.owner.doubleClicked(row.index)
        }
    }
}
