// The scroll bar of a list: shown whenever the rows overflow the list, so that more rows can be
// seen to exist, in the window's colours.
import QtQuick
import QtQuick.Controls

ScrollBar {
    id: bar

    policy: size < 1.0 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    contentItem: Rectangle {
        implicitWidth: 6
        radius: 3
        color: bar.pressed ? Theme.text : Theme.textMuted
    }
    background: Rectangle {
        implicitWidth: 6
        radius: 3
        color: Theme.listRow
    }
}
