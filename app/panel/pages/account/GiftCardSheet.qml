import QtQuick
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The gift-card sheet: the code and the Redeem button; closes once the
// panel has taken the card, and stays open with the code otherwise.
Column {
    id: sheet

    objectName: "giftCardSheet"
    width: parent ? parent.width : 360
    padding: 20
    spacing: 16

    Connections {
        target: PanelAuth
        function onGiftCardRedeemed() {
            BaseNavigator.pop(sheet, true);
        }
    }

    Row {
        spacing: 8
        CommonIcon {
            glyph: "card_giftcard"
            color: Theme.colorScheme.primary
        }
        Text {
            text: AppLocalizations.giftCardExchange
            font.bold: true
            color: Theme.colorScheme.onSurface
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    AuthField {
        id: codeField
        objectName: "giftCardCodeField"
        width: sheet.width - sheet.padding * 2
        hint: AppLocalizations.giftCardExchangeCodeHint
        glyph: "confirmation_number"
        text: PanelAuth.giftCardCode
        onTextChanged: PanelAuth.giftCardCode = text
        onAccepted: redeemButton.clicked()
    }
    AuthSubmitButton {
        id: redeemButton
        objectName: "redeemButton"
        width: sheet.width - sheet.padding * 2
        label: AppLocalizations.redeem
        loading: PanelAuth.redeeming
        onClicked: PanelAuth.redeemGiftCard(codeField.text)
    }
}
