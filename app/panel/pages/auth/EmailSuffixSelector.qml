import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The e-mail suffix beside the registration field's local part: "@" and the
// chosen suffix with a down arrow; a tap lists the panel's suffixes (a menu
// under it on wide windows, a sheet at the window's bottom on narrow ones).
Rectangle {
    id: selector

    property bool narrow: false
    property real maxWidth: 200
    readonly property var suffixes: PanelAuth.emailSuffixes

    objectName: "emailSuffixSelector"
    width: Math.min(maxWidth, row.implicitWidth + 16)
    height: 36
    radius: 8
    color: area.containsMouse ? Theme.colorScheme.surfaceContainerHigh : "transparent"
    enabled: suffixes.length > 0
    opacity: enabled ? 1 : 0.38
    Accessible.role: Accessible.Button
    Accessible.name: AppLocalizations.email
    ToolTip.visible: area.containsMouse && !selector.narrow
    ToolTip.text: AppLocalizations.email

    Row {
        id: row
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        Text {
            objectName: "emailSuffixShown"
            width: Math.min(implicitWidth, selector.maxWidth - arrow.width - 16)
            anchors.verticalCenter: parent.verticalCenter
            text: "@" + PanelAuth.emailSuffix
            font.bold: true
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.colorScheme.onSurface
        }
        CommonIcon {
            id: arrow
            glyph: "arrow_drop_down"
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: {
            selector.forceActiveFocus();
            if (selector.narrow)
                sheet.open();
            else
                menu.popup(selector, 0, selector.height + 8);
        }
    }
    Menu {
        id: menu
        width: Math.max(180, Math.min(360, selector.maxWidth * 2))
        height: Math.min(implicitHeight, 360)
        Repeater {
            model: selector.suffixes
            delegate: MenuItem {
                id: entry
                required property string modelData
                objectName: "emailSuffixEntry"
                height: 48
                text: "@" + modelData
                checkable: true
                checked: modelData === PanelAuth.emailSuffix
                onTriggered: PanelAuth.emailSuffix = entry.modelData
            }
        }
    }
    Popup {
        id: sheet
        parent: Overlay.overlay
        modal: true
        width: parent ? parent.width : 360
        height: Math.min(list.contentHeight + 40, (parent ? parent.height : 600) * 0.55)
        y: parent ? parent.height - height : 0
        padding: 0
        background: Rectangle {
            radius: 20
            color: Theme.colorScheme.surfaceContainerLow
        }
        Rectangle {
            // The drag handle.
            x: (sheet.width - width) / 2
            y: 10
            width: 32
            height: 4
            radius: 2
            color: Theme.colorScheme.outlineVariant
        }
        ListView {
            id: list
            y: 24
            width: sheet.width
            height: sheet.height - 24
            clip: true
            model: selector.suffixes
            // qmllint disable unqualified
            delegate: ItemDelegate {
                id: row2
                required property string modelData
                objectName: "emailSuffixRow"
                width: list.width
                height: 52
                highlighted: modelData === PanelAuth.emailSuffix
                text: "@" + modelData + (highlighted ? "  ✓" : "")
                onClicked: {
                    sheet.close();
                    PanelAuth.emailSuffix = row2.modelData;
                }
            }
            // qmllint enable unqualified
        }
    }
}
