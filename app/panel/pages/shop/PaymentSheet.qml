import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The payment of one plan in a sheet rising from the bottom: period and
// coupon, the order, the payment method, the QR code or the browser
// payment followed until the panel decides, and the outcome. Every way of
// closing it asks first once an order exists and is not settled.
PanelBottomSheet {
    id: sheet

    property var planId
    property string preferredPeriod
    // Sent once it has closed (Sheets takes it away then).
    signal answered(var result)

    objectName: "paymentSheet"
    closePolicy: Popup.NoAutoClose
    Overlay.modal: Rectangle {
        color: Theme.withOpacity("#000000", 0.4)
        MouseArea {
            anchors.fill: parent
            onClicked: sheet.requestClose() // qmllint disable unqualified
        }
    }

    function requestClose() {
        if (session.requestClose())
            sheet.close();
    }
    onClosed: answered(undefined)
    Component.onCompleted: session.begin(planId, preferredPeriod)

    PaymentSession {
        id: session
        onCloseRequested: sheet.close()
    }
    Shortcut {
        sequence: "Escape"
        enabled: sheet.opened
        onActivated: sheet.requestClose()
    }

    Column {
        id: content
        width: parent.width
        spacing: 16

        // Header: the step's title, the plan, the close button.
        Item {
            width: parent.width
            height: Math.max(titles.height, 40)
            Column {
                id: titles
                width: parent.width - 48
                Text {
                    objectName: "paymentStepTitle"
                    width: parent.width
                    text: session.step === "confirm" ? AppLocalizations.orderTitle
                        : session.step === "selectMethod" ? AppLocalizations.selectPaymentMethod
                        : session.step === "paying" ? (session.qrContent.length > 0 ? AppLocalizations.qrcode : AppLocalizations.waitingForPayment)
                        : ""
                    visible: text.length > 0
                    font.bold: true
                    font.pixelSize: 20 * Theme.textScale
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    color: Theme.colorScheme.onSurface
                }
                Text {
                    width: parent.width
                    text: session.planName
                    elide: Text.ElideRight
                    color: Theme.colorScheme.onSurfaceVariant
                }
            }
            CommonIconButton {
                objectName: "paymentClose"
                anchors.right: parent.right
                glyph: "close"
                onClicked: sheet.requestClose()
            }
        }

        // ---- confirm ----
        Column {
            width: parent.width
            spacing: 12
            visible: session.step === "confirm"
            Text {
                text: AppLocalizations.selectPeriod
                font.bold: true
                color: Theme.colorScheme.onSurface
            }
            Text {
                visible: session.periods.length === 0
                text: AppLocalizations.emptyTip(AppLocalizations.selectPeriod)
                color: Theme.colorScheme.error
            }
            Flow {
                width: parent.width
                spacing: 8
                Repeater {
                    model: session.periods
                    // qmllint disable unqualified
                    delegate: Rectangle {
                        id: option
                        required property var modelData
                        objectName: "period_" + modelData.key
                        width: periodColumn.implicitWidth + 40
                        height: 60
                        radius: 12
                        color: modelData.selected ? Theme.withOpacity(Theme.colorScheme.primary, 0.12) : "transparent"
                        border.width: modelData.selected ? 2 : 1
                        border.color: modelData.selected ? Theme.colorScheme.primary : Theme.colorScheme.outlineVariant
                        Row {
                            anchors.centerIn: parent
                            spacing: 6
                            CommonIcon {
                                visible: option.modelData.selected
                                glyph: "check_circle"
                                size: 18
                                color: Theme.colorScheme.primary
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Column {
                                id: periodColumn
                                Text {
                                    text: option.modelData.label
                                    color: option.modelData.selected ? Theme.colorScheme.primary : Theme.colorScheme.onSurface
                                }
                                Text {
                                    text: option.modelData.price
                                    font.bold: true
                                    color: option.modelData.selected ? Theme.colorScheme.primary : Theme.colorScheme.onSurface
                                }
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: session.selectPeriod(option.modelData.key)
                        }
                    }
                    // qmllint enable unqualified
                }
            }
            AuthField {
                id: couponField
                objectName: "couponField"
                width: parent.width
                hint: AppLocalizations.couponCode
                glyph: "confirmation_number"
                // Off while a coupon is checked; the applied code is the one
                // the order carries.
                enabled: !session.verifyingCoupon
                onTextChanged: session.couponEdited()
                onAccepted: session.verifyCoupon(text)
                trailing: CommonFilledButton {
                    objectName: session.couponApplied ? "couponClear" : "couponVerify"
                    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                    enabled: !session.verifyingCoupon
                    text: session.couponApplied ? "✕" : AppLocalizations.verify
                    onClicked: {
                        if (session.couponApplied) {
                            session.removeCoupon();
                            couponField.text = "";
                        } else {
                            session.verifyCoupon(couponField.text);
                        }
                    }
                }
            }
            Text {
                objectName: "couponError"
                visible: text.length > 0
                width: parent.width
                wrapMode: Text.Wrap
                text: session.couponError
                color: Theme.colorScheme.error
            }
            AmountCard {
                width: parent.width
                amounts: session.amounts
            }
        }

        // ---- method ----
        Column {
            width: parent.width
            spacing: 12
            visible: session.step === "selectMethod"
            AmountCard {
                width: parent.width
                amounts: session.amounts
            }
            Text {
                visible: session.methods.length === 0
                anchors.horizontalCenter: parent.horizontalCenter
                text: AppLocalizations.noPaymentMethods
                color: Theme.colorScheme.onSurfaceVariant
            }
            // qmllint disable unqualified
            Repeater {
                model: session.methods
                delegate: Rectangle {
                    id: method
                    required property var modelData
                    readonly property bool selected: session.selectedMethod === modelData.id
                    objectName: "method_" + modelData.id
                    width: content.width
                    height: 56
                    radius: 12
                    color: Theme.colorScheme.surfaceContainerLow
                    border.width: selected ? 2 : 0
                    border.color: Theme.colorScheme.primary
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 12
                        spacing: 12
                        RadioButton {
                            checked: method.selected
                            onClicked: session.selectMethod(method.modelData.id)
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        CommonIcon {
                            glyph: "payment"
                            anchors.verticalCenter: parent.verticalCenter
                            color: Theme.colorScheme.onSurfaceVariant
                        }
                        Text {
                            text: method.modelData.name
                            font.bold: true
                            color: Theme.colorScheme.onSurface
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: session.selectMethod(method.modelData.id)
                    }
                }
            }
            // qmllint enable unqualified
        }

        Text {
            objectName: "paymentError"
            visible: text.length > 0 && (session.step === "confirm" || session.step === "selectMethod")
            width: parent.width
            wrapMode: Text.Wrap
            text: session.error
            color: Theme.colorScheme.error
        }

        // The confirm step's bottom bar.
        Flow {
            width: parent.width
            spacing: 12
            visible: session.step === "confirm"
            readonly property bool stacked: width < 430 || Theme.textScale > 1.3
            Text {
                objectName: "toPayValue"
                width: parent.stacked ? parent.width : parent.width - placeOrder.width - 12
                text: session.toPayValue
                font.pixelSize: 26 * Theme.textScale
                font.bold: true
                color: Theme.colorScheme.primary
            }
            AuthSubmitButton {
                id: placeOrder
                objectName: "placeOrderButton"
                width: parent.stacked ? parent.width : 200
                label: AppLocalizations.placeOrder
                loading: session.busy
                enabled: session.canPlaceOrder
                onClicked: session.placeOrder()
            }
        }
        AuthSubmitButton {
            objectName: "payButton"
            visible: session.step === "selectMethod"
            width: parent.width
            label: session.payLabel
            loading: session.busy
            enabled: session.selectedMethod >= 0 && !session.busy
            onClicked: session.pay()
        }

        // ---- paying in the browser ----
        Column {
            width: parent.width
            spacing: 16
            visible: session.step === "paying" && session.qrContent.length === 0
            BusyIndicator {
                anchors.horizontalCenter: parent.horizontalCenter
                running: parent.visible
            }
            Text {
                objectName: "checkingPayment"
                anchors.horizontalCenter: parent.horizontalCenter
                text: AppLocalizations.checkPaymentStatus
                color: Theme.colorScheme.onSurfaceVariant
            }
            Button {
                objectName: "cancelPaymentCheck"
                anchors.horizontalCenter: parent.horizontalCenter
                text: AppLocalizations.cancel
                onClicked: session.cancelPaymentCheck()
            }
        }

        // ---- paying by QR code ----
        Column {
            id: qrSection
            width: parent.width
            spacing: 12
            visible: session.step === "paying" && session.qrContent.length > 0
            readonly property int side: Math.max(0, Math.min(width - 72, (sheet.parent ? sheet.parent.height : 800) * 0.45, 220))
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: qrSection.side + 24
                height: width
                radius: 12
                color: "white"
                Image {
                    objectName: "paymentQrCode"
                    anchors.centerIn: parent
                    width: qrSection.side
                    height: qrSection.side
                    smooth: false
                    fillMode: Image.PreserveAspectFit
                    source: session.qrContent.length > 0 ? session.qrImage(qrSection.side * 2) : ""
                    Accessible.role: Accessible.Graphic
                    Accessible.name: AppLocalizations.qrcode
                }
            }
            Button {
                objectName: "copyQrContent"
                anchors.horizontalCenter: parent.horizontalCenter
                flat: true
                icon.name: "content_copy"
                text: AppLocalizations.copy
                onClicked: session.copyQrContent()
            }
            Text {
                visible: session.checking
                anchors.horizontalCenter: parent.horizontalCenter
                text: AppLocalizations.checkPaymentStatus
                color: Theme.colorScheme.onSurfaceVariant
            }
            AuthSubmitButton {
                objectName: "checkPaymentButton"
                width: parent.width
                label: AppLocalizations.checkPaymentStatus
                loading: session.checking
                onClicked: session.checkOnce()
            }
            Button {
                objectName: "cancelQrPayment"
                anchors.horizontalCenter: parent.horizontalCenter
                flat: true
                text: AppLocalizations.cancel
                onClicked: session.cancelPaymentCheck()
            }
        }

        // ---- outcome ----
        Column {
            width: parent.width
            spacing: 16
            visible: session.step === "success" || session.step === "failed"
            CommonIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                glyph: session.step === "success" ? "check_circle" : "error"
                size: 72
                color: session.step === "success" ? Theme.colorScheme.primary : Theme.colorScheme.error
            }
            Text {
                objectName: "paymentResult"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: session.resultMessage
                font.pixelSize: 18 * Theme.textScale
                color: Theme.colorScheme.onSurface
            }
            CommonFilledButton {
                objectName: "paymentDone"
                width: parent.width
                text: AppLocalizations.confirm
                onClicked: sheet.requestClose()
            }
        }
    }

    // The leave question.
    Dialog {
        objectName: "leavePaymentDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        visible: session.leaveDialogOpen
        title: AppLocalizations.leavePaymentTitle
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onRejected: session.answerLeave(false)
        Column {
            spacing: 16
            Text {
                width: 320
                wrapMode: Text.Wrap
                text: AppLocalizations.leavePaymentMessage
                color: Theme.colorScheme.onSurface
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                Button {
                    objectName: "leaveCancel"
                    flat: true
                    text: AppLocalizations.cancel
                    onClicked: session.answerLeave(false)
                }
                CommonFilledButton {
                    objectName: "leaveConfirm"
                    text: AppLocalizations.confirm
                    onClicked: session.answerLeave(true)
                }
            }
        }
    }
}
