import QtQuick
import Norvane.Theme

// A glyph of the app's icon font (Material Icons), e.g. "\ue5cd" for close.
Text {
    id: icon

    property string glyph
    property real size: 24

    text: icon.glyph
    font.family: "Material Icons"
    font.pixelSize: icon.size
    color: Theme.colorScheme.onSurfaceVariant
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
