import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets
import Norvane.PanelPages

// One line over the dashboard: the headline of the panel's pop-up notice,
// else its newest. A tap shows that notice in the dialog. It takes no room
// while the notice switch is off, nobody is signed in, or there is nothing
// to show.
Item {
    id: banner

    readonly property bool shown: PanelAuth.noticesOffered && PanelAuth.loggedIn && Notices.loaded
        && Notices.bannerHeadline.length > 0

    objectName: "noticeBanner"
    implicitHeight: shown ? card.height + 8 : 0
    visible: shown

    Component.onCompleted: if (PanelAuth.noticesOffered && PanelAuth.loggedIn)
        Notices.loadForBanner()
    Connections {
        target: PanelAuth
        function onSessionChanged() {
            if (PanelAuth.noticesOffered && PanelAuth.loggedIn)
                Notices.loadForBanner();
        }
    }

    Rectangle {
        id: card
        width: parent.width
        height: 44
        radius: 12
        color: Theme.colorScheme.surfaceContainerLow
        border.color: Theme.colorScheme.outlineVariant
        ToolTip.visible: area.containsMouse
        ToolTip.text: Notices.bannerHeadline
        Row {
            x: 12
            width: parent.width - 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            CommonIcon {
                id: icon
                glyph: "campaign"
                size: 20
                color: Theme.colorScheme.primary
            }
            Text {
                objectName: "noticeBannerText"
                width: parent.width - icon.width - 8
                anchors.verticalCenter: parent.verticalCenter
                text: Notices.bannerHeadline
                font.weight: Font.Medium
                elide: Text.ElideRight
                maximumLineCount: 1
                wrapMode: Text.NoWrap
                color: Theme.colorScheme.onSurfaceVariant
            }
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                Notices.openBannerNotice();
                dialog.open();
            }
        }
    }
    NoticePopupDialog {
        id: dialog
        noticeTitle: Notices.openTitle
        blocks: Notices.openBlocks
    }
}
