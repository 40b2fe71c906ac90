import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets
import Norvane.PanelPages

// A globe coloured by how the panel's API is reached; its label is the
// tooltip, and a tap shows it as a notice.
ToolButton {
    id: action

    property real iconSize: 22
    readonly property string kind: PanelAuth.routeKind

    objectName: "apiRouteStatus"
    implicitWidth: Math.max(40, iconSize + 16)
    implicitHeight: implicitWidth
    Accessible.name: PanelAuth.routeLabel
    ToolTip.visible: hovered
    ToolTip.text: PanelAuth.routeLabel
    contentItem: CommonIcon {
        glyph: "public"
        size: action.iconSize
        color: action.kind === "checking" ? Theme.colorScheme.secondary : action.kind === "proxy" ? Theme.colorScheme.tertiary : action.kind === "direct" ? Theme.colorScheme.primary : Theme.colorScheme.onSurfaceVariant
    }
    onClicked: PanelAuth.showRouteStatus()
}
