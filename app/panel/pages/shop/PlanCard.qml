import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets

// One plan of the shop: name and stock badge, its first price with the
// period, data, speed and device tiles, the features or the description,
// and the purchase button.
Rectangle {
    id: card

    // The shop's card figures of one plan (Shop.cards).
    property var plan: ({})
    signal purchase

    objectName: "planCard"
    implicitHeight: body.height + 32
    height: implicitHeight
    radius: 16
    color: Theme.colorScheme.surfaceContainerLow
    border.width: 1
    border.color: Theme.colorScheme.outlineVariant

    Column {
        id: body
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12

        Row {
            width: parent.width
            spacing: 8
            Text {
                objectName: "planName"
                width: parent.width - (badge.visible ? badge.width + 8 : 0)
                text: card.plan.name || ""
                font.pixelSize: 20 * Theme.textScale
                font.bold: true
                color: Theme.colorScheme.onSurface
                elide: Text.ElideRight
            }
            Rectangle {
                id: badge
                visible: card.plan.badge !== undefined
                width: badgeText.implicitWidth + 16
                height: badgeText.implicitHeight + 8
                radius: 8
                color: card.plan.soldOut ? Theme.colorScheme.errorContainer : Theme.colorScheme.secondaryContainer
                Text {
                    id: badgeText
                    objectName: "planBadge"
                    anchors.centerIn: parent
                    text: card.plan.badge || ""
                    font.pixelSize: 12 * Theme.textScale
                    color: card.plan.soldOut ? Theme.colorScheme.onErrorContainer : Theme.colorScheme.onSecondaryContainer
                }
            }
        }
        Row {
            visible: card.plan.price !== undefined
            spacing: 4
            Text {
                text: "¥ "
                color: Theme.colorScheme.primary
                font.pixelSize: 16 * Theme.textScale
                anchors.baseline: price.baseline
            }
            Text {
                id: price
                objectName: "planPrice"
                text: card.plan.price || ""
                color: Theme.colorScheme.primary
                font.pixelSize: 28 * Theme.textScale
                font.bold: true
            }
            Text {
                objectName: "planPeriod"
                text: " / " + (card.plan.period || "")
                color: Theme.colorScheme.onSurfaceVariant
                anchors.baseline: price.baseline
            }
        }
        Row {
            width: parent.width
            spacing: 8
            Repeater {
                model: [
                    { glyph: "data_usage", value: card.plan.data, caption: AppLocalizations.traffic },
                    { glyph: "speed", value: card.plan.speed, caption: AppLocalizations.speed },
                    { glyph: "devices", value: card.plan.devices, caption: AppLocalizations.devices }
                ]
                // qmllint disable unqualified
                delegate: Rectangle {
                    id: tile
                    required property var modelData
                    width: (body.width - 16) / 3
                    height: 76
                    radius: 12
                    color: Theme.colorScheme.surfaceContainerHigh
                    Column {
                        anchors.centerIn: parent
                        width: parent.width - 8
                        spacing: 2
                        CommonIcon {
                            anchors.horizontalCenter: parent.horizontalCenter
                            glyph: tile.modelData.glyph
                            size: 20
                            color: Theme.colorScheme.primary
                        }
                        Text {
                            width: parent.width
                            text: tile.modelData.value || ""
                            font.bold: true
                            horizontalAlignment: Text.AlignHCenter
                            elide: Text.ElideRight
                            color: Theme.colorScheme.onSurface
                        }
                        Text {
                            width: parent.width
                            text: tile.modelData.caption
                            font.pixelSize: 11 * Theme.textScale
                            horizontalAlignment: Text.AlignHCenter
                            color: Theme.colorScheme.onSurfaceVariant
                        }
                    }
                }
                // qmllint enable unqualified
            }
        }
        Rectangle {
            width: parent.width
            height: 1
            color: Theme.colorScheme.outlineVariant
        }
        RichBlocks {
            width: parent.width
            visible: blocks.length > 0
            blocks: card.plan.blocks || []
        }
        // qmllint disable unqualified
        Repeater {
            model: (card.plan.blocks || []).length > 0 ? [] : (card.plan.features || [])
            delegate: Row {
                id: feature
                required property var modelData
                spacing: 8
                width: body.width
                CommonIcon {
                    glyph: feature.modelData.supported ? "check_circle" : "cancel"
                    size: 18
                    color: feature.modelData.supported ? Theme.colorScheme.primary : Theme.withOpacity(Theme.colorScheme.onSurfaceVariant, 0.5)
                }
                Text {
                    objectName: "planFeature"
                    width: parent.width - 26
                    text: feature.modelData.text
                    wrapMode: Text.Wrap
                    font.strikeout: !feature.modelData.supported
                    color: feature.modelData.supported ? Theme.colorScheme.onSurface : Theme.withOpacity(Theme.colorScheme.onSurfaceVariant, 0.6)
                }
            }
        }
        // qmllint enable unqualified
        CommonFilledButton {
            objectName: "buyNowButton"
            width: parent.width
            enabled: !card.plan.soldOut
            text: card.plan.soldOut ? AppLocalizations.planSoldOut : AppLocalizations.buyNow
            icon.name: "shopping_cart"
            onClicked: card.purchase()
        }
    }
}
