// The whole text of a list row whose label is cut: shown while the row is pointed at or is the
// keyboard's place in the list. It lies over that row alone, from its top-left corner, and takes
// as many lines as the row's height holds; it grows sideways, never into the rows above or below,
// when the text needs more room than the row's width. In the window's colours.
import QtQuick
import QtQuick.Controls

ToolTip {
    id: tip

    property string fontFamily: ""
    // The row the tip is about, in its own coordinates (the tip's parent is the row).
    property real rowWidth: 0
    property real rowHeight: 0
    readonly property int lines: Math.max(1, Math.floor((tip.rowHeight - tip.topPadding - tip.bottomPadding)
                                                        / metrics.lineSpacing))
    // Wrapping anywhere, each line is full but for at most one glyph: this width lays the text
    // out in `lines` lines.
    readonly property real textWidth: Math.ceil(metrics.advanceWidth(tip.text) / tip.lines
                                                + metrics.maximumCharacterWidth)

    delay: 400
    x: 0
    y: 0
    topPadding: 4
    bottomPadding: 4
    leftPadding: 8
    rightPadding: 8
    width: Math.max(tip.rowWidth, tip.textWidth + tip.leftPadding + tip.rightPadding)

    FontMetrics {
        id: metrics
        font.family: tip.fontFamily
        font.pixelSize: 13
    }

    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        wrapMode: Text.WrapAnywhere
        color: Theme.text
        font.family: tip.fontFamily
        font.pixelSize: 13
        lineHeight: metrics.lineSpacing
        lineHeightMode: Text.FixedHeight
    }
    background: Rectangle {
        color: Theme.panelRaised
        border.color: Theme.border
        radius: Theme.radius - 4
    }
}
