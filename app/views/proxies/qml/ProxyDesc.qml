import QtQuick
import Norvane.Theme
import Norvane.Widgets
import Norvane.Proxies

// The description line of a node: its type, or for a nested group its type
// with the node it uses in parentheses.
EmojiText {
    property ProxyCardState proxyState

    objectName: "proxyDesc"
    source: proxyState ? proxyState.desc : ""
    maxLines: 1
    overflow: Text.ElideRight
    verticalAlignment: Text.AlignVCenter
    font.pixelSize: 12 * Theme.textScale
}
