import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Editor

// The search bar over the editor's top edge: the find input with its case
// and regular-expression toggles, the match counter, previous, next and
// close. In the mobile view the counter and buttons take a row of their
// own above the input. It takes no room while the search is closed.
Item {
    id: panel

    required property EditorFind find
    property bool mobile: false
    readonly property real preferredHeight: find.active ? (mobile ? 112 : 60) : 0
    readonly property alias input: field

    implicitHeight: preferredHeight
    visible: find.active

    Rectangle {
        objectName: "findPanelStrip"
        anchors.left: parent.left
        anchors.right: parent.right
        height: Math.max(0, panel.preferredHeight - 8)
        color: Theme.colorScheme.surface

        // Desktop: the input (at most 360 wide), 12, then the counter and the
        // buttons in one row. Mobile: the counter and buttons, 4, the input.
        Item {
            id: rows
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            readonly property real rowHeight: panel.mobile ? (height - 4) / 2 : height

            RowLayout {
                objectName: "findInputRow"
                x: 0
                y: panel.mobile ? rows.rowHeight + 4 : 0
                width: panel.mobile ? rows.width : Math.min(360, rows.width / 2)
                height: rows.rowHeight
                spacing: 8
                TextField {
                    id: field
                    objectName: "findInput"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.ceil(bodyMetrics.height) + 16
                    font.pixelSize: 14 * Theme.textScale
                    color: Theme.colorScheme.onSurface
                    text: panel.find.query
                    onTextEdited: panel.find.query = text
                    leftPadding: 8
                    topPadding: 0
                    bottomPadding: 0
                    verticalAlignment: TextInput.AlignVCenter
                    background: Rectangle {
                        radius: 4
                        color: "transparent"
                        border.width: field.activeFocus ? 2 : 1
                        border.color: field.activeFocus ? Theme.colorScheme.primary : Theme.colorScheme.outline
                    }
                    Keys.onReturnPressed: panel.enterPressed()
                    Keys.onEnterPressed: panel.enterPressed()
                    Keys.onEscapePressed: panel.find.close()
                    FontMetrics {
                        id: bodyMetrics
                        font: field.font
                    }
                }
                OptionToggle {
                    objectName: "caseToggle"
                    label: AppLocalizations.matchCase
                    checked: panel.find.caseSensitive
                    onClicked: panel.find.toggleCaseSensitive()
                }
                OptionToggle {
                    objectName: "regExpToggle"
                    label: ".*"
                    checked: panel.find.regExp
                    onClicked: panel.find.toggleRegExp()
                }
            }

            RowLayout {
                objectName: "findControlsRow"
                x: panel.mobile ? 0 : Math.min(360, rows.width / 2) + 4 + 12
                y: 0
                width: rows.width - x
                height: rows.rowHeight
                spacing: 0
                Text {
                    objectName: "matchCounter"
                    text: panel.find.count === 0 ? AppLocalizations.none : (panel.find.currentIndex + 1) + "/" + panel.find.count
                    font.pixelSize: 14 * Theme.textScale
                    color: Theme.colorScheme.onSurface
                }
                Item {
                    Layout.fillWidth: true
                }
                CommonIconButton {
                    objectName: "previousMatchButton"
                    glyph: "\ue5d8"
                    iconSize: 16
                    enabled: panel.find.count > 0
                    onClicked: panel.find.previous()
                }
                CommonIconButton {
                    objectName: "nextMatchButton"
                    glyph: "\ue5db"
                    iconSize: 16
                    enabled: panel.find.count > 0
                    onClicked: panel.find.next()
                }
                Item {
                    implicitWidth: 2
                }
                CommonIconButton {
                    objectName: "closeFindButton"
                    glyph: "\ue5cd"
                    iconSize: 16
                    iconColor: Theme.colorScheme.onSecondaryContainer
                    background: Rectangle {
                        radius: 20
                        color: Theme.colorScheme.secondaryContainer
                    }
                    onClicked: panel.find.close()
                }
            }
        }
    }

    // A 28 by 28 option button, filled while its option is on.
    component OptionToggle: AbstractButton {
        id: toggle
        property string label
        implicitWidth: 28
        implicitHeight: 28
        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
        background: Rectangle {
            radius: 8
            color: toggle.checked ? Theme.colorScheme.secondaryContainer : toggle.hovered ? Theme.withOpacity(Theme.colorScheme.onSurface, 0.08) : "transparent"
        }
        contentItem: Text {
            text: toggle.label
            font.pixelSize: 12 * Theme.textScale
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: toggle.checked ? Theme.colorScheme.onSecondaryContainer : Theme.colorScheme.onSurfaceVariant
        }
    }

    // Enter walks to the next match and keeps the caret in the input.
    function enterPressed() {
        if (find.count === 0)
            return;
        find.next();
        field.forceActiveFocus();
    }
}
