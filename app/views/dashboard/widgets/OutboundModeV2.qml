import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Dashboard

// The outbound mode as a coloured segmented bar over a strip of the mode's
// colour; the colour moves to a new mode over 300 ms.
CommonCard {
    id: tile

    readonly property real _f: Theme.apFactor
    readonly property color _modeColor: modeColor(DashboardModel.mode)
    property color _shownColor: _modeColor
    property color _shownLabelColor: labelColor(DashboardModel.mode)

    // A mode's label; the locale's name is passed so that the label follows
    // a change of language.
    function modeLabel(mode, localeName) {
        return AppLocalizations.messageByKey(mode);
    }
    // The colour of a mode and of its selected label.
    function modeColor(mode) {
        const scheme = Theme.colorScheme;
        if (mode === "global")
            return DashboardModel.darken3PrimaryContainer(scheme);
        if (mode === "direct")
            return scheme.tertiaryContainer;
        return scheme.secondaryContainer;
    }
    function labelColor(mode) {
        const scheme = Theme.colorScheme;
        if (mode === "global")
            return scheme.onPrimaryContainer;
        if (mode === "direct")
            return scheme.onTertiaryContainer;
        return scheme.onSecondaryContainer;
    }

    objectName: "outboundModeV2"
    implicitHeight: DashboardModel.widgetHeight(1, Theme.textScale)
    Behavior on _shownColor {
        ColorAnimation { duration: Kit.motionDuration(300); easing.type: Easing.InOutQuad }
    }
    Behavior on _shownLabelColor {
        ColorAnimation { duration: Kit.motionDuration(300) }
    }

    // The bar and the strip fill the card's content area, so their own
    // sizes never feed back into the card's.
    Item {
        anchors.fill: parent
        CommonTabBar {
            id: bar
            objectName: "modeTabBar"
            x: 12
            y: 12
            width: parent.width - 24
            height: tile.height - 8 * tile._f - 24
            value: DashboardModel.mode
            thumbColor: tile._shownColor
            segments: [{
                    value: "rule",
                    label: tile.modeLabel("rule", AppLocalizations.localeName)
                }, {
                    value: "global",
                    label: tile.modeLabel("global", AppLocalizations.localeName)
                }, {
                    value: "direct",
                    label: tile.modeLabel("direct", AppLocalizations.localeName)
                }]
            selectedLabelColor: tile._shownLabelColor
            labelColor: Theme.colorScheme.onSurface
            labelPixelSize: 15
            onChanged: mode => {
                if (mode !== undefined && mode !== null)
                    AppController.changeMode(mode);
            }
        }

        Rectangle {
            objectName: "modeStrip"
            anchors.bottom: parent.bottom
            width: parent.width
            height: 8 * tile._f
            color: Qt.rgba(tile._shownColor.r, tile._shownColor.g, tile._shownColor.b, 128 / 255)
        }
    }
}
