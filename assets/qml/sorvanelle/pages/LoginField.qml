// A text field of the login page.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

TextField {
    id: field
    // Enter connects from any field.
    signal submitted()
    Layout.fillWidth: true
    color: Theme.text
    placeholderTextColor: Theme.placeholderText
    selectByMouse: true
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
    Keys.onReturnPressed: field.submitted()
    Keys.onEnterPressed: field.submitted()
}
