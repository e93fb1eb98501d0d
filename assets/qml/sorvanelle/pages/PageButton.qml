// The button of the client's pages, in the window's colours. `accent` marks the page's main
// action or the action in effect (accent fill); otherwise the button is quiet: a raised panel, or
// with `outlined` only its border until pressed. The label takes the button's font with
// `textSize`; the box keeps `boxWidth` × `boxHeight` at least. Keyboard focus shows a ring
// around the box.
import QtQuick
import QtQuick.Controls

Button {
    id: control

    property bool accent: false
    property bool outlined: false
    property int textSize: 13
    property real boxWidth: 110
    property real boxHeight: 34

    Accessible.name: text

    contentItem: Label {
        text: control.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: control.textSize
        font.weight: control.accent ? Font.DemiBold : Font.Normal
        color: control.accent ? (control.enabled ? Theme.accentText : Theme.accentTextDisabled)
                              : !control.enabled ? (control.outlined ? Theme.textDisabled : Theme.textMuted)
                                                 : Theme.text
    }

    background: Rectangle {
        implicitHeight: control.boxHeight
        implicitWidth: control.boxWidth
        radius: Theme.radius - 2
        color: control.accent ? (!control.enabled ? Theme.accentDisabled
                                                  : control.down ? Theme.accentPressed : Theme.accent)
                              : control.outlined ? (control.down ? Theme.panelRaised : "transparent")
                                                 : (control.down ? Theme.selection : Theme.panelRaised)
        border.width: control.accent ? 0 : 1
        border.color: Theme.border
        opacity: control.enabled || control.outlined || control.accent ? 1.0 : 0.5

        FocusRing {
            visible: control.visualFocus
            radius: parent.radius + gap
        }
    }
}
