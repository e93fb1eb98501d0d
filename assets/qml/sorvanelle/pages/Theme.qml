// Colours and metrics of the client's windows: dark, low-glare, legible from a dimmed booth.
// Every colour a page or component shows comes from here.
pragma Singleton
import QtQuick

QtObject {
    readonly property color windowBackground: "#0b0f16"
    readonly property color panel: "#121925"
    readonly property color panelRaised: "#182232"
    readonly property color border: "#243044"
    readonly property color text: "#e6ebf2"
    readonly property color textMuted: "#8b97a8"
    // The text of a control that cannot be used.
    readonly property color textDisabled: "#4b5566"
    readonly property color textSelected: "#ffffff"
    readonly property color placeholderText: "#5d6a7c"
    readonly property color accent: "#f0a431"
    readonly property color accentPressed: "#d48e22"
    readonly property color accentText: "#1a1206"
    // An accent control that cannot be used: its fill and its text.
    readonly property color accentDisabled: "#3a3226"
    readonly property color accentTextDisabled: "#6b5a3d"
    readonly property color ok: "#4cc38a"
    readonly property color warn: "#f0a431"
    readonly property color error: "#ff6b6b"
    readonly property color selection: "#2a3b57"
    // The mark of keyboard focus: at least 6:1 against every surface here (9.4:1 on a panel).
    readonly property color focusRing: "#5cc8ff"
    // Text fields, and the rows of a list that stand on a panel.
    readonly property color field: "#0d131d"
    readonly property color fieldDisabled: "#141a24"
    readonly property color listRow: "#0f1520"
    // A row that cannot be picked (a tracker another operator holds).
    readonly property color rowLocked: "#0e131c"
    // Over the video: the ring of the shown tracker, the shade over a picture that is no longer
    // live, the marker's label and the notice panel.
    readonly property color markerRing: "#ffffff"
    // The dark lines on both sides of the ring, so it reads over a white picture too.
    readonly property color markerOutline: "#0b0f16"
    // Beside a picture of another shape than the video area (the video item's own background).
    readonly property color videoBackground: "#090d14"
    readonly property color staleShade: "#05070b"
    readonly property color videoLabel: "#cc0b0f16"
    readonly property color videoNotice: "#f00b0f16"
    // The update center's window.
    readonly property color dialogBackground: "#10151d"
    readonly property color dialogTextMuted: "#8b96a8"
    readonly property color dialogAccent: "#5cc8ff"
    readonly property color dialogWarning: "#f2b84b"
    readonly property int radius: 8
    readonly property int spacing: 12
}
