import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages
import Norvane.Tools

// The account page of the shell: the account card, the password change, the
// network diagnostics and the sign-out. Its panel requests run through its own request frame: a
// blocking first load, background refreshes, failures as notices.
CommonScaffold {
    id: page

    objectName: "accountView"
    title: AppLocalizations.account

    PanelRefreshFrame {
        id: frame
    }
    // The first load once the page is on screen: blocking; then the
    // panel's notice for a pop-up, if any.
    Timer {
        interval: 0
        running: true
        onTriggered: {
            frame.loadAccount(true, false);
            if (PanelAuth.loggedIn && PanelAuth.noticesOffered)
                Shop.checkPopupNotice();
        }
    }
    NoticePopupDialog {
        // Closed by its button or a tap outside: a page built anew shows it
        // again while the notice is still up.
        visible: Shop.popupShown
        noticeTitle: Shop.popupTitle
        blocks: Shop.popupBlocks
        onConfirmed: Shop.dismissPopup()
    }
    // A sub-page that needs the session: "Not logged in" instead while
    // nobody is signed in.
    function openSignedIn(component, width) {
        if (!PanelAuth.loggedIn) {
            PanelAuth.notify(AppLocalizations.notLoggedIn);
            return;
        }
        Sheets.showExtend(page, component, { maxWidth: width });
    }

    actions: [
        ApiRouteStatusAction {
            iconSize: 22
        },
        CommonIconButton {
            objectName: "accountRefresh"
            glyph: "refresh"
            enabled: !frame.inFlight
            onClicked: frame.loadAccount(false, true)
        }
    ]

    BusyIndicator {
        objectName: "accountBlockingLoad"
        anchors.centerIn: parent
        visible: frame.blocking
        running: visible
    }
    ProgressBar {
        objectName: "accountRefreshing"
        visible: frame.refreshing
        indeterminate: true
        width: parent.width
        height: 2
        z: 2
    }
    PullToRefresh {
        flickable: accountContent
        active: !frame.inFlight
        onRefresh: frame.loadAccount(false, true)
    }
    Flickable {
        id: accountContent
        anchors.fill: parent
        visible: !frame.blocking
        contentHeight: content.height + 32
        clip: true
        Column {
            id: content
            x: Math.max(16, (parent.width - 1100) / 2)
            y: 16
            width: Math.min(1100, parent.width - 32)
            spacing: 12

            AccountInfoCard {}
            Rectangle {
                visible: !PanelAuth.loggedIn
                width: parent.width
                height: 56
                radius: 14
                color: Theme.colorScheme.surfaceContainerLow
                border.color: Theme.colorScheme.outlineVariant
                Row {
                    x: 16
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    CommonIcon {
                        glyph: "error"
                        color: "red"
                    }
                    Text {
                        objectName: "notLoggedIn"
                        text: AppLocalizations.notLoggedIn
                        color: Theme.colorScheme.onSurface
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
            AccountMenuSection {
                glyph: "support_agent"
                title: AppLocalizations.helpSupport
                AccountMenuItem {
                    objectName: "openOrders"
                    glyph: "receipt_long"
                    title: AppLocalizations.orderHistory
                    onClicked: page.openSignedIn(ordersPage, 600)
                }
                AccountMenuItem {
                    objectName: "openTrafficDetails"
                    visible: PanelAuth.trafficDetailsOffered
                    glyph: "data_usage"
                    title: AppLocalizations.trafficDetails
                    onClicked: page.openSignedIn(trafficPage, 600)
                }
                AccountMenuItem {
                    objectName: "openTickets"
                    visible: PanelAuth.ticketsOffered
                    glyph: "confirmation_number"
                    title: AppLocalizations.myTickets
                    onClicked: page.openSignedIn(ticketsPage, 600)
                }
                AccountMenuItem {
                    objectName: "openOnlineSupport"
                    visible: PanelAuth.onlineSupportOffered
                    glyph: "headset_mic"
                    title: AppLocalizations.onlineSupport
                    onClicked: supportOpener.openOffered(page)
                }
                AccountMenuItem {
                    objectName: "openWebsite"
                    glyph: "language"
                    title: AppLocalizations.officialWebsite
                    onClicked: PanelAuth.openConfigLink(PanelAuth.websiteLink)
                }
                AccountMenuItem {
                    objectName: "openGroup"
                    visible: PanelAuth.groupLink.length > 0
                    glyph: "groups"
                    title: AppLocalizations.joinGroup
                    onClicked: PanelAuth.openConfigLink(PanelAuth.groupLink)
                }
                AccountMenuItem {
                    objectName: "openInvitations"
                    glyph: "group_add"
                    title: AppLocalizations.inviteManagement
                    onClicked: page.openSignedIn(invitePage, 800)
                }
                AccountMenuItem {
                    objectName: "openGiftCard"
                    visible: PanelAuth.giftCardOffered
                    glyph: "card_giftcard"
                    title: AppLocalizations.giftCardExchange
                    onClicked: Sheets.showSheet(giftCardSheet, page, { maxWidth: 420 })
                }
            }
            AccountMenuSection {
                visible: PanelAuth.loggedIn
                glyph: "manage_accounts"
                title: AppLocalizations.accountManagement
                AccountMenuItem {
                    objectName: "openChangePassword"
                    glyph: "password"
                    title: AppLocalizations.changePassword
                    onClicked: page.openSignedIn(changePasswordPage, 600)
                }
            }
            AccountMenuSection {
                glyph: "settings"
                title: AppLocalizations.softwareSettings
                // Open whether signed in or not: a user who cannot reach the
                // panel needs it most.
                AccountMenuItem {
                    objectName: "openNetworkDiagnostics"
                    glyph: "network_check"
                    title: AppLocalizations.networkDiagnostics
                    onClicked: Sheets.showExtend(page, diagnosticsPage, { maxWidth: 600 })
                }
                AccountMenuItem {
                    objectName: "openToolsSettings"
                    glyph: "tune"
                    title: AppLocalizations.toolsSettings
                    onClicked: toolsOpener.open(page)
                }
            }
            Item {
                width: 1
                height: 24
            }
            Button {
                objectName: "logoutButton"
                visible: PanelAuth.loggedIn
                width: parent.width
                height: 56
                text: AppLocalizations.logout
                background: Rectangle {
                    radius: 14
                    color: "#B71C1C"
                }
                contentItem: Item {
                    implicitWidth: logoutRow.implicitWidth
                    implicitHeight: logoutRow.implicitHeight
                    Row {
                        id: logoutRow
                        anchors.centerIn: parent
                        spacing: 8
                        CommonIcon {
                            objectName: "logoutIcon"
                            anchors.verticalCenter: parent.verticalCenter
                            glyph: "logout"
                            size: 20
                            color: "white"
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: AppLocalizations.logout
                            color: "white"
                            font.bold: true
                        }
                    }
                }
                onClicked: PanelAuth.logout()
            }
        }
    }
    Component {
        id: changePasswordPage
        ChangePasswordPage {}
    }
    ToolsSettingsOpener {
        id: toolsOpener
    }
    OnlineSupportOpener {
        id: supportOpener
    }
    Component {
        id: diagnosticsPage
        NetworkDiagnosticsPage {}
    }
    Component {
        id: ordersPage
        OrdersPage {}
    }
    Component {
        id: invitePage
        InvitePage {}
    }
    Component {
        id: trafficPage
        TrafficDetailsPage {}
    }
    Component {
        id: ticketsPage
        TicketsPage {}
    }
    Component {
        id: giftCardSheet
        GiftCardSheet {}
    }
}
