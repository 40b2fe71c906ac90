import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Dashboard

// The shape of the dashboard's switch tiles: a header, the "Options" text
// and a switch; a click beside the switch opens the tile's options.
CommonCard {
    id: tile

    property string title
    property string glyph
    property bool isOn: false
    property bool compactSwitch: false
    signal switched(bool on)
    signal openOptions

    infoLabel: title
    infoIcon: glyph
    implicitHeight: DashboardModel.widgetHeight(1, Theme.textScale)
    tapAction: () => tile.openOptions()

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16 * Theme.apFactor
        anchors.rightMargin: 8 * Theme.apFactor
        TooltipText {
            Layout.fillWidth: true
            text: AppLocalizations.options
            font.pixelSize: 12 * Theme.textScale
            color: Theme.withOpacity(Theme.colorScheme.onSurface, 0.8)
        }
        Switch {
            objectName: "tileSwitch"
            checked: tile.isOn
            padding: tile.compactSwitch ? 0 : 6
            onToggled: {
                const on = checked;
                checked = Qt.binding(() => tile.isOn);
                tile.switched(on);
            }
        }
    }
}
