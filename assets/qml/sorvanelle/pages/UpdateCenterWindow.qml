// The update center: the update manager's state, a manual check, the download page and the
// release notes. Every text that can come from the update service is shown as plain text.
import QtQuick
import QtQuick.Layouts
import QtQuick.Window

Window {
    id: root
    objectName: "updateCenterWindow"
    title: updateCenterHost.windowTitle
    width: 480
    height: 360
    minimumWidth: 420
    minimumHeight: 320
    visible: false
    flags: Qt.Dialog
    color: Theme.dialogBackground

    readonly property string uiFamily: uiTypography ? uiTypography.familyUI : ""

    // The last report of an operation the operator started; cleared when the window closes.
    property string reportMessage: ""
    property string reportSeverity: "info"

    // The host shows and closes the window from C++, which the Window's own visible handlers do
    // not see in this Qt version; every hiding ends with the host's finished signal.
    Connections {
        target: updateCenterHost
        function onFinished(result) {
            root.reportMessage = ""
            root.reportSeverity = "info"
        }
    }

    Connections {
        target: updateManager
        function onOperationFinished(title, message, severity) {
            root.reportMessage = updateCenterHost.reportText(message)
            root.reportSeverity = severity
        }
    }

    Shortcut {
        sequence: StandardKey.Cancel
        onActivated: updateCenterHost.closeWindow()
    }

    component Caption: Text {
        color: Theme.dialogTextMuted
        font.family: root.uiFamily
        font.pixelSize: 13
        textFormat: Text.PlainText
    }

    component Value: Text {
        color: Theme.text
        font.family: root.uiFamily
        font.pixelSize: 13
        textFormat: Text.PlainText
        elide: Text.ElideRight
        Layout.fillWidth: true
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 14

        Text {
            objectName: "headingText"
            text: updateCenterHost.windowTitle
            color: Theme.text
            font.family: root.uiFamily
            font.pixelSize: 20
            font.weight: Font.DemiBold
            textFormat: Text.PlainText
        }

        Text {
            objectName: "statusText"
            text: updateManager.statusText
            color: updateManager.updateAvailable ? Theme.dialogAccent : Theme.text
            font.family: root.uiFamily
            font.pixelSize: 15
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        GridLayout {
            columns: 2
            columnSpacing: 16
            rowSpacing: 6
            Layout.fillWidth: true

            Caption { text: qsTr("Installed version") }
            Value { objectName: "currentVersionText"; text: updateManager.currentVersion }
            Caption { text: qsTr("Latest version") }
            Value { objectName: "latestVersionText"; text: updateManager.latestVersion }
            Caption { text: qsTr("Release date") }
            Value { objectName: "releaseDateText"; text: updateManager.releaseDateText }
            Caption { text: qsTr("Last checked") }
            Value { objectName: "lastCheckedText"; text: updateManager.lastCheckedText }
        }

        Text {
            objectName: "reportText"
            visible: root.reportMessage !== ""
            text: root.reportMessage
            color: root.reportSeverity === "warning" ? Theme.dialogWarning : Theme.dialogTextMuted
            font.family: root.uiFamily
            font.pixelSize: 13
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            spacing: 8
            Layout.fillWidth: true

            PageButton {
                objectName: "checkButton"
                text: updateManager.busy ? qsTr("Checking…") : qsTr("Check Now")
                font.family: root.uiFamily
                boxWidth: 96
                enabled: !updateManager.busy
                onClicked: updateManager.manualCheck()
            }
            PageButton {
                objectName: "downloadButton"
                text: qsTr("Download Page")
                font.family: root.uiFamily
                boxWidth: 112
                accent: updateManager.updateAvailable
                onClicked: updateManager.openDownloadPage()
            }
            PageButton {
                objectName: "releaseNotesButton"
                text: qsTr("Release Notes")
                font.family: root.uiFamily
                boxWidth: 112
                enabled: updateManager.notesUrl !== ""
                onClicked: updateManager.openReleaseNotes()
            }
            Item { Layout.fillWidth: true }
            PageButton {
                objectName: "closeButton"
                text: qsTr("Close")
                font.family: root.uiFamily
                boxWidth: 80
                onClicked: updateCenterHost.closeWindow()
            }
        }
    }
}
