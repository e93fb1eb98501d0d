// A list the operator picks one item from: the servers heard on the LAN, the trackers of the
// server. Its rows come from a bridge's ChoiceListModel (label, name and host apart, same name,
// lock owner, selected, cut), which changes only the rows that change, so the list keeps its
// place, its keyboard row and an open tooltip while the bridge updates it. Tab reaches it; the arrows, Home, End, PageUp and PageDown
// move the keyboard row, typing a name's first letters goes to the next row that starts with
// them, whatever the letter, and Enter or Space picks; the list keeps every letter typed in it,
// none is a page's key. The keyboard row moves by itself only when the selection goes to another
// item; it stays on its item when rows come or go, and stays in view when it was. Screen readers
// get the rows in the list's order. A row another operator holds shows a padlock and cannot be
// picked; a row whose label is cut shows it whole in a tooltip laid over that row alone.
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
    // What typing has spelled so far; forgotten after a second without a key, or at a pick.
    property string typed: ""
    // Whether the keyboard row showed when rows began to come or go.
    property bool keyboardRowShown: false
    property bool rowsChanging: false

    // A row was picked: from the keyboard (Enter, Space) or with the pointer.
    signal picked(int row, bool withPointer)
    // A row was double-clicked, after its pick.
    signal doubleClicked(int row)

    model: choices
    clip: true
    spacing: 0
    activeFocusOnTab: true
    // The keys below move the keyboard row, and only they scroll the view to it.
    keyNavigationEnabled: false
    boundsBehavior: Flickable.StopAtBounds
    Accessible.role: Accessible.List
    ScrollBar.vertical: ListScrollBar { objectName: list.objectName + "ScrollBar" }

    function pick(row, withPointer) {
        list.typed = ""
        if (list.canPick && row >= 0 && row < list.count)
            list.picked(row, withPointer)
    }
    // Whole rows that fit in the view: how far PageUp and PageDown go.
    function pageRows() {
        return Math.max(1, Math.floor(list.height / list.rowHeight))
    }
    // The keyboard row goes to `row`, and the view scrolls as little as shows it whole.
    function moveTo(row) {
        if (list.count <= 0)
            return
        list.currentIndex = Math.max(0, Math.min(list.count - 1, row))
        list.positionViewAtIndex(list.currentIndex, ListView.Contain)
    }
    function keyboardRowInView() {
        const item = list.currentItem
        return item !== null && item.y + item.height > list.contentY
                && item.y < list.contentY + list.height
    }
    // Rows come or go: the view moves the keyboard row with its item, and may push it out of
    // sight; once the view has taken the change in, it is brought back if it showed before.
    function rowsWillChange() {
        if (list.rowsChanging)
            return
        list.rowsChanging = true
        list.keyboardRowShown = list.keyboardRowInView()
        keepAfterChange.restart()
    }
    function keepKeyboardRow() {
        list.rowsChanging = false
        list.forceLayout()
        if (list.keyboardRowShown && list.currentIndex >= 0)
            list.positionViewAtIndex(list.currentIndex, ListView.Contain)
    }
    // Screen readers take the rows in the order of the item tree, which is the order the view
    // made them in (scrolling up makes the rows above the others last): put them back in the
    // list's order.
    function restackSoon() {
        restack.restart()
    }
    function restackRows() {
        // The rows the view has made run without a gap around the ones it shows; the keyboard
        // row is made wherever it is.
        let first = list.indexAt(1, list.contentY + 1)
        if (first < 0)
            first = Math.max(0, list.currentIndex)
        while (first > 0 && list.itemAtIndex(first - 1) !== null)
            --first
        const rows = []
        for (let i = first; list.itemAtIndex(i) !== null; ++i)
            rows.push(list.itemAtIndex(i))
        const current = list.currentItem
        if (current !== null && rows.indexOf(current) < 0) {
            if (list.currentIndex < first)
                rows.unshift(current)
            else
                rows.push(current)
        }
        const children = list.contentItem.children
        let ordered = true
        for (let k = 0, at = -1; ordered && k < rows.length; ++k) {
            let place = -1
            for (let i = 0; i < children.length && place < 0; ++i) {
                if (children[i] === rows[k])
                    place = i
            }
            ordered = place > at
            at = place
        }
        if (ordered)
            return
        // A child given back to its parent goes last. Through another item of the same window,
        // so that nothing is taken off the scene: no frame shows the row elsewhere, a pointer
        // over it stays, and its tooltip stays open.
        for (const row of rows) {
            row.parent = list
            row.parent = list.contentItem
        }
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
            list.moveTo(row)
    }

    // The keyboard row follows the selection when it goes to another item, never because the
    // rows were updated.
    Connections {
        target: list.choices
        function onSelectedItemChanged() {
            if (list.choices.selectedRow >= 0)
                list.moveTo(list.choices.selectedRow)
        }
        function onRowsAboutToBeInserted() {
            list.rowsWillChange()
        }
        function onRowsAboutToBeRemoved() {
            list.rowsWillChange()
        }
    }
    Component.onCompleted: {
        if (list.choices.selectedRow >= 0)
            list.moveTo(list.choices.selectedRow)
    }
    Timer {
        id: typingPause
        interval: 1000
        onTriggered: list.typed = ""
    }
    // Once the view has made or renumbered its rows, at the next turn of the event loop.
    Timer {
        id: restack
        interval: 0
        onTriggered: list.restackRows()
    }
    Timer {
        id: keepAfterChange
        interval: 0
        onTriggered: list.keepKeyboardRow()
    }

    onActiveFocusChanged: {
        if (activeFocus && currentIndex < 0 && count > 0)
            moveTo(0)
    }
    Keys.onPressed: function (event) {
        const plain = (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) === 0
        if (!plain)
            return
        switch (event.key) {
        case Qt.Key_Up:
            list.moveTo(list.currentIndex - 1)
            break
        case Qt.Key_Down:
            list.moveTo(list.currentIndex + 1)
            break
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
