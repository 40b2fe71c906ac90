import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The referral programme: figures, balances, commission moved to the
// account balance, and the invite codes with a new one.
CommonScaffold {
    id: page

    objectName: "invitePage"
    title: AppLocalizations.inviteManagement

    InviteModel {
        id: model
    }
    Timer {
        interval: 0
        running: true
        onTriggered: model.load()
    }
    actions: [
        CommonIconButton {
            objectName: "inviteRefresh"
            glyph: "refresh"
            enabled: !model.loading
            onClicked: model.load()
        }
    ]

    PanelRefreshChrome {
        blocking: model.loading && !model.loadedOnce
        refreshing: model.loading && model.loadedOnce
    }
    PullToRefresh {
        flickable: content
        active: !model.loading
        onRefresh: model.load()
    }
    Flickable {
        id: content
        anchors.fill: parent
        visible: model.loadedOnce
        contentHeight: body.height + 32
        clip: true
        Column {
            id: body
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 12
            Flow {
                width: parent.width
                spacing: 8
                // qmllint disable unqualified
                Repeater {
                    model: [
                        { name: "inviteCount", label: AppLocalizations.invitationCount, value: model.figures[0] },
                        { name: "inviteRate", label: AppLocalizations.commissionRate, value: model.figures[1] },
                        { name: "inviteTotal", label: AppLocalizations.totalCommission, value: model.figures[2] },
                        { name: "inviteConfirming", label: AppLocalizations.confirmingCommission, value: model.figures[3] },
                        { name: "accountBalance", label: AppLocalizations.accountBalance, value: model.figures[4] },
                        { name: "commissionBalance", label: AppLocalizations.commissionBalance, value: model.figures[5] }
                    ]
                    delegate: Rectangle {
                        id: tile
                        required property var modelData
                        width: (body.width - 16) / 3
                        height: 64
                        radius: 12
                        color: Theme.colorScheme.surfaceContainerLow
                        Column {
                            anchors.centerIn: parent
                            Text {
                                objectName: tile.modelData.name
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: tile.modelData.value || ""
                                font.bold: true
                                color: Theme.colorScheme.primary
                            }
                            Text {
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: tile.modelData.label
                                font.pixelSize: 12 * Theme.textScale
                                color: Theme.colorScheme.onSurfaceVariant
                            }
                        }
                    }
                }
                // qmllint enable unqualified
            }
            Flow {
                width: parent.width
                spacing: 8
                CommonFilledButton {
                    objectName: "transferButton"
                    enabled: !model.busy && !model.loading
                    text: AppLocalizations.commissionTransfer
                    onClicked: transferDialog.open()
                }
                CommonFilledButton {
                    objectName: "withdrawButton"
                    visible: model.withdrawOffered
                    enabled: !model.busy && !model.loading
                    text: AppLocalizations.commissionWithdraw
                    // With no method named by the panel there is nothing to ask.
                    onClicked: {
                        if (model.withdrawMethods.length === 0)
                            return;
                        withdrawDialog.method = model.withdrawMethods[0];
                        withdrawDialog.open();
                    }
                }
            }
            Item {
                width: parent.width
                height: 44
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: AppLocalizations.inviteCodeList
                    font.bold: true
                    color: Theme.colorScheme.onSurface
                }
                CommonFilledButton {
                    objectName: "createInviteCode"
                    anchors.right: parent.right
                    enabled: !model.busy
                    text: AppLocalizations.createInviteCode
                    onClicked: model.generate()
                }
            }
            Text {
                visible: model.codes.length === 0
                text: AppLocalizations.noInviteCode
                color: Theme.colorScheme.onSurfaceVariant
            }
            // qmllint disable unqualified
            Repeater {
                model: model.codes
                delegate: Rectangle {
                    id: row
                    required property var modelData
                    width: body.width
                    height: 48
                    radius: 12
                    color: Theme.colorScheme.surfaceContainerLow
                    Text {
                        objectName: "inviteCode"
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.modelData.code
                        font.bold: true
                        color: Theme.colorScheme.onSurface
                    }
                    Text {
                        anchors.centerIn: parent
                        text: row.modelData.created
                        color: Theme.colorScheme.onSurfaceVariant
                    }
                    CommonIconButton {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        glyph: "content_copy"
                        onClicked: model.copyCode(row.modelData.code)
                    }
                }
            }
            // qmllint enable unqualified
        }
    }

    // The transfer of commission to the account balance: what it is good
    // for, the commission there is, and the amount (the panel decides
    // whether it is too much).
    Popup {
        id: transferDialog
        parent: Overlay.overlay
        modal: true
        width: Math.min(parent ? parent.width - 48 : 420, 420)
        height: Math.min(transferColumn.implicitHeight + 48, parent ? parent.height - 48 : 600)
        x: ((parent ? parent.width : width) - width) / 2
        y: ((parent ? parent.height : height) - height) / 2
        padding: 24
        onOpened: transferAmount.text = ""
        background: Rectangle {
            radius: 24
            color: Theme.colorScheme.surfaceContainerHigh
        }
        Flickable {
            anchors.fill: parent
            contentHeight: transferColumn.implicitHeight
            clip: true
            Column {
                id: transferColumn
                objectName: "transferDialog"
                width: parent.width
                spacing: 12
                Text {
                    text: AppLocalizations.commissionTransfer
                    font.bold: true
                    font.pixelSize: 18 * Theme.textScale
                    color: Theme.colorScheme.onSurface
                }
                Rectangle {
                    width: parent.width
                    height: warningRow.implicitHeight + 20
                    radius: 12
                    color: Theme.withOpacity("#EF6C00", 0.12)
                    border.color: Theme.withOpacity("#EF6C00", 0.5)
                    Row {
                        id: warningRow
                        x: 12
                        y: 10
                        width: parent.width - 24
                        spacing: 8
                        CommonIcon {
                            glyph: "warning"
                            color: "#EF6C00"
                        }
                        Text {
                            objectName: "transferWarning"
                            width: parent.width - 32
                            wrapMode: Text.Wrap
                            text: AppLocalizations.transferDescription
                            color: "#EF6C00"
                        }
                    }
                }
                Text {
                    objectName: "transferAvailable"
                    text: AppLocalizations.accountBalance + ": " + (model.figures[5] || "")
                    color: Theme.colorScheme.onSurfaceVariant
                }
                AuthField {
                    id: transferAmount
                    objectName: "transferAmountField"
                    label: AppLocalizations.transferAmount
                    hint: AppLocalizations.transferAmount
                    prefix: model.currencySymbol
                    extraInputHints: Qt.ImhFormattedNumbersOnly
                }
                Row {
                    anchors.right: parent.right
                    spacing: 8
                    Button {
                        objectName: "transferCancel"
                        flat: true
                        text: AppLocalizations.cancel
                        onClicked: transferDialog.close()
                    }
                    CommonFilledButton {
                        objectName: "transferConfirm"
                        text: AppLocalizations.confirm
                        onClicked: {
                            transferDialog.close();
                            model.transfer(transferAmount.text);
                        }
                    }
                }
            }
        }
    }

    // The withdrawal: the method (the panel's first at first) and the
    // account the commission goes to, sent as typed.
    Popup {
        id: withdrawDialog
        property string method
        parent: Overlay.overlay
        modal: true
        width: Math.min(parent ? parent.width - 48 : 420, 420)
        x: ((parent ? parent.width : width) - width) / 2
        y: ((parent ? parent.height : height) - height) / 2
        padding: 24
        onOpened: {
            accountField.text = "";
            methodField.currentIndex = 0;
        }
        background: Rectangle {
            radius: 24
            color: Theme.colorScheme.surfaceContainerHigh
        }
        Column {
            objectName: "withdrawDialog"
            width: withdrawDialog.availableWidth
            spacing: 12
            Text {
                text: AppLocalizations.commissionWithdraw
                font.bold: true
                font.pixelSize: 18 * Theme.textScale
                color: Theme.colorScheme.onSurface
            }
            Text {
                text: AppLocalizations.withdrawMethod
                font.pixelSize: 12 * Theme.textScale
                color: Theme.colorScheme.onSurfaceVariant
            }
            ComboBox {
                id: methodField
                objectName: "withdrawMethodField"
                width: parent.width
                model: model.withdrawMethods
                onActivated: index => withdrawDialog.method = model.withdrawMethods[index]
            }
            AuthField {
                id: accountField
                objectName: "withdrawAccountField"
                label: AppLocalizations.withdrawAccount
                hint: AppLocalizations.withdrawAccount
                glyph: "account_balance_wallet"
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                Button {
                    flat: true
                    text: AppLocalizations.cancel
                    onClicked: withdrawDialog.close()
                }
                CommonFilledButton {
                    objectName: "withdrawConfirm"
                    text: AppLocalizations.confirm
                    onClicked: {
                        if (accountField.text.length === 0)
                            return;
                        withdrawDialog.close();
                        model.withdraw(accountField.text, withdrawDialog.method);
                    }
                }
            }
        }
    }
}
