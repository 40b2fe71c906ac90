import QtQuick
import QtQuick.Layouts
import Norvane.Theme

// A hint of the diagnostics page: an icon in a tinted square, a semi-bold
// title and its description, one paragraph per non-empty line.
RowLayout {
    id: hint

    property string glyph
    property string title
    property string description
    readonly property var _lines: description.split("\n").map(line => line.trim()).filter(line => line.length > 0)

    spacing: 12
    Rectangle {
        Layout.alignment: Qt.AlignTop
        implicitWidth: 36
        implicitHeight: 36
        radius: 8
        color: Theme.withOpacity(Theme.colorScheme.primary, 0.12)
        LandingIcon {
            anchors.centerIn: parent
            glyph: hint.glyph
            size: 20
            color: Theme.colorScheme.primary
        }
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4
        Text {
            Layout.fillWidth: true
            text: hint.title
            font.weight: Font.DemiBold
            color: Theme.colorScheme.onSurface
            font.pixelSize: 14 * Theme.textScale
        }
        Column {
            Layout.fillWidth: true
            spacing: 2
            Repeater {
                model: hint._lines.length < 2 ? [hint.description.trim()] : hint._lines
                Text {
                    required property string modelData
                    width: parent.width
                    text: modelData
                    wrapMode: Text.Wrap
                    color: Theme.colorScheme.onSurfaceVariant
                    font.pixelSize: 12 * Theme.textScale
                }
            }
        }
    }
}
