import QtQuick
import QtQuick.Controls
import Norvane.Theme

// A square icon button with the app's rounded hover highlight. Below a
// CommonMinIconButtonTheme it is compact: 4 beside the icon, the icon 20
// (growing with the text scale), corners of 8, no room around it.
AbstractButton {
    id: button

    property string glyph
    property real iconSize: minIconButtonStyle ? 20 * Theme.apFactor : 24
    property color iconColor: Theme.colorScheme.onSurfaceVariant
    // Set by an enclosing CommonMinIconButtonTheme.
    property bool minIconButtonStyle: false

    leftPadding: minIconButtonStyle ? 4 : 8
    rightPadding: leftPadding
    topPadding: minIconButtonStyle ? 4 : 8
    bottomPadding: topPadding
    implicitWidth: minIconButtonStyle ? iconSize + leftPadding + rightPadding : 40
    implicitHeight: minIconButtonStyle ? iconSize + topPadding + bottomPadding : 40
    contentItem: CommonIcon {
        glyph: button.glyph
        size: button.iconSize
        color: button.iconColor
    }
    background: Rectangle {
        radius: button.minIconButtonStyle ? 8 : 12
        color: button.down || button.hovered ? Theme.withOpacity(Theme.colorScheme.primary, 0.08) : "transparent"
    }
}
