import QtQuick
import Norvane.Theme
import Norvane.Widgets

// A log line: its text in the level's colour, then the level's chip (a tap
// reports the level's name) and the line's time.
Item {
    id: row
    objectName: "logItem"

    property string payload
    property string level
    property string dateTime
    // The level's colour; none for the theme's text colour.
    property var levelColor
    signal keyword(string text)

    implicitWidth: 400
    implicitHeight: column.implicitHeight + 8

    Column {
        id: column
        x: 16
        y: 4
        width: row.width - 32
        Text {
            objectName: "logPayload"
            width: parent.width
            text: row.payload
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font.pixelSize: 16 * Theme.textScale
            color: row.levelColor === undefined || row.levelColor === null ? Theme.colorScheme.onSurface : row.levelColor
        }
        Item {
            width: 1
            height: 16
        }
        Item {
            width: parent.width
            height: levelChip.implicitHeight
            CommonChip {
                id: levelChip
                objectName: "logLevelChip"
                label: row.level
                onPressed: row.keyword(row.level)
            }
            Text {
                objectName: "logTime"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: row.dateTime
                font.pixelSize: 12 * Theme.textScale
                color: Theme.withOpacity(Theme.colorScheme.onSurface, 0.8)
            }
        }
    }
}
