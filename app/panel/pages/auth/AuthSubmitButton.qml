import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets

// The page's main button: a progress ring while its request runs, a ring
// and the waiting label while the page waits (the configuration loads),
// else the label and a forward arrow. It acts only when enabled, not
// waiting and not loading.
Button {
    id: button

    property bool loading: false
    property bool waiting: false
    property string waitingLabel
    property string label

    enabled: !loading && !waiting
    width: parent ? parent.width : implicitWidth
    implicitHeight: 52
    text: label
    Accessible.name: label
    contentItem: Item {
        implicitHeight: 24
        Row {
            anchors.centerIn: parent
            spacing: 8
            BusyIndicator {
                visible: button.loading || (button.waiting && button.waitingLabel.length > 0)
                running: visible
                width: 22
                height: 22
            }
            Text {
                visible: !button.loading
                text: button.waiting && button.waitingLabel.length > 0 ? button.waitingLabel : button.label
                font.bold: true
                font.pixelSize: 15 * Theme.textScale
                color: Theme.withOpacity(Theme.colorScheme.onPrimary, button.enabled ? 1 : 0.85)
                anchors.verticalCenter: parent.verticalCenter
            }
            CommonIcon {
                visible: !button.loading && !button.waiting
                glyph: "arrow_forward"
                size: 20
                color: Theme.colorScheme.onPrimary
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    background: Rectangle {
        radius: 14
        color: Theme.withOpacity(Theme.colorScheme.primary, button.enabled ? 1 : 0.6)
    }
}
