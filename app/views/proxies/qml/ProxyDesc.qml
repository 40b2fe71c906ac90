import QtQuick
import Norvane.Theme
import Norvane.Proxies

// The description line of a node: its type, or for a nested group its type
// with the node it uses in parentheses; emoji in the emoji font.
Text {
    property ProxyCardState proxyState
    // The description as written (`text` holds its styled form).
    readonly property string source: proxyState ? proxyState.desc : ""

    objectName: "proxyDesc"
    text: proxyState ? proxyState.descMarkup : ""
    textFormat: Text.StyledText
    maximumLineCount: 1
    elide: Text.ElideRight
    verticalAlignment: Text.AlignVCenter
    font.pixelSize: 12 * Theme.textScale
}
