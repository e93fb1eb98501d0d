// The canvas page of the client window: the server's video with the selected tracker drawn over
// it, the list of trackers to pick from, the status line and the way back to the login page.
// The window hands it the canvas bridge, the connection bridge (for a lost connection being
// retried, and the way back) and the typography; every text the bridges publish comes from the
// network and is shown as plain text. Every element the operator reads or acts on carries an
// accessible role and name, which is also how UI automation finds and drives the page. The parts:
// CanvasHeader (status and the way back), TrackerPanel (the trackers to pick from), and over the
// video CanvasPointerArea, VideoNotice and, above the notice, TrackerMarker.
//
// The page's keys (F free move, R rise reset, Escape end of free move) act where no text is
// typed: on the picture, which holds the keyboard at the start, after a pick and after a press on
// it, and shows it with its focus ring, and on the buttons. In the tracker list every letter
// looks for a tracker, F and R too; Tab or Shift+Tab from the picture goes back to the list.
import QtQuick
import QtQuick.Layouts
import Sorvanelle 1.0

Item {
    id: page
    objectName: "canvasPage"

    required property ClientCanvasBridge bridge
    required property ClientConnectionBridge connection
    property TypographyBridge typography: null
    // The connection was lost and is being retried, up to the server's answer to the login of a
    // retry that has connected: what the canvas shows is from before. (On this page a connection
    // without a login yet is always a retry's.)
    readonly property bool reconnecting: connection !== null
                                         && (connection.reconnecting === true
                                             || (connection.connected === true
                                                 && connection.authenticated === false))
    readonly property bool liveVideo: bridge !== null && bridge.hasFrame && !reconnecting
    // A picture is shown but no longer comes from the server (a lost connection, or the relay not
    // yet restarted after a reconnection).
    readonly property bool pictureStale: videoSurface.frameSize.width > 0 && !liveVideo
    // The relay runs but its frames have stopped (the server's camera is gone): the video item
    // tells once the last frame has waited too long, and how long it has been.
    readonly property bool videoStalled: liveVideo && videoSurface.stale
    // While the connection is retried the connection bridge tells how far it got.
    readonly property string statusShown: reconnecting ? connection.statusText
                                                       : (bridge ? bridge.statusText : "")
    readonly property string uiFamily: page.typography ? page.typography.familyUI : ""
    readonly property string monoFamily: page.typography ? page.typography.familyMono : ""
    // The free-move position goes to the server at this pace; pointer moves only change it locally.
    property int freeMoveTickMs: 30

    Accessible.role: Accessible.Pane
    Accessible.name: "Canvas"

    // A picture kept from before the connection was lost is shown again while it is retried.
    onReconnectingChanged: {
        if (reconnecting && bridge)
            bridge.registerVideoSurface(videoSurface)
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    function disconnectFromSystem() {
        if (page.connection)
            page.connection.disconnectFromSystem()
    }

    // The keys that reach the page: from the picture and the buttons; the tracker list keeps
    // every letter (and passes Escape). A key held with Ctrl, Alt or Meta is no page key.
    Keys.onPressed: function (event) {
        const held = event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)
        if (!page.bridge || held !== 0)
            return
        if (event.key === Qt.Key_F) {
            page.bridge.toggleFreeMove(page.bridge.selectedTrackerName)
            event.accepted = true
        } else if (event.key === Qt.Key_Escape) {
            page.bridge.exitFreeMove("escape")
            event.accepted = true
        } else if (event.key === Qt.Key_R) {
            page.bridge.resetActiveTrackerRise()
            event.accepted = true
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        CanvasHeader {
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            bridge: page.bridge
            reconnecting: page.reconnecting
            liveVideo: page.liveVideo && !page.videoStalled
            statusText: page.statusShown
            serverName: page.connection !== null && page.connection.serverName ? page.connection.serverName : ""
            uiFamily: page.uiFamily
            onDisconnectRequested: page.disconnectFromSystem()
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            TrackerPanel {
                id: trackerPanel
                Layout.preferredWidth: 240
                Layout.fillHeight: true
                bridge: page.bridge
                reconnecting: page.reconnecting
                uiFamily: page.uiFamily
                onTrackerChosen: videoArea.forceActiveFocus()
            }

            // The video area. The video item is sized to the picture as it shows (fitted into the
            // area with its aspect kept, centred), so that only the picture is painted and handed
            // to the scene graph; the bands beside it are a plain fill. The viewport below follows
            // the rectangle where the picture is painted, and every normalised position (markers,
            // hit test, drag, free move) runs across it.
            Item {
                id: stage
                Layout.fillWidth: true
                Layout.fillHeight: true

                // It holds the keyboard for the page's keys, and is no Tab stop: the first Tab
                // stop is the tracker list, which Tab and Shift+Tab go back to; the header's
                // Disconnect comes last.
                Item {
                    id: videoArea
                    objectName: "canvasVideoArea"
                    anchors.fill: parent
                    anchors.margins: 12
                    focus: true
                    // Not through KeyNavigation, which would link the list back to it.
                    Keys.onTabPressed: function (event) {
                        trackerPanel.list.forceActiveFocus(Qt.TabFocusReason)
                        event.accepted = true
                    }
                    Keys.onBacktabPressed: function (event) {
                        trackerPanel.list.forceActiveFocus(Qt.BacktabFocusReason)
                        event.accepted = true
                    }
                    Accessible.role: Accessible.Pane
                    Accessible.name: "Picture"
                    Accessible.description: "F starts or stops free move, R resets the rise, "
                                            + "Escape ends free move; Tab goes to the tracker list"
                    Accessible.focusable: true
                    Accessible.focused: activeFocus

                    Rectangle {
                        anchors.fill: parent
                        color: Theme.videoBackground
                    }

                    VideoPreviewItem {
                        id: videoSurface
                        objectName: "canvasVideo"
                        // Whole pixels, so the picture's edges stay sharp; without a picture the
                        // item fills the area.
                        readonly property bool hasPicture: frameSize.width > 0 && frameSize.height > 0
                        readonly property real fit: hasPicture ? Math.min(videoArea.width / frameSize.width,
                                                                          videoArea.height / frameSize.height)
                                                               : 1
                        width: hasPicture ? Math.max(1, Math.round(frameSize.width * fit)) : videoArea.width
                        height: hasPicture ? Math.max(1, Math.round(frameSize.height * fit)) : videoArea.height
                        x: Math.round((videoArea.width - width) / 2)
                        y: Math.round((videoArea.height - height) / 2)
                        Accessible.role: Accessible.Canvas
                        Accessible.name: "Video from the server"
                        Accessible.description: frameSize.width <= 0
                                                ? "No picture yet"
                                                : frameSize.width + " × " + frameSize.height + " picture"
                                                  + (page.pictureStale ? ", from before; not live"
                                                     : page.videoStalled
                                                       ? ", no video for " + secondsWithoutFrame + " s; not live"
                                                       : ", live")

                        // A picture that no longer comes from the server is dimmed.
                        Rectangle {
                            objectName: "staleShade"
                            anchors.fill: parent
                            color: Theme.staleShade
                            opacity: page.pictureStale || page.videoStalled ? 0.6 : 0.0
                            visible: opacity > 0
                        }
                    }

                    // Where the page's keys go, in the margin around the picture.
                    FocusRing {
                        objectName: "canvasFocusRing"
                        visible: videoArea.activeFocus
                    }
                }

                // Steering never waits for video: positions are fractions of the picture once one
                // has come (also one kept from before, or one whose video has stopped), and of the
                // whole video area before (the camera out, the relay blocked or not started),
                // which the notice says.
                CanvasPointerArea {
                    id: pointer
                    objectName: "canvasPointer"
                    anchors.fill: videoArea
                    bridge: page.bridge
                    viewport: viewport
                    focusItem: videoArea
                }

                VideoNotice {
                    objectName: "videoNotice"
                    anchors.centerIn: videoArea
                    connection: page.connection
                    reconnecting: page.reconnecting
                    liveVideo: page.liveVideo
                    hasPicture: videoSurface.hasPicture
                    pictureStale: page.pictureStale
                    videoStalled: page.videoStalled
                    secondsWithoutVideo: videoSurface.secondsWithoutFrame
                    areaWidth: videoArea.width
                    uiFamily: page.uiFamily
                }

                // Above the notice, so the marker the pointer can drag is never hidden. It follows
                // the painted picture, and fills the video area before there is one (the video
                // item then fills the area and paints it whole), so the marker sits where the
                // pointer steers it.
                Item {
                    id: viewport
                    objectName: "canvasViewport"
                    x: videoArea.x + videoSurface.x + videoSurface.paintedRect.x
                    y: videoArea.y + videoSurface.y + videoSurface.paintedRect.y
                    width: Math.max(1, videoSurface.paintedRect.width)
                    height: Math.max(1, videoSurface.paintedRect.height)

                    onWidthChanged: page.pushViewportSize()
                    onHeightChanged: page.pushViewportSize()

                    Repeater {
                        model: page.bridge ? page.bridge.shownTrackers : null
                        delegate: TrackerMarker {}
                        // What the marker takes from the page, bound from here.
                        onItemAdded: function (index, item) {
                            const marker = item as TrackerMarker
                            marker.dragName = Qt.binding(function () { return pointer.dragName })
                            marker.hoverName = Qt.binding(function () { return pointer.hoverName })
                            marker.monoFamily = Qt.binding(function () { return page.monoFamily })
                        }
                    }
                }
            }
        }
    }

    Timer {
        objectName: "freeMoveTimer"
        interval: page.freeMoveTickMs
        repeat: true
        running: page.bridge !== null && page.bridge.freeMoveActive
        onTriggered: page.bridge.tickFreeMove()
    }

    // The bridge's hit radius is in pixels of the picture as painted.
    function pushViewportSize() {
        if (page.bridge)
            page.bridge.setViewportSize(viewport.width, viewport.height)
    }

    Component.onCompleted: {
        if (page.bridge) {
            page.bridge.registerVideoSurface(videoSurface)
            pushViewportSize()
        }
        videoArea.forceActiveFocus()
    }
    Component.onDestruction: {
        if (page.bridge)
            page.bridge.unregisterVideoSurface()
    }
}
