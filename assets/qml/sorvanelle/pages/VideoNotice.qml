// What the video area cannot show by itself: a lost connection being retried, no live picture
// yet (and, without any picture, that positions then run across the whole area), or video that
// has stopped coming (`videoStalled`, for `secondsWithoutVideo` whole seconds). On a solid
// panel, so it reads over any picture; it keeps within `areaWidth`, the width of the video area
// it is centred on.
import QtQuick

Rectangle {
    id: notice

    property var connection: null
    property bool reconnecting: false
    property bool liveVideo: false
    property bool hasPicture: false
    property bool pictureStale: false
    property bool videoStalled: false
    property int secondsWithoutVideo: 0
    property real areaWidth: 0
    property string uiFamily: ""
    readonly property string title: reconnecting ? "Connection lost"
                                                 : videoStalled ? "No video for " + secondsWithoutVideo + " s"
                                                                : "Waiting for video..."
    readonly property string detail: reconnecting ? connection.statusText
                                                  : pictureStale ? "The picture shown is from before."
                                                                 : videoStalled ? "The picture shown is the last one received."
                                                                                : !hasPicture ? "No picture: positions follow the whole area"
                                                                                              : ""
    readonly property string reason: reconnecting && connection.errorText ? connection.errorText : ""

    visible: reconnecting || !liveVideo || videoStalled
    width: Math.min(areaWidth - 32, noticeColumn.implicitWidth + 48)
    height: noticeColumn.implicitHeight + 32
    radius: Theme.radius
    color: Theme.videoNotice
    border.width: 1
    border.color: reconnecting || videoStalled ? Theme.warn : Theme.border

    Accessible.role: reconnecting ? Accessible.AlertMessage : Accessible.StaticText
    Accessible.name: title
    Accessible.description: detail !== "" && reason !== "" ? detail + " " + reason : detail + reason
    Accessible.ignored: !visible

    Column {
        id: noticeColumn
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 48)
        spacing: 6

        Text {
            objectName: "videoNoticeTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: notice.title
            textFormat: Text.PlainText
            color: notice.reconnecting || notice.videoStalled ? Theme.warn : Theme.text
            font.family: notice.uiFamily
            font.pixelSize: 18
            font.weight: Font.DemiBold
            Accessible.ignored: true
        }
        Text {
            objectName: "videoNoticeDetail"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: text !== ""
            text: notice.detail
            textFormat: Text.PlainText
            color: Theme.text
            font.family: notice.uiFamily
            font.pixelSize: 15
            Accessible.ignored: true
        }
        Text {
            objectName: "videoNoticeReason"
            width: Math.min(implicitWidth, notice.areaWidth - 80)
            anchors.horizontalCenter: parent.horizontalCenter
            visible: text !== ""
            text: notice.reason
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            color: Theme.textMuted
            font.family: notice.uiFamily
            font.pixelSize: 13
            Accessible.ignored: true
        }
    }
}
