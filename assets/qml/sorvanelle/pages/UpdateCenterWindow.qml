// The update center: the update manager's state, a manual check, the download page and the
// release notes. Every text that can come from the update service is shown as plain text.
import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Sorvanelle 1.0

Window {
    id: root

    // Handed over by the host when it loads the window (also the context properties of the same
    // names).
    required property QmlUpdateCenterHost updateCenterHost
    required property UpdateManager updateManager
    required property TypographyBridge uiTypography

    objectName: "updateCenterWindow"
    title: root.updateCenterHost.windowTitle
    width: 480
    height: 360
    minimumWidth: 420
    minimumHeight: 320
    visible: false
    flags: Qt.Dialog
    color: Theme.dialogBackground

    readonly property string uiFamily: root.uiTypography ? root.uiTypography.familyUI : ""

    // The last report of an operation the operator started; cleared when the window closes.
    property string reportMessage: ""
    property string reportSeverity: "info"

    // The host shows and closes the window from C++, which the Window's own visible handlers do
    // not see in this Qt version; every hiding ends with the host's finished signal.
    Connections {
        target: root.updateCenterHost
        function onFinished(result) {
            root.reportMessage = ""
            root.reportSeverity = "info"
        }
    }

    Connections {
        target: root.updateManager
        function onOperationFinished(title, message, severity) {
            root.reportMessage = root.updateCenterHost.reportText(message)
            root.reportSeverity = severity
        }
    }

    Shortcut {
        // The lint of this Qt version cannot resolve QtQuick's StandardKey enumeration.
        // qmllint disable unqualified
        sequence: StandardKey.Cancel
        // qmllint enable unqualified
        onActivated: root.updateCenterHost.closeWindow()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 14

        Text {
            objectName: "headingText"
            text: root.updateCenterHost.windowTitle
            color: Theme.text
            font.family: root.uiFamily
            font.pixelSize: 20
            font.weight: Font.DemiBold
            textFormat: Text.PlainText
        }

        Text {
            objectName: "statusText"
            text: root.updateManager.statusText
            color: root.updateManager.updateAvailable ? Theme.dialogAccent : Theme.text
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

            UpdateCaption { text: qsTr("Installed version"); font.family: root.uiFamily }
            UpdateValue { objectName: "currentVersionText"; text: root.updateManager.currentVersion; font.family: root.uiFamily }
            UpdateCaption { text: qsTr("Latest version"); font.family: root.uiFamily }
            UpdateValue { objectName: "latestVersionText"; text: root.updateManager.latestVersion; font.family: root.uiFamily }
            UpdateCaption { text: qsTr("Release date"); font.family: root.uiFamily }
            UpdateValue { objectName: "releaseDateText"; text: root.updateManager.releaseDateText; font.family: root.uiFamily }
            UpdateCaption { text: qsTr("Last checked"); font.family: root.uiFamily }
            UpdateValue { objectName: "lastCheckedText"; text: root.updateManager.lastCheckedText; font.family: root.uiFamily }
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
                text: root.updateManager.busy ? qsTr("Checking…") : qsTr("Check Now")
                font.family: root.uiFamily
                boxWidth: 96
                enabled: !root.updateManager.busy
                onClicked: root.updateManager.manualCheck()
            }
            PageButton {
                objectName: "downloadButton"
                text: qsTr("Download Page")
                font.family: root.uiFamily
                boxWidth: 112
                accent: root.updateManager.updateAvailable
                onClicked: root.updateManager.openDownloadPage()
            }
            PageButton {
                objectName: "releaseNotesButton"
                text: qsTr("Release Notes")
                font.family: root.uiFamily
                boxWidth: 112
                enabled: root.updateManager.notesUrl !== ""
                onClicked: root.updateManager.openReleaseNotes()
            }
            Item { Layout.fillWidth: true }
            PageButton {
                objectName: "closeButton"
                text: qsTr("Close")
                font.family: root.uiFamily
                boxWidth: 80
                onClicked: root.updateCenterHost.closeWindow()
            }
        }
    }
}
