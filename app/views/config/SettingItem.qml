import QtQuick
import Norvane.Widgets

// A settings row with an icon of the app's icon font at its start.
ListItem {
    id: settingItem

    property string glyph

    width: parent ? parent.width : implicitWidth
    leading: Component {
        CommonIcon {
            glyph: settingItem.glyph // qmllint disable unqualified
        }
    }
}
