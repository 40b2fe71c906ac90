import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// The script override's section: one card per user script with a radio
// mark on the chosen one (tapping the chosen one again clears the choice),
// and the way to the scripts page.
Column {
    id: section
    objectName: "scriptContent"

    required property ProfileOverwrite overwrite

    width: parent ? parent.width : implicitWidth
    spacing: 8

    InfoHeader {
        width: parent.width
        label: AppLocalizations.overrideScript
    }
    Repeater {
        model: section.overwrite.scripts
        CommonCard {
            id: scriptCard
            required property var modelData
            objectName: "scriptCard"
            x: 16
            width: section.width - 32 // qmllint disable unqualified
            implicitHeight: 56
            tapAction: () => section.overwrite.chooseScript(scriptCard.modelData.id)
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 16
                spacing: 8
                RadioButton {
                    objectName: "scriptRadio"
                    checkable: false
                    checked: section.overwrite.scriptId === scriptCard.modelData.id // qmllint disable unqualified
                    onClicked: section.overwrite.chooseScript(scriptCard.modelData.id) // qmllint disable unqualified
                }
                Text {
                    objectName: "scriptLabel"
                    Layout.fillWidth: true
                    text: scriptCard.modelData.label
                    elide: Text.ElideRight
                    font.pixelSize: 15 * Theme.textScale
                    color: scriptCard.foreground
                }
            }
        }
    }
    CommonCard {
        objectName: "goToScriptsCard"
        x: 16
        width: section.width - 32
        implicitHeight: 56
        tapAction: () => BaseNavigator.push(section, scriptsPage, undefined)
        Text {
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            text: AppLocalizations.goToConfigureScript
            font.pixelSize: 15 * Theme.textScale
            color: Theme.colorScheme.onSurface
        }
        CommonIcon {
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
            anchors.rightMargin: 16
            glyph: "\ue5e1"
            size: 18
        }
    }

    Component {
        id: scriptsPage
        ScriptsView {}
    }
}
