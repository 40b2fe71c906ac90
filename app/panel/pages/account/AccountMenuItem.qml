import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets

// An entry of the account page's menu: icon, title and a chevron on a
// lightly tinted row; the whole row is the tap target.
ItemDelegate {
    id: entry

    property string glyph
    property string title

    width: parent ? parent.width : implicitWidth
    text: title
    contentItem: Row {
        spacing: 12
        CommonIcon {
            glyph: entry.glyph
            size: 20
            color: Theme.colorScheme.onSurfaceVariant
        }
        Text {
            width: entry.availableWidth - 64
            text: entry.title
            elide: Text.ElideRight
            color: Theme.colorScheme.onSurface
            anchors.verticalCenter: parent.verticalCenter
        }
        CommonIcon {
            glyph: "chevron_right"
            size: 20
            color: Theme.colorScheme.onSurfaceVariant
        }
    }
    background: Rectangle {
        radius: 12
        color: Theme.withOpacity(Theme.colorScheme.primary, Theme.dark ? 0.12 : 0.06)
    }
}
