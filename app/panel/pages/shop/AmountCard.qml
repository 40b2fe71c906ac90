import QtQuick
import Norvane.Theme
import Norvane.L10n

// The amounts of an order: price, what the coupon and the balance take off,
// and the total to pay.
Rectangle {
    id: card

    // PaymentSession.amounts.
    property var amounts: ({})

    implicitHeight: rows.height + 24
    height: implicitHeight
    radius: 12
    color: Theme.colorScheme.surfaceContainerLow

    component AmountRow: Item {
        property string label
        property string value
        property bool strong: false
        property bool offset: false
        width: rows.width // qmllint disable unqualified
        height: 24
        visible: value.length > 0
        Text {
            text: parent.label
            font.bold: parent.strong
            color: Theme.colorScheme.onSurfaceVariant
        }
        Text {
            objectName: parent.objectName + "Value"
            anchors.right: parent.right
            text: parent.value
            font.bold: parent.strong
            color: parent.strong || parent.offset ? Theme.colorScheme.primary : Theme.colorScheme.onSurface
        }
    }

    Column {
        id: rows
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 4
        AmountRow {
            objectName: "amountPrice"
            label: AppLocalizations.productPrice
            value: card.amounts.productPrice || ""
        }
        AmountRow {
            objectName: "amountDiscount"
            label: AppLocalizations.orderDiscount
            value: card.amounts.discount || ""
            offset: true
        }
        AmountRow {
            objectName: "amountBalance"
            label: AppLocalizations.balancePayment
            value: card.amounts.balanceUsed || ""
            offset: true
        }
        Rectangle {
            width: parent.width
            height: 1
            color: Theme.colorScheme.outlineVariant
        }
        AmountRow {
            objectName: "amountTotal"
            label: AppLocalizations.orderTotal
            value: card.amounts.total || ""
            strong: true
        }
    }
}
