// The caption above a field of the login page.
import QtQuick
import QtQuick.Controls

Label {
    color: Theme.textMuted
    font.pixelSize: 12
    font.capitalization: Font.AllUppercase
    font.letterSpacing: 1.2
    textFormat: Text.PlainText
}
