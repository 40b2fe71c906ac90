import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// One notice: a header band with its title and date, its picture when it
// has one (16:9, cropped to fill), and its content once the card is opened;
// a tap anywhere opens or closes it.
Rectangle {
    id: card

    required property var modelData
    property bool expanded: false

    objectName: "noticeCard"
    height: column.height
    radius: 12
    clip: true
    color: Theme.colorScheme.surfaceContainerLow
    border.color: Theme.colorScheme.outlineVariant

    MouseArea {
        anchors.fill: parent
        onClicked: card.expanded = !card.expanded
    }
    Column {
        id: column
        width: parent.width
        Rectangle {
            width: parent.width
            height: 48
            color: Theme.withOpacity(Theme.colorScheme.primary, 0.65)
            Row {
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 24
                spacing: 8
                CommonIcon {
                    id: campaign
                    glyph: "campaign"
                    size: 20
                    color: Theme.colorScheme.onPrimary
                }
                Text {
                    objectName: "noticeTitle"
                    width: parent.width - campaign.width - calendar.width - date.width - expand.width - 32
                    anchors.verticalCenter: parent.verticalCenter
                    text: card.modelData.title
                    font.bold: true
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.colorScheme.onPrimary
                }
                CommonIcon {
                    id: calendar
                    glyph: "calendar_today"
                    size: 16
                    color: Theme.colorScheme.onPrimary
                }
                Text {
                    id: date
                    objectName: "noticeDate"
                    anchors.verticalCenter: parent.verticalCenter
                    text: card.modelData.date
                    font.pixelSize: 12 * Theme.textScale
                    color: Theme.colorScheme.onPrimary
                }
                CommonIcon {
                    id: expand
                    glyph: "expand_more"
                    size: 20
                    rotation: card.expanded ? 180 : 0
                    color: Theme.colorScheme.onPrimary
                    Behavior on rotation {
                        NumberAnimation {
                            duration: 200
                        }
                    }
                }
            }
        }
        Rectangle {
            objectName: "noticePicture"
            visible: card.modelData.image.length > 0
            width: parent.width
            height: visible ? Math.round(width * 9 / 16) : 0
            color: Theme.colorScheme.surfaceContainerHighest
            readonly property var file: PanelAuth.pictures[card.modelData.image]
            Component.onCompleted: if (card.modelData.image.length > 0)
                PanelAuth.loadPicture(card.modelData.image)
            Image {
                objectName: "noticeImage"
                anchors.fill: parent
                fillMode: Image.PreserveAspectCrop
                sourceSize.width: Math.round(parent.width * Screen.devicePixelRatio)
                sourceSize.height: Math.round(parent.width * 9 / 16 * Screen.devicePixelRatio)
                source: parent.file || ""
                smooth: true
            }
            CommonIcon {
                anchors.centerIn: parent
                visible: parent.file === ""
                glyph: "broken_image"
                size: 32
            }
            BusyIndicator {
                anchors.centerIn: parent
                width: 28
                height: 28
                visible: parent.file === undefined
                running: visible
            }
        }
        Item {
            width: parent.width
            height: card.expanded ? content.height + 24 : collapsed.height + 24
            clip: true
            Behavior on height {
                NumberAnimation {
                    duration: 200
                }
            }
            Row {
                id: collapsed
                x: 12
                y: 12
                visible: !card.expanded
                spacing: 6
                CommonIcon {
                    glyph: "info"
                    size: 16
                }
                Text {
                    text: AppLocalizations.clickToViewDetails
                    font.pixelSize: 13 * Theme.textScale
                    color: Theme.colorScheme.onSurfaceVariant
                }
            }
            Column {
                id: content
                x: 12
                y: 12
                width: parent.width - 24
                visible: card.expanded
                spacing: 8
                Rectangle {
                    width: parent.width
                    height: 1
                    color: Theme.colorScheme.outlineVariant
                }
                RichBlocks {
                    objectName: "noticeCardContent"
                    width: parent.width
                    addHttpsScheme: true
                    blocks: card.modelData.blocks
                }
            }
        }
    }
}
