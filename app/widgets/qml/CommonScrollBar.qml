import QtQuick
import QtQuick.Controls
import Norvane.Theme

// The app's scroll bar: 6 thick with round ends, its thumb draggable; the
// track and thumb stay shown only when asked.
ScrollBar {
    id: bar

    property bool trackVisibility: false
    property bool thumbVisibility: false

    interactive: true
    policy: thumbVisibility ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 6
        radius: 6
        color: Theme.withOpacity(Theme.colorScheme.onSurfaceVariant, bar.pressed ? 0.6 : 0.4)
        opacity: bar.policy === ScrollBar.AlwaysOn || bar.active ? 1 : 0
        Behavior on opacity {
            NumberAnimation { duration: 200 }
        }
    }
    background: Rectangle {
        implicitWidth: 6
        implicitHeight: 6
        radius: 6
        visible: bar.trackVisibility
        color: Theme.withOpacity(Theme.colorScheme.onSurfaceVariant, 0.1)
    }
}
