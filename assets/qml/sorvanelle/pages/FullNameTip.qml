// The whole text of a list row whose label is cut: shown while the row is pointed at or is the
// keyboard's place in the list. In the window's colours.
import QtQuick
import QtQuick.Controls

ToolTip {
    id: tip

    delay: 400
    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.text
        font.pixelSize: 13
    }
    background: Rectangle {
        color: Theme.panelRaised
        border.color: Theme.border
        radius: Theme.radius - 4
    }
}
