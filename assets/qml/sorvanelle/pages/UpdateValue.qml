// A value of the update center's table, beside its caption. Its font family is set where it is
// used: this document cannot see the window.
import QtQuick
import QtQuick.Layouts

Text {
    color: Theme.text
    font.pixelSize: 13
    textFormat: Text.PlainText
    elide: Text.ElideRight
    Layout.fillWidth: true
}
