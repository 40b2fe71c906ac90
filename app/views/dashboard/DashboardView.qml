import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.State
import Norvane.Controller
import Norvane.Dashboard

// The dashboard page: the core-status pill in the app bar (a tap restarts
// the core after asking), the notice-centre, online-support and menu
// actions, and one centred column of the account card, the node tile and
// the start button, laid out by the height the body gets.
CommonScaffold {
    id: page

    readonly property real _windowWidth: Window.width > 0 ? Window.width : width

    function openNoticeCenter() {
        const source = DashboardModel.viewSource("NoticePage");
        if (source.length > 0)
            Sheets.showModalSideSheet(Qt.createComponent(source), 500, page, false, undefined);
    }

    // The support chat's opener comes with the panel screens; it tells the
    // model whether the configuration offers the chat.
    Loader {
        id: supportOpener
        source: DashboardModel.viewSource("OnlineSupportOpener")
    }
    Binding {
        target: DashboardModel
        property: "hasOnlineSupport"
        when: supportOpener.item !== null
        // qmllint disable
        value: supportOpener.item ? supportOpener.item.offered : false
        // qmllint enable
    }

    function openMenu() {
        Sheets.showModalSideSheet(endDrawer, DashboardModel.drawerWidth(_windowWidth), page, false, undefined);
    }

    objectName: "dashboardView"
    titleSpacing: 0
    Component.onCompleted: DashboardModel.controller = AppController

    titleComponent: Component {
        CoreStatusPill {}
    }

    actions: [
        CommonIconButton {
            objectName: "noticeCenterAction"
            width: 44
            height: 44
            glyph: "notifications"
            ToolTip.visible: hovered
            ToolTip.text: AppLocalizations.noticeCenter
            onClicked: page.openNoticeCenter()
        },
        CommonIconButton {
            objectName: "onlineSupportAction"
            visible: DashboardModel.hasOnlineSupport
            width: 44
            height: 44
            glyph: "headset_mic"
            ToolTip.visible: hovered
            ToolTip.text: AppLocalizations.onlineSupport
            onClicked: {
                if (supportOpener.item)
                    supportOpener.item.openOffered(page); // qmllint disable
            }
        },
        CommonIconButton {
            objectName: "menuAction"
            width: 44
            height: 44
            glyph: "menu"
            ToolTip.visible: hovered
            ToolTip.text: AppLocalizations.menu
            onClicked: page.openMenu()
        }
    ]

    Component {
        id: endDrawer
        DashboardEndDrawer {}
    }

    Flickable {
        id: body
        readonly property var layout: DashboardModel.bodyLayout(height)
        objectName: "dashboardBody"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 4 + layout.bottomSpace
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            objectName: "dashboardColumn"
            x: (body.width - width) / 2
            y: 4
            width: Math.min(1100, body.width - 32)
            spacing: 0

            Loader {
                // The panel's notice banner; it takes no room when it has nothing to show.
                Layout.fillWidth: true
                source: DashboardModel.viewSource("NoticeMarqueeBanner")
            }
            OfflineModeBanner {
                visible: DashboardModel.offlineMode
                Layout.fillWidth: true
                Layout.bottomMargin: body.layout.gap
            }
            Loader {
                // The account card.
                objectName: "accountCard"
                Layout.fillWidth: true
                Layout.bottomMargin: item ? body.layout.gap : 0
                source: DashboardModel.viewSource("V2boardInfoCard")
                onLoaded: item.compact = Qt.binding(() => body.layout.compact)
            }
            NodeSelectTile {
                Layout.fillWidth: true
            }
            Item {
                objectName: "startButtonGap"
                Layout.preferredHeight: body.layout.startButtonGap
            }
            BigStartButton {
                Layout.fillWidth: true
                compact: body.layout.compact
            }
        }
    }
}
