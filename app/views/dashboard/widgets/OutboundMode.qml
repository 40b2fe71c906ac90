import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Dashboard

// The outbound mode as three radio rows (rule, global, direct) sharing the
// tile's height; choosing a row changes the mode through the controller.
CommonCard {
    id: tile

    // A mode's label; the locale's name is passed so that the label follows
    // a change of language.
    function modeLabel(mode, localeName) {
        return AppLocalizations.messageByKey(mode);
    }

    objectName: "outboundMode"
    infoLabel: AppLocalizations.outboundMode
    infoIcon: "call_split"
    implicitHeight: DashboardModel.widgetHeight(2, Theme.textScale)

    // The rows fill the card's content area, so their own sizes never feed
    // back into the card's.
    Item {
        anchors.fill: parent
        ColumnLayout {
            anchors.fill: parent
            anchors.bottomMargin: 8
            spacing: 0
            Repeater {
                model: [{
                        mode: "rule",
                        label: tile.modeLabel("rule", AppLocalizations.localeName)
                    }, {
                        mode: "global",
                        label: tile.modeLabel("global", AppLocalizations.localeName)
                    }, {
                        mode: "direct",
                        label: tile.modeLabel("direct", AppLocalizations.localeName)
                    }]
                AbstractButton {
                    id: row
                    required property var modelData
                    readonly property string mode: modelData.mode
                    objectName: "modeRow_" + mode
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    // The rows share the tile's height, whatever their own.
                    Layout.preferredHeight: 1
                    hoverEnabled: false
                    background: null
                    onClicked: AppController.changeMode(mode)
                    contentItem: RowLayout {
                        spacing: 8
                        Text {
                            objectName: "modeLabel"
                            Layout.fillWidth: true
                            Layout.leftMargin: 16
                            text: row.modelData.label
                            font.pixelSize: 14 * Theme.textScale
                            font.weight: Font.Medium
                            color: Theme.colorScheme.onSurface
                        }
                        RadioButton {
                            objectName: "modeRadio_" + row.mode
                            Layout.rightMargin: 8
                            checked: DashboardModel.mode === row.mode
                            hoverEnabled: false
                            onToggled: {
                                checked = Qt.binding(() => DashboardModel.mode === row.mode);
                                AppController.changeMode(row.mode);
                            }
                        }
                    }
                }
            }
        }
    }
}
