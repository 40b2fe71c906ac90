pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import Qt.labs.qmlmodels
import Norvane.Theme
import Norvane.Widgets
import Norvane.Proxies

// The sectioned layout: every group's header, and under an open group its
// nodes in rows of cards. Items sit at their computed positions, so the
// pinned header, opening a group and locating a node follow from offsets.
Item {
    id: view

    // "none", "standard" or "icon", from the proxies style.
    property string iconStyle: pageState.iconStyle
    readonly property alias model: listModel
    readonly property alias flickable: flick
    readonly property real maxScrollExtent: Math.max(0, flick.contentHeight - flick.height)
    // A row's `columns` equal slots with gaps of 8.
    readonly property real cardWidth: (flick.width - 32 - 8 * (listModel.columns - 1)) / listModel.columns

    // Opens or closes a group, first bringing its header into view.
    function handleChange(name) {
        const target = listModel.revealTarget(name, flick.contentY, flick.height, maxScrollExtent);
        if (!isNaN(target)) {
            scrollAnimation.stop();
            flick.contentY = target;
        }
        listModel.toggle(name);
        afterFrame.restart();
    }
    function scrollToGroupSelected(name) {
        if (!flick.visible)
            return;
        const target = listModel.selectedTarget(name, maxScrollExtent);
        scrollAnimation.stop();
        scrollAnimation.from = flick.contentY;
        scrollAnimation.to = target;
        scrollAnimation.start();
    }
    function _adjustHeader() {
        listModel.updatePinned(flick.contentY);
    }
    function _updateViewport() {
        listModel.setViewport(flick.contentY - 16, flick.height);
    }

    ProxiesListModel {
        id: listModel
    }
    ProxiesPageState {
        id: pageState
    }
    // The pinned header is computed again once the changed list is laid out.
    Timer {
        id: afterFrame
        interval: 0
        onTriggered: view._adjustHeader()
    }

    ProxiesEmpty {
        anchors.fill: parent
        visible: listModel.groupCount === 0
    }

    Flickable {
        id: flick
        objectName: "proxiesList"
        anchors.fill: parent
        visible: listModel.groupCount > 0
        clip: true
        contentWidth: width
        contentHeight: listModel.contentHeight + 32
        boundsBehavior: Flickable.DragOverBounds
        ScrollBar.vertical: CommonScrollBar {
            trackVisibility: true
            thumbVisibility: true
        }
        onContentYChanged: {
            view._updateViewport();
            view._adjustHeader();
        }
        onHeightChanged: view._updateViewport()

        Repeater {
            model: listModel
            // Each header and card at its computed place.
            delegate: DelegateChooser {
                role: "kind"
                DelegateChoice {
                    roleValue: "header"
                    ProxyGroupHeader {
                        required property real itemY
                        required property real itemHeight
                        required groupIcon
                        required groupName
                        required groupType
                        required testUrl
                        required isExpand
                        objectName: "groupHeader"
                        x: 16
                        y: itemY + 16
                        width: flick.width - 32
                        height: itemHeight
                        iconStyle: view.iconStyle
                        enterAnimated: true
                        onChange: name => view.handleChange(name)
                        onScrollToSelected: name => view.scrollToGroupSelected(name)
                    }
                }
                DelegateChoice {
                    roleValue: "card"
                    ProxyCard {
                        required property real itemY
                        required property real itemHeight
                        required property int column
                        required groupName
                        required groupType
                        required testUrl
                        required proxy
                        objectName: "proxyCard"
                        x: 16 + column * (width + 8)
                        y: itemY + 16
                        width: view.cardWidth
                        height: itemHeight
                        cardType: listModel.cardType
                    }
                }
            }
        }

        NumberAnimation {
            id: scrollAnimation
            target: flick
            property: "contentY"
            duration: Kit.motionDuration(300)
            easing.type: Easing.InCubic
        }

        Component.onCompleted: {
            if (PageStorage.contains("proxies_list"))
                contentY = Math.min(PageStorage.read("proxies_list"), view.maxScrollExtent);
            view._updateViewport();
            afterFrame.restart();
        }
        Component.onDestruction: PageStorage.write("proxies_list", contentY)
    }

    // The header of the group under the top edge, pinned there.
    Rectangle {
        objectName: "pinnedHeader"
        visible: flick.visible && listModel.hasPinned && listModel.pinnedIndex >= 0
        width: view.width
        height: 16 + listModel.headerHeight + 8
        y: -listModel.pinnedOffset
        color: Theme.colorScheme.surface
        ProxyGroupHeader {
            x: 16
            y: 16
            width: parent.width - 32
            height: listModel.headerHeight
            groupName: listModel.pinnedName
            groupType: listModel.pinnedType
            testUrl: listModel.pinnedTestUrl
            groupIcon: listModel.pinnedIcon
            isExpand: listModel.pinnedExpand
            iconStyle: view.iconStyle
            enterAnimated: false
            onChange: name => view.handleChange(name)
            onScrollToSelected: name => view.scrollToGroupSelected(name)
        }
    }
}
