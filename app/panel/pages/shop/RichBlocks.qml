import QtQuick
import Norvane.Theme
import Norvane.PanelPages

// A formatted text of the panel (Shop's blocks) as a column: headings,
// paragraphs, list items, quotes, code, rules and pictures. Links open
// only as web, e-mail or telephone addresses.
Column {
    id: column

    property var blocks: []
    // Links without a scheme open as https addresses (notices).
    property bool addHttpsScheme: false

    spacing: 6

    Repeater {
        model: column.blocks
        delegate: Item {
            id: holder
            required property var modelData
            width: column.width // qmllint disable unqualified
            height: modelData.kind === "rule" ? 9 : modelData.kind === "image" ? picture.height
                : modelData.kind === "quote" ? text.height + 16 : text.height
            Rectangle {
                visible: holder.modelData.kind === "rule"
                y: 4
                width: parent.width
                height: 1
                color: Theme.colorScheme.outlineVariant
            }
            // A quote: a 4 px bar in the primary colour on the highest
            // container colour, 8 px above and below, 12 px beside.
            Rectangle {
                visible: holder.modelData.kind === "quote"
                width: parent.width
                height: parent.height
                radius: 4
                color: Theme.colorScheme.surfaceContainerHighest
                Rectangle {
                    width: 4
                    height: parent.height
                    color: Theme.colorScheme.primary
                }
            }
            Text {
                id: marker
                visible: holder.modelData.kind === "listItem"
                x: (holder.modelData.level - 1) * 16
                text: holder.modelData.marker
                color: Theme.colorScheme.onSurface
            }
            Text {
                id: text
                objectName: "richText"
                visible: holder.modelData.kind !== "rule" && holder.modelData.kind !== "image"
                x: holder.modelData.kind === "listItem" ? marker.x + Math.max(16, marker.implicitWidth + 6)
                    : holder.modelData.kind === "quote" ? 16 : 0
                y: holder.modelData.kind === "quote" ? 8 : 0
                width: parent.width - x - (holder.modelData.kind === "quote" ? 12 : 0)
                textFormat: Text.StyledText
                text: visible ? holder.modelData.text : ""
                wrapMode: Text.Wrap
                font.bold: holder.modelData.kind === "heading"
                font.family: holder.modelData.kind === "code" ? "monospace" : Qt.application.font.family
                font.pixelSize: (holder.modelData.kind === "heading" ? Math.max(14, 24 - 2 * holder.modelData.level) : 14) * Theme.textScale
                color: holder.modelData.kind === "quote" ? Theme.colorScheme.onSurfaceVariant : Theme.colorScheme.onSurface
                linkColor: Theme.colorScheme.primary
                onLinkActivated: link => column.addHttpsScheme ? Notices.openLink(link) : Shop.openLink(link)
            }
            Image {
                id: picture
                visible: holder.modelData.kind === "image"
                width: Math.min(parent.width, implicitWidth)
                height: visible && implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
                fillMode: Image.PreserveAspectFit
                source: visible ? holder.modelData.image : ""
            }
        }
    }
}
