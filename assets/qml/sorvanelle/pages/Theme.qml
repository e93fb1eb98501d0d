// Colours and metrics of the client window: dark, low-glare, legible from a dimmed booth.
pragma Singleton
import QtQuick

QtObject {
    readonly property color windowBackground: "#0b0f16"
    readonly property color panel: "#121925"
    readonly property color panelRaised: "#182232"
    readonly property color border: "#243044"
    readonly property color text: "#e6ebf2"
    readonly property color textMuted: "#8b97a8"
    readonly property color accent: "#f0a431"
    readonly property color accentText: "#1a1206"
    readonly property color ok: "#4cc38a"
    readonly property color warn: "#f0a431"
    readonly property color error: "#ff6b6b"
    readonly property color selection: "#2a3b57"
    readonly property int radius: 8
    readonly property int spacing: 12
}
