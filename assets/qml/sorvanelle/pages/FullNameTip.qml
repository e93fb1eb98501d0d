// The whole text of a list row whose label is cut: shown while the row is pointed at or is the
// keyboard's place in the list. It lies over that row alone, from its top-left corner, and takes
// as many lines as the row's height holds; it grows sideways, never into the rows above or below,
// when the text needs more room than the row's width. Its lines break between words, and inside
// a word only when the word alone is wider than the tip, so a word keeps its letters' joined
// forms (Arabic, Persian). In the window's colours.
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
    // The narrowest width that lays the text out in `lines` lines; worked out when the tip
    // opens, and again while it shows when what it lays out changes.
    property real textWidth: 0
    // The text laid out at trial widths, as the tip's own text is.
    readonly property Text measure: Text {
        visible: false
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 13
    }

    // A wider text never takes more lines, so the narrowest width that takes at most `count`
    // lines is found by halving: between the width of one line and a width at which the text
    // could not fit even if every line were full.
    function fitWidth(text: string, count: int, family: string): real {
        tip.measure.font.family = family
        tip.measure.text = text
        if (text === "")
            return 0
        let fits = Math.ceil(metrics.advanceWidth(text)) + 1
        tip.measure.width = fits
        while (tip.measure.lineCount > 1 && fits < 1000000) {
            fits *= 2
            tip.measure.width = fits
        }
        let tooNarrow = Math.floor(fits / count) - 1
        while (fits - tooNarrow > 1) {
            const width = Math.floor((fits + tooNarrow) / 2)
            tip.measure.width = width
            if (tip.measure.lineCount <= count)
                fits = width
            else
                tooNarrow = width
        }
        return fits
    }

    function refit() {
        tip.textWidth = tip.fitWidth(tip.text, tip.lines, tip.fontFamily)
    }
    onAboutToShow: tip.refit()
    onTextChanged: {
        if (tip.visible)
            tip.refit()
    }
    onLinesChanged: {
        if (tip.visible)
            tip.refit()
    }
    onFontFamilyChanged: {
        if (tip.visible)
            tip.refit()
    }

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
        wrapMode: Text.Wrap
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
