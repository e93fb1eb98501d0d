import QtQuick
import QtQuick.Window

Window {
    width: 100
    height: 80
    visible: true
}
