import QtQuick
import Norvane.Theme

// A page's heading: a large bold title in the primary colour on the wide
// layout (a smaller one in the text colour on the narrow), the subtitle
// below in the muted colour; both centred when asked.
Column {
    id: heading

    property string title
    property string subtitle
    property bool narrow: false
    property bool centred: false

    width: parent ? parent.width : implicitWidth
    spacing: 6

    Text {
        objectName: "authHeadingTitle"
        width: parent.width
        horizontalAlignment: heading.centred ? Text.AlignHCenter : Text.AlignLeft
        wrapMode: Text.Wrap
        text: heading.title
        font.pixelSize: (heading.narrow ? 22 : 30) * Theme.textScale
        font.bold: true
        color: heading.narrow ? Theme.colorScheme.onSurface : Theme.colorScheme.primary
    }
    Text {
        visible: heading.subtitle.length > 0
        width: parent.width
        objectName: "authHeadingSubtitle"
        horizontalAlignment: heading.centred ? Text.AlignHCenter : Text.AlignLeft
        wrapMode: Text.Wrap
        text: heading.subtitle
        color: Theme.colorScheme.onSurfaceVariant
    }
}
