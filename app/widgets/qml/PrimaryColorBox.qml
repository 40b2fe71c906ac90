import QtQuick
import Norvane.Theme

// Shows its content in the scheme that `primaryColor` would give (in the
// current brightness and scheme variant); without one, in the scheme of
// the default accent, whatever the user's own primary colour. The content
// reads `colorScheme`.
Item {
    id: box

    // An invalid colour (the default) stands for the default accent.
    property color primaryColor
    // Made anew whenever the theme is (brightness, variant).
    readonly property var colorScheme: {
        Theme.colorScheme;
        return Theme.schemeForSeed(primaryColor);
    }
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
    }
}
