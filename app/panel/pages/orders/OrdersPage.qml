import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The account's orders: one card each with its status, number, time and
// amounts; a pending order can be paid again or cancelled.
CommonScaffold {
    id: page

    objectName: "ordersPage"
    title: AppLocalizations.orderHistory

    OrdersModel {
        id: model
    }
    Timer {
        interval: 0
        running: true
        onTriggered: model.load()
    }

    actions: [
        CommonIconButton {
            objectName: "ordersRefresh"
            glyph: "refresh"
            enabled: !model.loading
            onClicked: model.load()
        }
    ]

    PanelRefreshChrome {
        blocking: model.loading && !model.loadedOnce
        refreshing: model.loading && model.loadedOnce
    }
    PanelEmptyState {
        objectName: "ordersEmpty"
        anchors.fill: parent
        visible: model.loadedOnce && model.orders.length === 0
        glyph: "receipt"
        message: AppLocalizations.noData
        topFraction: 0.3
        onRefresh: model.load()
    }
    PullToRefresh {
        flickable: list
        active: !model.loading
        onRefresh: model.load()
    }
    ListView {
        id: list
        anchors.fill: parent
        visible: model.orders.length > 0
        anchors.margins: 16
        spacing: 12
        clip: true
        model: model.orders
        // The delegates reach the page through its ids (Qt 6.4 binds no component scope).
        // qmllint disable unqualified
        delegate: Rectangle {
            id: card
            required property var modelData
            readonly property color statusColor: modelData.statusKind === "pending" ? "#EF6C00"
                : modelData.statusKind === "processing" ? "#1E88E5"
                : modelData.statusKind === "completed" ? "#43A047" : "#757575"
            objectName: "orderCard"
            width: list.width
            height: body.height + 32
            radius: 20
            color: Theme.colorScheme.surfaceContainerLow
            border.color: Theme.colorScheme.outlineVariant
            Column {
                id: body
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 6
                Item {
                    width: parent.width
                    height: 28
                    Text {
                        objectName: "orderTitle"
                        width: parent.width - badge.width - 8
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.modelData.title
                        font.bold: true
                        elide: Text.ElideRight
                        color: Theme.colorScheme.onSurface
                    }
                    Rectangle {
                        id: badge
                        anchors.right: parent.right
                        width: statusText.implicitWidth + 16
                        height: 24
                        radius: 12
                        color: Qt.rgba(card.statusColor.r, card.statusColor.g, card.statusColor.b, Theme.dark ? 0.25 : 0.12)
                        border.color: card.statusColor
                        Text {
                            id: statusText
                            objectName: "orderStatus"
                            anchors.centerIn: parent
                            text: card.modelData.statusText
                            font.pixelSize: 12 * Theme.textScale
                            color: card.statusColor
                        }
                    }
                }
                Item {
                    width: parent.width
                    height: info.height
                    Column {
                        id: info
                        width: parent.width - total.width - 8
                        spacing: 2
                        Text {
                            text: card.modelData.period
                            visible: text.length > 0
                            color: Theme.colorScheme.onSurfaceVariant
                        }
                        Row {
                            spacing: 4
                            Text {
                                objectName: "orderNumber"
                                text: AppLocalizations.orderNumber + ":" + card.modelData.tradeNo
                                font.pixelSize: 12 * Theme.textScale
                                color: Theme.colorScheme.onSurfaceVariant
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            CommonIconButton {
                                glyph: "content_copy"
                                iconSize: 16
                                ToolTip.text: AppLocalizations.copy
                                onClicked: model.copyText(card.modelData.tradeNo)
                            }
                        }
                        Text {
                            text: AppLocalizations.creationTime + ":" + card.modelData.created
                            font.pixelSize: 12 * Theme.textScale
                            color: Theme.colorScheme.onSurfaceVariant
                        }
                        Text {
                            visible: card.modelData.surplus.length > 0
                            text: AppLocalizations.surplusAmount + ":" + card.modelData.surplus
                            font.pixelSize: 12 * Theme.textScale
                            color: Theme.colorScheme.onSurfaceVariant
                        }
                        Text {
                            visible: card.modelData.balance.length > 0
                            text: AppLocalizations.balanceAmount + ":" + card.modelData.balance
                            font.pixelSize: 12 * Theme.textScale
                            color: Theme.colorScheme.onSurfaceVariant
                        }
                    }
                    Text {
                        id: total
                        objectName: "orderTotal"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.modelData.total
                        font.pixelSize: 22 * Theme.textScale
                        font.bold: true
                        color: Theme.colorScheme.primary
                    }
                }
                Row {
                    visible: card.modelData.pending
                    anchors.right: parent.right
                    spacing: 8
                    Button {
                        objectName: "orderCancel"
                        flat: true
                        enabled: model.payingTradeNo.length === 0
                        text: AppLocalizations.cancel
                        onClicked: {
                            cancelDialog.tradeNo = card.modelData.tradeNo;
                            cancelDialog.open();
                        }
                    }
                    CommonFilledButton {
                        objectName: "orderPay"
                        enabled: model.payingTradeNo.length === 0
                        text: AppLocalizations.pay
                        onClicked: {
                            methodSheet.tradeNo = card.modelData.tradeNo;
                            model.loadMethods();
                            methodSheet.open();
                        }
                    }
                }
            }
        }
        // qmllint enable unqualified
    }

    // The payment method of a repeated payment: the methods scroll, the
    // Pay button stays in view below them.
    PanelBottomSheet {
        id: methodSheet
        property string tradeNo
        property int chosen: -1
        objectName: "orderMethodSheet"
        maxWidth: 600
        onOpened: chosen = model.firstMethodId
        Connections {
            target: model
            // The first method is picked as soon as the list comes.
            function onMethodsChanged() {
                if (methodSheet.chosen < 0)
                    methodSheet.chosen = model.firstMethodId;
            }
        }
        Column {
            width: parent.width
            spacing: 12
            Text {
                text: AppLocalizations.selectPaymentMethod
                font.bold: true
                font.pixelSize: 18 * Theme.textScale
                color: Theme.colorScheme.onSurface
            }
            BusyIndicator {
                visible: model.methodsLoading
                running: visible
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Text {
                visible: !model.methodsLoading && (model.methodsError.length > 0 || model.methods.length === 0)
                text: model.methodsError.length > 0 ? model.methodsError : AppLocalizations.noData
                color: model.methodsError.length > 0 ? Theme.colorScheme.error : Theme.colorScheme.onSurfaceVariant
            }
            // qmllint disable unqualified
            Repeater {
                model: model.methods
                delegate: RadioButton {
                    id: option
                    required property var modelData
                    objectName: "orderMethod_" + modelData.id
                    text: modelData.name
                    checked: methodSheet.chosen === modelData.id
                    onClicked: methodSheet.chosen = option.modelData.id
                }
            }
            // qmllint enable unqualified
        }
        pinned: CommonFilledButton {
            objectName: "orderMethodPay"
            width: parent ? parent.width : 0
            enabled: methodSheet.chosen >= 0
            text: AppLocalizations.pay
            onClicked: {
                methodSheet.close();
                model.pay(methodSheet.tradeNo, methodSheet.chosen);
            }
        }
    }

    // The QR code of a repeated payment.
    Popup {
        id: qrSheet
        objectName: "orderQrSheet"
        parent: Overlay.overlay
        modal: true
        visible: model.qrContent.length > 0
        closePolicy: Popup.CloseOnEscape
        anchors.centerIn: parent
        padding: 24
        onClosed: model.closeQr()
        background: Rectangle {
            radius: 24
            color: Theme.colorScheme.surface
        }
        Column {
            spacing: 12
            Row {
                spacing: 12
                Text {
                    text: AppLocalizations.qrcode
                    font.bold: true
                    color: Theme.colorScheme.onSurface
                    anchors.verticalCenter: parent.verticalCenter
                }
                CommonIconButton {
                    objectName: "orderQrClose"
                    glyph: "close"
                    onClicked: qrSheet.close()
                }
            }
            Rectangle {
                width: 244
                height: 244
                radius: 12
                color: "white"
                Image {
                    objectName: "orderQrCode"
                    anchors.centerIn: parent
                    width: 220
                    height: 220
                    smooth: false
                    source: model.qrContent.length > 0 ? Shop.qrImage(model.qrContent, 440) : ""
                }
            }
            Text {
                visible: model.qrChecking
                text: AppLocalizations.checkPaymentStatus
                color: Theme.colorScheme.onSurfaceVariant
            }
        }
    }

    Dialog {
        id: cancelDialog
        property string tradeNo
        objectName: "cancelOrderDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: AppLocalizations.confirm
        Column {
            spacing: 16
            Text {
                text: AppLocalizations.confirmCancelOrder
                color: Theme.colorScheme.onSurface
            }
            Row {
                spacing: 8
                Button {
                    objectName: "cancelOrderNo"
                    flat: true
                    text: AppLocalizations.cancel
                    onClicked: cancelDialog.close()
                }
                Button {
                    objectName: "cancelOrderYes"
                    text: AppLocalizations.confirm
                    palette.buttonText: "#D32F2F"
                    onClicked: {
                        cancelDialog.close();
                        model.cancelOrder(cancelDialog.tradeNo);
                    }
                }
            }
        }
    }
}
