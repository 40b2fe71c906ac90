import QtQuick
import Norvane.Theme
import Norvane.Widgets

// A list page's empty state: a list that can always be pulled (so that
// pull-to-refresh works on an empty page), holding a gap of `topFraction`
// of the window's height, then the page's icon (64) above the message, 16
// apart, in the outline colour.
Flickable {
    id: empty

    property string glyph
    property string message
    property real topFraction: 0.28
    // Pulled far enough and let go.
    signal refresh()

    contentHeight: height + 1
    boundsBehavior: Flickable.DragAndOvershootBounds
    clip: true

    Column {
        y: (empty.Window.height > 0 ? empty.Window.height : empty.height) * empty.topFraction
        width: empty.width
        spacing: 16
        CommonIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: empty.glyph.length > 0
            glyph: empty.glyph
            size: 64
            color: Theme.colorScheme.outline
        }
        Text {
            objectName: "panelEmptyMessage"
            width: parent.width - 32
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: empty.message
            color: Theme.colorScheme.outline
        }
    }
    PullToRefresh {
        parent: empty.parent
        flickable: empty
        onRefresh: empty.refresh()
    }
}
