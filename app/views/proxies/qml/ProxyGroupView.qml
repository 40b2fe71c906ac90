pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import Norvane.Widgets
import Norvane.Proxies

// One group's page of the tab layout: its nodes as a grid of cards, its
// scroll position kept per profile and group for the life of the process.
GridView {
    id: grid

    property string groupName
    property string groupType
    property string testUrl
    property var nodes: []
    property int columns: 2
    property string cardType: "expand"
    property string storageKey
    readonly property real cardHeight: ProxiesMetrics.itemHeight(cardType)
    readonly property real maxScrollExtent: Math.max(0, contentHeight + topMargin + bottomMargin - height)

    // Scrolls to the row holding the node in use (`offset` from the tab model).
    function scrollToSelected(offset) {
        if (maxScrollExtent <= 0)
            return;
        scrollAnimation.stop();
        scrollAnimation.from = contentY;
        scrollAnimation.to = Math.min(offset, maxScrollExtent) - topMargin;
        scrollAnimation.start();
    }

    objectName: "groupGrid"
    clip: true
    leftMargin: 16
    topMargin: 16
    // The cells carry the gap of 8 on their right and bottom.
    rightMargin: 8
    bottomMargin: 96 - 8
    cellWidth: (width - leftMargin - rightMargin) / columns
    cellHeight: cardHeight + 8
    reuseItems: false
    model: nodes
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: CommonScrollBar {}

    delegate: Item {
        id: cell
        required property var modelData
        width: grid.cellWidth
        height: grid.cellHeight
        ProxyCard {
            objectName: "proxyCard"
            width: cell.width - 8
            height: grid.cardHeight
            groupName: grid.groupName
            groupType: grid.groupType
            testUrl: grid.testUrl
            cardType: grid.cardType
            proxy: cell.modelData
        }
    }

    NumberAnimation {
        id: scrollAnimation
        target: grid
        property: "contentY"
        duration: Kit.motionDuration(300)
        easing.type: Easing.InCubic
    }

    Component.onCompleted: {
        if (PageStorage.contains(storageKey))
            contentY = PageStorage.read(storageKey) - topMargin;
    }
    Component.onDestruction: PageStorage.write(storageKey, contentY + topMargin)
}
