// Login page: pick a server heard on the LAN (or type its address), enter the password and the
// operator name, connect. Enter connects from any field. The keyboard starts in the fields (the
// password when the address is there already) and comes back to them whenever they can be edited
// again (after a disconnect, a refused login, a failed connect); Tab reaches every control and the
// server list (see ChoiceList for its keys). The window hands it the connection bridge, the
// workspace's actions (the update center) and the update manager.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorvanelle 1.0

FocusScope {
    id: page

    required property ClientConnectionBridge bridge
    property ClientWorkspace actions: null
    property UpdateManager updateManager: null
    // The family of the window's texts, for what does not take the window's font by itself.
    property string uiFamily: ""
    readonly property bool busy: bridge.connected && !bridge.authenticated
    readonly property bool editable: bridge.canEditFields
    // The status line carries an error that the error line does not repeat.
    readonly property bool statusIsError: bridge.errorText !== "" && bridge.shownErrorText === ""

    // A short window (a small or scaled screen) narrows the margins, and the login card scrolls
    // what still does not fit rather than cutting it off.
    readonly property bool compact: height < 600

    focus: true

    // Keeps the control that has just taken the keyboard in view within the login card.
    function reveal(control: Item) {
        const top = control.mapToItem(loginForm, 0, 0).y
        if (top < loginScroll.contentY)
            loginScroll.contentY = top
        else if (top + control.height > loginScroll.contentY + loginScroll.height)
            loginScroll.contentY = top + control.height - loginScroll.height
    }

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

    Component.onCompleted: focusFields()

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: page.compact ? 16 : 32
        spacing: page.compact ? 16 : 24

        // Login card
        Rectangle {
            Layout.preferredWidth: 440
            Layout.fillHeight: true
            radius: Theme.radius
            color: Theme.panel
            border.color: Theme.border

            Flickable {
                id: loginScroll
                objectName: "loginScroll"
                anchors.fill: parent
                anchors.margins: page.compact ? 18 : 28
                clip: true
                contentWidth: width
                contentHeight: loginForm.height
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ListScrollBar {}

                ColumnLayout {
                    id: loginForm
                    // Room for the scroll bar beside the fields when the card may scroll.
                    width: loginScroll.width - (page.compact ? 12 : 0)
                    height: Math.max(loginScroll.height, implicitHeight)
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

                    LoginFieldLabel { text: qsTr("Server address") }
                    LoginField {
                        id: hostField
                        enabled: page.editable
                        onSubmitted: page.tryConnect()
                        objectName: "hostField"
                        onActiveFocusChanged: if (activeFocus) page.reveal(hostField)
                        text: page.bridge.host
                        placeholderText: qsTr("e.g. 192.168.1.20")
                        onTextEdited: page.bridge.setHost(text)
                    }

                    LoginFieldLabel { text: qsTr("Password"); Layout.topMargin: 6 }
                    LoginField {
                        id: passwordField
                        enabled: page.editable
                        onSubmitted: page.tryConnect()
                        objectName: "passwordField"
                        onActiveFocusChanged: if (activeFocus) page.reveal(passwordField)
                        text: page.bridge.password
                        echoMode: TextInput.Password
                        placeholderText: qsTr("Server password")
                        onTextEdited: page.bridge.setPassword(text)
                    }

                    LoginFieldLabel { text: qsTr("Operator name"); Layout.topMargin: 6 }
                    LoginField {
                        id: operatorField
                        enabled: page.editable
                        onSubmitted: page.tryConnect()
                        objectName: "operatorField"
                        onActiveFocusChanged: if (activeFocus) page.reveal(operatorField)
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
                            onActiveFocusChanged: if (activeFocus) page.reveal(connectButton)
                        }
                        PageButton {
                            id: disconnectButton
                            objectName: "disconnectButton"
                            text: qsTr("Disconnect")
                            outlined: true
                            textSize: 15
                            boxWidth: 120
                            boxHeight: 44
                            enabled: page.bridge.connected || page.bridge.reconnecting
                            onClicked: page.bridge.disconnectFromSystem()
                            onActiveFocusChanged: if (activeFocus) page.reveal(disconnectButton)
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
                            text: page.updateManager ? qsTr("Version %1").arg(page.updateManager.currentVersion) : ""
                            textFormat: Text.PlainText
                            color: Theme.textMuted
                            font.pixelSize: 12
                        }
                        Label {
                            text: page.updateManager && page.updateManager.updateAvailable
                                  ? qsTr("Update %1 available").arg(page.updateManager.latestVersion)
                                  : ""
                            textFormat: Text.PlainText
                            visible: text.length > 0
                            color: Theme.accent
                            font.pixelSize: 12
                        }
                        PageButton {
                            id: updatesButton
                            objectName: "updatesButton"
                            text: qsTr("Updates…")
                            outlined: true
                            textSize: 12
                            boxWidth: 84
                            boxHeight: 28
                            enabled: page.actions !== null
                            onClicked: page.actions.showUpdateCenter()
                            onActiveFocusChanged: if (activeFocus) page.reveal(updatesButton)
                        }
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
                anchors.margins: page.compact ? 18 : 28
                spacing: 12

                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        objectName: "serverListHeading"
                        Layout.fillWidth: true
                        text: qsTr("Servers on this network")
                        textFormat: Text.PlainText
                        // A narrow panel breaks the heading rather than run it under the button.
                        wrapMode: Text.Wrap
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

                ChoiceList {
                    id: serverList
                    objectName: "serverList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    choices: page.bridge.discoveredSystemsModel
                    canPick: page.editable
                    rowHeight: 58
                    textSize: 15
                    uiFamily: page.uiFamily
                    rowName: "serverRow"
                    labelName: "serverRowLabel"
                    tipName: "serverRowTip"
                    lockName: "serverRowLock"
                    Accessible.name: qsTr("Servers on this network")
                    onPicked: function (row, withPointer) {
                        page.bridge.selectDiscoveredSystem(row)
                    }
                    onDoubleClicked: function (row) {
                        page.bridge.selectDiscoveredSystem(row)
                        passwordField.forceActiveFocus()
                    }

                    Label {
                        anchors.centerIn: parent
                        width: parent.width - 40
                        visible: serverList.choices.count === 0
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
