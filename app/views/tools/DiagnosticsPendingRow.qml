import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme

// A step still running: a small spinner and a text.
RowLayout {
    id: pending

    property string text

    objectName: "diagnosticsPending"
    Layout.fillWidth: true
    spacing: 12
    BusyIndicator {
        running: pending.visible
        implicitWidth: 24
        implicitHeight: 24
    }
    Text {
        Layout.fillWidth: true
        text: pending.text
        color: Theme.colorScheme.onSurfaceVariant
    }
}
