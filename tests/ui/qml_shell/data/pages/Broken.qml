import QtQuick
import QtQuick.Window

Window {
    this is not QML
}
