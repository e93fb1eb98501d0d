// Login page: pick a server heard on the LAN (or type its address), enter the password and the
// operator name, connect. Enter connects from any field. The keyboard starts in the fields (the
// password when the address is there already) and comes back to them whenever they can be edited
// again (after a disconnect, a refused login, a failed connect); Tab reaches every control and the
// server list, where the arrows move and Enter or Space picks.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

FocusScope {
    id: page

    readonly property var bridge: clientConnectionBridge
    readonly property bool busy: bridge.connected && !bridge.authenticated
    readonly property bool editable: bridge.canEditFields
    // The status line carries an error that the error line does not repeat.
    readonly property bool statusIsError: bridge.errorText !== "" && bridge.shownErrorText === ""

    focus: true

    function tryConnect() {
        if (bridge.canConnect)
            bridge.connectToSystem()
    }

    function focusFields() {
        if (hostField.text.trim() === "")
            hostField.forceActiveFocus()
        else
            passwordField.forceActiveFocus()
    }

    onEditableChanged: {
        if (editable)
            focusFields()
    }

    // The rows of the server list, changed in place so that the list keeps its place, its
    // keyboard position and any shown tooltip across the scans that find the same servers.
    ListModel {
        id: serverRows
    }
    function syncServerRows() {
        const labels = bridge.discoveredSystems
        while (serverRows.count > labels.length)
            serverRows.remove(serverRows.count - 1)
        for (let i = 0; i < labels.length; ++i) {
            if (i >= serverRows.count)
                serverRows.append({"label": labels[i]})
            else if (serverRows.get(i).label !== labels[i])
                serverRows.setProperty(i, "label", labels[i])
        }
    }
    // The keyboard's place follows a new selection, not the rescans that keep it.
    property int shownSelection: -1
    function followSelection() {
        if (bridge.selectedSystemIndex === shownSelection)
            return
        shownSelection = bridge.selectedSystemIndex
        if (shownSelection >= 0)
            serverList.currentIndex = shownSelection
    }
    Connections {
        target: page.bridge
        function onDiscoveredSystemsChanged() { page.syncServerRows() }
        function onSelectedSystemIndexChanged() { page.followSelection() }
    }
    Component.onCompleted: {
        syncServerRows()
        followSelection()
        focusFields()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    component FieldLabel: Label {
        color: Theme.textMuted
        font.pixelSize: 12
        font.capitalization: Font.AllUppercase
        font.letterSpacing: 1.2
        textFormat: Text.PlainText
    }

    component DarkField: TextField {
        Layout.fillWidth: true
        color: Theme.text
        placeholderTextColor: Theme.placeholderText
        selectByMouse: true
        enabled: page.bridge.canEditFields
        // A field that cannot be edited while a connection stands must look so.
        opacity: enabled ? 1.0 : 0.5
        font.pixelSize: 16
        leftPadding: 12
        background: Rectangle {
            implicitHeight: 42
            radius: 6
            color: parent.enabled ? Theme.field : Theme.fieldDisabled
            border.width: parent.activeFocus ? 2 : 1
            border.color: parent.activeFocus ? Theme.focusRing : Theme.border
        }
        Keys.onReturnPressed: page.tryConnect()
        Keys.onEnterPressed: page.tryConnect()
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 32
        spacing: 24

        // Login card
        Rectangle {
            Layout.preferredWidth: 440
            Layout.fillHeight: true
            radius: Theme.radius
            color: Theme.panel
            border.color: Theme.border

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 28
                spacing: 10

                Label {
                    text: page.bridge.appName
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.pixelSize: 26
                    font.weight: Font.DemiBold
                }
                Label {
                    text: qsTr("Connect to a Sorvanelle Server on this network.")
                    textFormat: Text.PlainText
                    color: Theme.textMuted
                    Layout.bottomMargin: 14
                }

                FieldLabel { text: qsTr("Server address") }
                DarkField {
                    id: hostField
                    objectName: "hostField"
                    text: page.bridge.host
                    placeholderText: qsTr("e.g. 192.168.1.20")
                    onTextEdited: page.bridge.setHost(text)
                }

                FieldLabel { text: qsTr("Password"); Layout.topMargin: 6 }
                DarkField {
                    id: passwordField
                    objectName: "passwordField"
                    text: page.bridge.password
                    echoMode: TextInput.Password
                    placeholderText: qsTr("Server password")
                    onTextEdited: page.bridge.setPassword(text)
                }

                FieldLabel { text: qsTr("Operator name"); Layout.topMargin: 6 }
                DarkField {
                    id: operatorField
                    objectName: "operatorField"
                    text: page.bridge.operatorName
                    placeholderText: qsTr("Shown to other operators on locks")
                    onTextEdited: page.bridge.setOperatorName(text)
                }

                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    spacing: 10

                    PageButton {
                        id: connectButton
                        objectName: "connectButton"
                        Layout.fillWidth: true
                        text: qsTr("Connect")
                        accent: true
                        textSize: 16
                        boxWidth: 0
                        boxHeight: 44
                        enabled: page.bridge.canConnect
                        onClicked: page.tryConnect()
                        Keys.onReturnPressed: page.tryConnect()
                    }
                    PageButton {
                        objectName: "disconnectButton"
                        text: qsTr("Disconnect")
                        outlined: true
                        textSize: 15
                        boxWidth: 120
                        boxHeight: 44
                        enabled: page.bridge.connected || page.bridge.reconnecting
                        onClicked: page.bridge.disconnectFromSystem()
                    }
                }

                // Status line with the reconnect state
                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    spacing: 8
                    BusyIndicator {
                        objectName: "loginBusy"
                        implicitWidth: 22
                        implicitHeight: 22
                        padding: 2
                        // The styles draw the spinner in their dark or text colour, which the
                        // dark panel hides.
                        palette.dark: Theme.text
                        palette.text: Theme.text
                        running: page.bridge.reconnecting || page.busy
                        visible: running
                    }
                    Rectangle {
                        visible: !(page.bridge.reconnecting || page.busy)
                        width: 10
                        height: 10
                        radius: 5
                        color: page.bridge.authenticated ? Theme.ok
                               : page.bridge.errorText.length > 0 ? Theme.error : Theme.textMuted
                    }
                    Label {
                        objectName: "statusLine"
                        Layout.fillWidth: true
                        text: page.bridge.statusText
                        textFormat: Text.PlainText
                        color: page.bridge.reconnecting ? Theme.warn
                                                        : page.statusIsError ? Theme.error : Theme.text
                        wrapMode: Text.Wrap
                    }
                }
                Label {
                    objectName: "errorLine"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: page.bridge.shownErrorText
                    textFormat: Text.PlainText
                    color: Theme.error
                    wrapMode: Text.Wrap
                }

                Item { Layout.fillHeight: true }

                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        Layout.fillWidth: true
                        text: qsTr("Version %1").arg(updateManager.currentVersion)
                        textFormat: Text.PlainText
                        color: Theme.textMuted
                        font.pixelSize: 12
                    }
                    Label {
                        text: updateManager.updateAvailable
                              ? qsTr("Update %1 available").arg(updateManager.latestVersion)
                              : ""
                        textFormat: Text.PlainText
                        visible: text.length > 0
                        color: Theme.accent
                        font.pixelSize: 12
                    }
                    PageButton {
                        objectName: "updatesButton"
                        text: qsTr("Updates…")
                        outlined: true
                        textSize: 12
                        boxWidth: 84
                        boxHeight: 28
                        onClicked: clientWorkspaceActions.showUpdateCenter()
                    }
                }
            }
        }

        // Servers heard on the LAN
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: Theme.radius
            color: Theme.panel
            border.color: Theme.border

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 28
                spacing: 12

                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        Layout.fillWidth: true
                        text: qsTr("Servers on this network")
                        textFormat: Text.PlainText
                        color: Theme.text
                        font.pixelSize: 18
                        font.weight: Font.DemiBold
                    }
                    PageButton {
                        objectName: "refreshButton"
                        text: qsTr("Refresh")
                        outlined: true
                        textSize: 14
                        boxWidth: 90
                        boxHeight: 32
                        enabled: !page.bridge.connected
                        onClicked: page.bridge.scan_now()
                    }
                }

                ListView {
                    id: serverList
                    objectName: "serverList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    spacing: 0
                    model: serverRows
                    activeFocusOnTab: true
                    keyNavigationEnabled: true
                    boundsBehavior: Flickable.StopAtBounds
                    Accessible.role: Accessible.List
                    Accessible.name: qsTr("Servers on this network")
                    ScrollBar.vertical: ListScrollBar { objectName: "serverListScrollBar" }

                    function pick(index) {
                        if (page.bridge.canEditFields && index >= 0)
                            page.bridge.selectDiscoveredSystem(index)
                    }
                    // The view follows the keyboard.
                    onCurrentIndexChanged: positionViewAtIndex(currentIndex, ListView.Contain)
                    onActiveFocusChanged: {
                        if (activeFocus && currentIndex < 0 && count > 0)
                            currentIndex = 0
                    }
                    Keys.onReturnPressed: pick(currentIndex)
                    Keys.onEnterPressed: pick(currentIndex)
                    Keys.onSpacePressed: pick(currentIndex)

                    delegate: Item {
                        id: row
                        required property int index
                        // A row being taken out of the list reads undefined for a moment.
                        required property var label
                        readonly property bool selected: index === page.bridge.selectedSystemIndex
                        readonly property bool keyboardHere: ListView.isCurrentItem && ListView.view.activeFocus
                        objectName: "serverRow_" + index
                        // Room for the focus ring around the row.
                        width: ListView.view.width - 14
                        height: 58

                        Accessible.role: Accessible.ListItem
                        Accessible.name: label ?? ""
                        Accessible.selectable: true
                        Accessible.selected: selected
                        Accessible.onPressAction: serverList.pick(index)

                        Rectangle {
                            id: rowBox
                            anchors.fill: parent
                            anchors.margins: 3
                            radius: 6
                            color: row.selected ? Theme.selection : (mouse.containsMouse ? Theme.panelRaised : Theme.listRow)
                            border.width: row.selected ? 2 : 1
                            border.color: row.selected ? Theme.accent : Theme.border

                            FocusRing {
                                visible: row.keyboardHere
                                gap: 3
                                radius: rowBox.radius + gap
                            }
                        }
                        Label {
                            id: rowLabel
                            objectName: "serverRowLabel_" + row.index
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.leftMargin: 16
                            anchors.rightMargin: 16
                            text: row.label ?? ""
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.text
                            font.pixelSize: 15
                            Accessible.ignored: true // the row speaks for it
                        }
                        FullNameTip {
                            objectName: "serverRowTip_" + row.index
                            text: row.label ?? ""
                            visible: rowLabel.truncated && (mouse.containsMouse || row.keyboardHere)
                        }
                        MouseArea {
                            id: mouse
                            anchors.fill: parent
                            hoverEnabled: true
                            enabled: page.bridge.canEditFields
                            onClicked: page.bridge.selectDiscoveredSystem(row.index)
                            onDoubleClicked: {
                                page.bridge.selectDiscoveredSystem(row.index)
                                passwordField.forceActiveFocus()
                            }
                        }
                    }

                    Label {
                        anchors.centerIn: parent
                        width: parent.width - 40
                        visible: serverRows.count === 0
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        color: Theme.textMuted
                        text: qsTr("Listening for servers… A server that does not appear can be reached by typing its address.")
                    }
                }
            }
        }
    }
}
