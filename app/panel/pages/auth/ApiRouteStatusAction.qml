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
    // On the narrow sign-in hero's dark brand backdrop the globe takes the
    // light fixed tones of its colour (white when unconfigured), which read
    // on it in both themes; elsewhere it sits on the page's surface.
    property bool onBrand: false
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
        color: {
            const s = Theme.colorScheme;
            switch (action.kind) {
            case "checking":
                return action.onBrand ? s.secondaryFixed : s.secondary;
            case "proxy":
                return action.onBrand ? s.tertiaryFixed : s.tertiary;
            case "direct":
                return action.onBrand ? s.primaryFixed : s.primary;
            default:
                return action.onBrand ? "white" : s.onSurfaceVariant;
            }
        }
    }
    onClicked: PanelAuth.showRouteStatus()
}
