// Login page: pick a server heard on the LAN (or type its address), enter the password and the
// operator name, connect. Enter connects from any field.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: page

    readonly property var bridge: clientConnectionBridge
    readonly property bool busy: bridge.connected && !bridge.authenticated

    color: Theme.windowBackground
    focus: true

    function tryConnect() {
        if (bridge.canConnect)
            bridge.connectToSystem()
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
            border.color: parent.activeFocus ? Theme.accent : Theme.border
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
                    focus: true
                    KeyNavigation.tab: passwordField
                }

                FieldLabel { text: qsTr("Password"); Layout.topMargin: 6 }
                DarkField {
                    id: passwordField
                    objectName: "passwordField"
                    text: page.bridge.password
                    echoMode: TextInput.Password
                    placeholderText: qsTr("Server password")
                    onTextEdited: page.bridge.setPassword(text)
                    KeyNavigation.tab: operatorField
                }

                FieldLabel { text: qsTr("Operator name"); Layout.topMargin: 6 }
                DarkField {
                    id: operatorField
                    objectName: "operatorField"
                    text: page.bridge.operatorName
                    placeholderText: qsTr("Shown to other operators on locks")
                    onTextEdited: page.bridge.setOperatorName(text)
                    KeyNavigation.tab: connectButton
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
                        color: page.bridge.reconnecting ? Theme.warn : Theme.text
                        wrapMode: Text.Wrap
                    }
                }
                Label {
                    objectName: "errorLine"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: page.bridge.errorText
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
                    Button {
                        id: updatesButton
                        flat: true
                        text: qsTr("Updates…")
                        onClicked: clientWorkspaceActions.showUpdateCenter()
                        contentItem: Label {
                            text: updatesButton.text
                            textFormat: Text.PlainText
                            color: Theme.textMuted
                            font.pixelSize: 12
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
                    spacing: 6
                    model: page.bridge.discoveredSystems
                    currentIndex: page.bridge.selectedSystemIndex
                    keyNavigationEnabled: true
                    delegate: Rectangle {
                        id: row
                        required property int index
                        required property string modelData
                        readonly property bool selected: index === page.bridge.selectedSystemIndex
                        width: ListView.view.width
                        height: 52
                        radius: 6
                        color: selected ? Theme.selection : (mouse.containsMouse ? Theme.panelRaised : Theme.listRow)
                        border.width: selected ? 2 : 1
                        border.color: selected ? Theme.accent : Theme.border
                        Label {
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.leftMargin: 16
                            anchors.rightMargin: 16
                            text: row.modelData
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.text
                            font.pixelSize: 15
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
                        visible: serverList.count === 0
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
