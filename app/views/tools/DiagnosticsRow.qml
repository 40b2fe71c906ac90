import QtQuick
import QtQuick.Layouts
import Norvane.Theme

// One row of a diagnostics result card: an icon in its colour, a main text,
// a detail line below it (only when not empty) and a trailing text in
// semi-bold at the right.
RowLayout {
    id: row

    property string glyph
    property color iconColor: Theme.colorScheme.onSurfaceVariant
    property string text
    property string detail
    property string trailing

    spacing: 12
    LandingIcon {
        objectName: "diagnosticsRowIcon"
        glyph: row.glyph
        color: row.iconColor
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Text {
            objectName: "diagnosticsRowText"
            Layout.fillWidth: true
            text: row.text
            elide: Text.ElideRight
            color: Theme.colorScheme.onSurface
            font.pixelSize: 14 * Theme.textScale
        }
        Text {
            objectName: "diagnosticsRowDetail"
            Layout.fillWidth: true
            visible: row.detail.length > 0
            text: row.detail
            wrapMode: Text.Wrap
            color: Theme.colorScheme.onSurfaceVariant
            font.pixelSize: 12 * Theme.textScale
        }
    }
    Text {
        visible: row.trailing.length > 0
        text: row.trailing
        font.weight: Font.DemiBold
        color: Theme.colorScheme.onSurface
        font.pixelSize: 12 * Theme.textScale
    }
}
