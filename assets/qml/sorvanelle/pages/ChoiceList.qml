// A list the operator picks one item from: the servers heard on the LAN, the trackers of the
// server. Its rows come from a bridge's ChoiceListModel (label, lock owner, selected, cut), which
// changes only the rows that change, so the list keeps its place, its keyboard row and an open
// tooltip while the bridge updates it. Tab reaches it; the arrows, Home, End, PageUp and PageDown
// move the keyboard row, typing a name's first letters goes to the next row that starts with
// them, and Enter or Space picks. The keyboard row moves by itself only when the selection goes
// to another item. A row another operator holds shows a padlock and cannot be picked; a row whose
// label is cut shows it whole in a tooltip laid over that row alone.
import QtQuick
import QtQuick.Controls
import Sorvanelle 1.0

ListView {
    id: list

    required property ChoiceListModel choices
    // Whether a row may be picked now (with the pointer or the keyboard).
    property bool canPick: true
    property int rowHeight: 40
    property int textSize: 14
    property string uiFamily: ""
    // Object names of a row's parts, each followed by "_" and the row: the row, its label, its
    // tooltip and its padlock.
    property string rowName: "row"
    property string labelName: "rowLabel"
    property string tipName: "rowTip"
    property string lockName: "rowLock"
    // What typing has spelled so far; forgotten after a second without a key.
    property string typed: ""

    // A row was picked: from the keyboard (Enter, Space) or with the pointer.
    signal picked(int row, bool withPointer)
    // A row was double-clicked, after its pick.
    signal doubleClicked(int row)

    model: choices
    clip: true
    spacing: 0
    activeFocusOnTab: true
    keyNavigationEnabled: true
    boundsBehavior: Flickable.StopAtBounds
    Accessible.role: Accessible.List
    ScrollBar.vertical: ListScrollBar { objectName: list.objectName + "ScrollBar" }

    function pick(row, withPointer) {
        if (list.canPick && row >= 0 && row < list.count)
            list.picked(row, withPointer)
    }
    // Whole rows that fit in the view: how far PageUp and PageDown go.
    function pageRows() {
        return Math.max(1, Math.floor(list.height / list.rowHeight))
    }
    function moveTo(row) {
        if (list.count > 0)
            list.currentIndex = Math.max(0, Math.min(list.count - 1, row))
    }
    function typeAhead(text) {
        const spelled = list.typed + text
        list.typed = spelled
        typingPause.restart()
        // One letter pressed again and again steps through the rows that start with it; more
        // letters look for the row that starts with all of them, from the keyboard row on.
        const first = spelled.charAt(0).toLowerCase()
        let repeated = true
        for (let i = 1; i < spelled.length; ++i)
            repeated = repeated && spelled.charAt(i).toLowerCase() === first
        const prefix = repeated ? spelled.charAt(0) : spelled
        const from = prefix.length === 1 ? list.currentIndex + 1 : Math.max(0, list.currentIndex)
        const row = list.choices.findRow(prefix, from)
        if (row >= 0)
            list.currentIndex = row
    }

    // The keyboard row follows the selection when it goes to another item, never because the
    // rows were updated.
    Connections {
        target: list.choices
        function onSelectedItemChanged() {
            if (list.choices.selectedRow >= 0)
                list.currentIndex = list.choices.selectedRow
        }
    }
    Component.onCompleted: {
        if (list.choices.selectedRow >= 0)
            list.currentIndex = list.choices.selectedRow
    }
    Timer {
        id: typingPause
        interval: 1000
        onTriggered: list.typed = ""
    }

    // The view follows the keyboard.
    onCurrentIndexChanged: positionViewAtIndex(currentIndex, ListView.Contain)
    onActiveFocusChanged: {
        if (activeFocus && currentIndex < 0 && count > 0)
            currentIndex = 0
    }
    Keys.onPressed: function (event) {
        const plain = (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) === 0
        if (!plain)
            return
        switch (event.key) {
        case Qt.Key_Home:
            list.moveTo(0)
            break
        case Qt.Key_End:
            list.moveTo(list.count - 1)
            break
        case Qt.Key_PageUp:
            list.moveTo(list.currentIndex - list.pageRows())
            break
        case Qt.Key_PageDown:
            list.moveTo(Math.max(0, list.currentIndex) + list.pageRows())
            break
        case Qt.Key_Return:
        case Qt.Key_Enter:
            list.pick(list.currentIndex, false)
            break
        case Qt.Key_Space:
            // While a name is being typed, a space belongs to it.
            if (list.typed !== "")
                list.typeAhead(" ")
            else
                list.pick(list.currentIndex, false)
            break
        default:
            if (event.text.length !== 1 || event.text.charCodeAt(0) <= 32
                    || event.text.charCodeAt(0) === 127)
                return
            list.typeAhead(event.text)
            break
        }
        event.accepted = true
    }

    // The row is a document of its own: a page with an inline component is compiled anew at
    // every start (the QML disk cache refuses it).
    delegate: ChoiceRow {}
}
