import QtQuick
import QtQuick.Controls
import Norvane.Controller
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The one-glance summary of the signed-in account: who, which plan, when it
// expires, the traffic used of the allowance and when it resets. A
// placeholder stands in until the subscription has arrived.
Rectangle {
    id: card

    property bool compact: false
    readonly property real gap: compact ? 12 : 16

    objectName: "accountInfoCard"
    visible: PanelAuth.loggedIn
    width: parent ? parent.width : implicitWidth
    height: (PanelAuth.hasSubscribe ? body.height : 180) + gap * 2
    radius: 14
    color: Theme.colorScheme.surfaceContainerLow
    border.width: 1
    border.color: Theme.colorScheme.outlineVariant

    Skeleton {
        visible: !PanelAuth.hasSubscribe
        x: card.gap
        y: card.gap
        width: card.width - card.gap * 2
        height: 180
    }
    Column {
        id: body

        visible: PanelAuth.hasSubscribe
        x: card.gap
        y: card.gap
        width: card.width - card.gap * 2
        spacing: card.gap

        Item {
            width: parent.width
            height: Math.max(identity.height, expiry.height)
            Column {
                id: identity
                width: parent.width - expiry.width - 12
                spacing: 4
                Row {
                    spacing: 8
                    CommonIcon {
                        glyph: "person"
                        color: Theme.colorScheme.primary
                    }
                    Text {
                        objectName: "accountEmail"
                        width: identity.width - 40
                        elide: Text.ElideRight
                        text: PanelAuth.accountEmail
                        font.bold: true
                        color: Theme.colorScheme.onSurface
                    }
                }
                Row {
                    spacing: 8
                    CommonIcon {
                        glyph: "verified"
                        size: 18
                        color: Theme.colorScheme.primary
                    }
                    Text {
                        objectName: "planName"
                        text: PanelAuth.planName
                        font.bold: true
                        color: Theme.colorScheme.primary
                    }
                }
            }
            Column {
                id: expiry
                anchors.right: parent.right
                spacing: 4
                Row {
                    anchors.right: parent.right
                    spacing: 4
                    CommonIcon {
                        glyph: "event"
                        size: 16
                    }
                    Text {
                        text: AppLocalizations.expirationTime
                        color: Theme.colorScheme.onSurfaceVariant
                    }
                }
                Rectangle {
                    anchors.right: parent.right
                    width: expiryText.implicitWidth + 20
                    height: 28
                    radius: 14
                    color: PanelAuth.expired ? Theme.colorScheme.errorContainer : Theme.colorScheme.surfaceContainerHighest
                    Text {
                        id: expiryText
                        objectName: "expiryText"
                        anchors.centerIn: parent
                        text: PanelAuth.expired ? AppLocalizations.expired : PanelAuth.expiryText
                        color: PanelAuth.expired ? Theme.colorScheme.onErrorContainer : Theme.colorScheme.onSurface
                    }
                }
            }
        }
        Rectangle {
            visible: PanelAuth.subscribeError.length > 0
            width: parent.width
            height: warning.implicitHeight + 16
            radius: 10
            color: Theme.colorScheme.errorContainer
            Text {
                id: warning
                x: 10
                y: 8
                width: parent.width - 20
                wrapMode: Text.Wrap
                text: PanelAuth.subscribeError
                color: Theme.colorScheme.onErrorContainer
            }
        }
        Flow {
            width: parent.width
            spacing: 8
            Text {
                width: parent.width >= 360 ? parent.width - figures.width - 8 : parent.width
                text: AppLocalizations.usedTraffic
                color: Theme.colorScheme.onSurfaceVariant
            }
            Text {
                id: figures
                objectName: "trafficText"
                text: PanelAuth.trafficText
                font.bold: true
                color: Theme.colorScheme.primary
            }
        }
        Rectangle {
            width: parent.width
            height: 8
            radius: 4
            color: Theme.colorScheme.surfaceContainerHighest
            Rectangle {
                width: parent.width * PanelAuth.trafficProgress
                height: parent.height
                radius: 4
                color: PanelAuth.trafficProgress > 0.9 ? Theme.colorScheme.error : PanelAuth.trafficProgress > 0.7 ? Theme.colorScheme.tertiary : Theme.colorScheme.primary
            }
        }
        Text {
            objectName: "resetText"
            text: PanelAuth.resetText
            color: Theme.colorScheme.onSurfaceVariant
        }
        // Renewal or purchase, and the traffic reset when it is offered:
        // each leads to the shop, which opens the plan's payment.
        Flow {
            id: actionsRow
            readonly property bool sideBySide: PanelAuth.resetOffered && width >= 400
            readonly property real buttonHeight: card.compact ? 32 : 36
            width: parent.width
            spacing: sideBySide ? 10 : 8
            CommonFilledButton {
                objectName: PanelAuth.hasPlan ? "renewPlanButton" : "purchasePlanButton"
                width: actionsRow.sideBySide ? (actionsRow.width - 10) / 2 : actionsRow.width
                height: actionsRow.buttonHeight
                topPadding: 0
                bottomPadding: 0
                text: PanelAuth.hasPlan ? AppLocalizations.renewPlan : AppLocalizations.purchasePlan
                // Sized by the row's own size: the row is centred in the item,
                // so the item's childrenRect would follow its own size.
                contentItem: Item {
                    implicitWidth: planActionRow.implicitWidth
                    implicitHeight: planActionRow.implicitHeight
                    Row {
                        id: planActionRow
                        anchors.centerIn: parent
                        spacing: 6
                        CommonIcon {
                            glyph: PanelAuth.hasPlan ? "refresh" : "shopping_cart"
                            size: 18
                            color: Theme.colorScheme.onPrimary
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            objectName: "cardActionLabel"
                            text: PanelAuth.hasPlan ? AppLocalizations.renewPlan : AppLocalizations.purchasePlan
                            color: Theme.colorScheme.onPrimary
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
                onClicked: {
                    // Without a plan only the shop opens.
                    if (PanelAuth.hasPlan)
                        Shop.renewCurrentPlan();
                    AppController.toPage("shop");
                }
            }
            Button {
                objectName: "resetTrafficButton"
                visible: PanelAuth.resetOffered
                width: actionsRow.sideBySide ? (actionsRow.width - 10) / 2 : actionsRow.width
                height: actionsRow.buttonHeight
                text: AppLocalizations.resetPrice
                background: Rectangle {
                    radius: 12
                    color: "transparent"
                    border.color: Theme.colorScheme.outline
                }
                // Sized by the row's own size: the row is centred in the item,
                // so the item's childrenRect would follow its own size.
                contentItem: Item {
                    implicitWidth: resetActionRow.implicitWidth
                    implicitHeight: resetActionRow.implicitHeight
                    Row {
                        id: resetActionRow
                        anchors.centerIn: parent
                        spacing: 6
                        CommonIcon {
                            glyph: "restart_alt"
                            size: 18
                            color: Theme.colorScheme.primary
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            text: AppLocalizations.resetPrice
                            color: Theme.colorScheme.primary
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
                onClicked: {
                    Shop.resetCurrentPlanTraffic();
                    AppController.toPage("shop");
                }
            }
        }
    }
}
