import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.Widgets

// One popup-menu entry: icon and label in the on-surface colour, or the
// error colour for a dangerous one, faded (alpha 77) and disabled when it
// has neither action nor sub-entries. A leaf closes the popup, then acts.
AbstractButton {
    id: entryButton

    property var entry: ({})
    property real minWidth: 200
    property real fontSize: 15
    property bool divided: false
    signal openSubMenu()

    readonly property bool _hasSub: !!entry.subItems && entry.subItems.length > 0
    readonly property bool _danger: entry.danger === true
    readonly property color _base: _danger ? Theme.colorScheme.error : Theme.colorScheme.onSurface
    readonly property color foreground: enabled ? _base : Theme.opacity30(_base)
    readonly property real overlayOpacity: down ? (_danger ? 0.16 : 0.08)
                                                : (hovered || visualFocus) ? (_danger ? 0.10 : 0.05) : 0

    enabled: _hasSub || !!entry.onPressed
    hoverEnabled: true
    leftPadding: padding
    topPadding: padding
    rightPadding: 64
    bottomPadding: padding
    implicitWidth: Math.max(minWidth, leftPadding + rightPadding + row.implicitWidth)
    implicitHeight: topPadding + bottomPadding + row.implicitHeight

    onClicked: {
        if (_hasSub) {
            openSubMenu();
            return;
        }
        const action = entry.onPressed;
        BaseNavigator.pop(entryButton);
        action.call(null);
    }

    background: Rectangle {
        color: Theme.withOpacity(entryButton._base, entryButton.overlayOpacity)
        Rectangle {
            visible: entryButton.divided
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.colorScheme.outlineVariant
        }
    }
    // Held outside the deferred contentItem so that the ids inside it bind at once.
    contentItem: _body
    property Item _body: RowLayout {
        id: row
        spacing: 16
        CommonIcon {
            visible: !!entryButton.entry.icon
            glyph: entryButton.entry.icon || ""
            size: 19
            color: entryButton.foreground
        }
        Text {
            objectName: "entryLabel"
            Layout.fillWidth: true
            text: entryButton.entry.label || ""
            font.pixelSize: entryButton.fontSize * Theme.textScale
            color: entryButton.foreground
        }
    }
}
