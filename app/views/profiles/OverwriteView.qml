pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config
import Norvane.Profiles

// The override of one profile: its mode (standard rules or a script) and
// the mode's content. Every change is stored at once; Reset (shown while
// the override differs from the page's opening) puts the opening's back
// after asking. Leaving sets the running engine up again when that matters.
CommonPopScope {
    id: view
    objectName: "overwriteView"

    property string type: "page"
    property alias profileId: overwrite.profileId
    readonly property ProfileOverwrite overwrite: ProfileOverwrite {
        id: overwrite
    }

    function askReset() {
        Sheets.showMessage(view, AppLocalizations.resetPageChangesTip, answer => {
            if (answer === true)
                overwrite.reset();
        });
    }

    // Back in standard mode with rules selected clears the selection first.
    popHandler: () => {
        if (overwrite.type === "standard" && overwrite.selection.length > 0) {
            overwrite.clearSelection();
            return false;
        }
        return true;
    }
    Component.onDestruction: overwrite.left()

    AdaptiveSheetScaffold {
        anchors.fill: parent
        type: view.type
        title: AppLocalizations.override
        actions: [
            CommonMinFilledButtonTheme {
                visible: overwrite.modified
                CommonFilledButton {
                    objectName: "overwriteResetButton"
                    text: AppLocalizations.reset
                    onClicked: view.askReset()
                }
            }
        ]

        Flickable {
            id: flick
            anchors.fill: parent
            contentHeight: body.implicitHeight + 24
            clip: true
            ScrollBar.vertical: CommonScrollBar {}

            Column {
                id: body
                width: flick.width
                spacing: 8

                ListHeader {
                    text: AppLocalizations.overrideMode
                    topPadding: 8 * Theme.apFactor
                }
                Flickable {
                    width: parent.width
                    height: modeRow.implicitHeight
                    contentWidth: modeRow.implicitWidth + 32
                    flickableDirection: Flickable.HorizontalFlick
                    clip: true
                    Row {
                        id: modeRow
                        x: 16
                        spacing: 16
                        Repeater {
                            model: [
                                { type: "standard", glyph: "\ue838", label: AppLocalizations.standard },
                                { type: "script", glyph: "\ueb9b", label: AppLocalizations.script }
                            ]
                            CommonCard {
                                id: modeCard
                                required property var modelData
                                objectName: "modeCard_" + modelData.type
                                width: 140
                                implicitHeight: 56
                                isSelected: view.overwrite.type === modelData.type
                                tapAction: () => view.overwrite.setType(modeCard.modelData.type)
                                RowLayout {
                                    anchors.fill: parent
                                    anchors.leftMargin: 16
                                    anchors.rightMargin: 16
                                    spacing: 8
                                    CommonIcon {
                                        glyph: modeCard.modelData.glyph
                                        size: 20
                                        color: modeCard.foreground
                                    }
                                    Text {
                                        Layout.fillWidth: true
                                        text: modeCard.modelData.label
                                        elide: Text.ElideRight
                                        font.pixelSize: 15 * Theme.textScale
                                        color: modeCard.foreground
                                    }
                                }
                            }
                        }
                    }
                }
                Text {
                    objectName: "overwriteModeDesc"
                    x: 16
                    width: parent.width - 32
                    text: overwrite.type === "script" ? AppLocalizations.scriptModeDesc : AppLocalizations.standardModeDesc
                    wrapMode: Text.Wrap
                    font.pixelSize: 12 * Theme.textScale
                    color: Theme.withOpacity(Theme.colorScheme.onSurface, 0.6)
                }
                StandardContent {
                    visible: view.overwrite.type !== "script"
                    overwrite: view.overwrite
                }
                ScriptContent {
                    visible: view.overwrite.type === "script"
                    overwrite: view.overwrite
                }
            }
        }
    }

}
