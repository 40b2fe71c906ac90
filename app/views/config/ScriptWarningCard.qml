import QtQuick
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets

// The warning above the script list: its title row always shown, the
// explanation below it while expanded; a tap on the title row toggles.
Rectangle {
    id: card

    property bool expanded: false
    signal toggled()

    implicitHeight: content.implicitHeight + 24
    radius: 12
    color: Theme.withOpacity(Theme.colorScheme.error, 0.08)
    border.width: 2
    border.color: Theme.colorScheme.error

    ColumnLayout {
        id: content
        x: 16
        y: 12
        width: card.width - 32
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            CommonIcon {
                glyph: "error"
                color: Theme.colorScheme.error
            }
            Text {
                Layout.fillWidth: true
                text: AppLocalizations.overrideScriptWarningTitle
                font.pixelSize: 16 * Theme.textScale
                font.weight: Font.DemiBold
                color: Theme.colorScheme.error
            }
            CommonExpandIcon {
                expanded: card.expanded
            }
            TapHandler {
                onTapped: card.toggled()
            }
        }
        Repeater {
            model: [
                { text: AppLocalizations.overrideScriptWarningDescription, bold: false },
                { text: AppLocalizations.overrideScriptWarningRisk, bold: true },
                { text: AppLocalizations.overrideScriptWarningGuidance, bold: true }
            ]
            Text {
                required property var modelData
                objectName: "scriptWarningText"
                visible: card.expanded // qmllint disable unqualified
                Layout.fillWidth: true
                text: modelData.text
                wrapMode: Text.Wrap
                font.pixelSize: 14 * Theme.textScale
                font.weight: modelData.bold ? Font.Bold : Font.Normal
                color: Theme.colorScheme.onSurface
            }
        }
        Rectangle {
            visible: card.expanded
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.colorScheme.outlineVariant
        }
        RowLayout {
            visible: card.expanded
            Layout.fillWidth: true
            spacing: 8
            CommonIcon {
                glyph: "info"
                size: 16
                color: "#f57c00"
            }
            Text {
                Layout.fillWidth: true
                text: AppLocalizations.overrideScriptWarningSuggestion
                wrapMode: Text.Wrap
                font.pixelSize: 12 * Theme.textScale
                color: "#f57c00"
            }
        }
        Rectangle {
            visible: card.expanded
            Layout.fillWidth: true
            implicitHeight: support.implicitHeight + 16
            radius: 8
            color: "transparent"
            border.width: 1
            border.color: Theme.colorScheme.outlineVariant
            RowLayout {
                id: support
                x: 8
                y: 8
                width: parent.width - 16
                spacing: 8
                CommonIcon {
                    glyph: "support_agent"
                    size: 18
                    color: Theme.colorScheme.onSurfaceVariant
                }
                Text {
                    Layout.fillWidth: true
                    text: AppLocalizations.overrideScriptWarningSupport
                    wrapMode: Text.Wrap
                    font.pixelSize: 12 * Theme.textScale
                    color: Theme.colorScheme.onSurfaceVariant
                }
            }
        }
    }
}
