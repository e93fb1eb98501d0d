// A caption of the update center's table. Its font family is set where it is used: this document
// cannot see the window.
import QtQuick

Text {
    color: Theme.dialogTextMuted
    font.pixelSize: 13
    textFormat: Text.PlainText
}
