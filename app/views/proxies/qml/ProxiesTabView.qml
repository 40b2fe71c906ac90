import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets
import Norvane.L10n
import Norvane.Proxies

// The tab layout: a strip of one tab per group and, under it, the page of the
// selected group. The selected tab and the profile's current group follow
// each other. Owners reach `delayTestCurrentGroup` and `scrollToGroupSelected`.
Item {
    id: tabView

    // A column count of the owner's; 0 takes the page's.
    property int columns: 0
    readonly property alias model: tabModel
    // Decided at the width with 16 at both ends, which the strip keeps
    // exactly when everything fits.
    readonly property bool overflow: tabRow.width > width - 32

    // Tests the nodes of the current group as shown; `done` is called when
    // the test has ended. A second call while a test runs does nothing.
    function delayTestCurrentGroup(done) {
        if (!runner.runGroup(tabModel.currentGroupName, done) && done)
            done(false);
    }
    function scrollToGroupSelected() {
        const page = pages.count > 0 ? pages.itemAt(0) as ProxyGroupView : null;
        if (!page || page.groupName !== tabModel.currentGroupName)
            return;
        page.scrollToSelected(tabModel.scrollToSelectedOffset(page.groupName));
    }
    // From a menu entry: the choice rebuilds the menu's entries, so it waits
    // until the entry's own tap handler has returned.
    function _chooseGroupLater(name) {
        chooseLater.group = name;
        chooseLater.restart();
    }
    function _chooseGroup(name) {
        const index = tabModel.indexOf(name);
        if (index >= 0)
            strip.currentIndex = index;
        tabModel.selectGroup(name);
    }

    Timer {
        id: chooseLater
        property string group
        interval: 0
        onTriggered: tabView._chooseGroup(group)
    }
    ProxiesTabModel {
        id: tabModel
        columnsInput: tabView.columns
        onNamesChanged: strip.currentIndex = tabModel.count > 0 ? tabModel.startIndex : -1
    }
    DelayTestRunner {
        id: runner
    }
    ProxiesPageState {
        id: pageState
    }

    ProxiesEmpty {
        anchors.fill: parent
        visible: tabModel.count === 0
    }

    Item {
        anchors.fill: parent
        visible: tabModel.count > 0

        // The tab strip: every group's tab in a row that scrolls sideways.
        // qmllint disable unqualified
        Flickable {
            id: strip
            // The selected tab; −1 while there are no groups.
            property int currentIndex: tabModel.count > 0 ? tabModel.startIndex : -1
            readonly property Item currentTab: currentIndex >= 0 && currentIndex < tabs.count ? tabs.itemAt(currentIndex)
                                                                                              : null

            // Scrolls the strip so that the selected tab is in view.
            function reveal() {
                const tab = currentTab;
                if (!tab)
                    return;
                const target = Math.max(0, Math.min(tab.x, Math.max(0, contentWidth - width),
                                                    Math.max(contentX, tab.x + tab.width - width)));
                revealAnimation.stop();
                revealAnimation.to = target;
                revealAnimation.start();
            }

            objectName: "tabStrip"
            x: 16
            width: parent.width - 16 - (tabView.overflow ? 32 : 16)
            height: 48
            contentWidth: tabRow.width
            contentHeight: height
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            onCurrentIndexChanged: {
                tabModel.setTabIndex(currentIndex);
                reveal();
            }

            NumberAnimation {
                id: revealAnimation
                target: strip
                property: "contentX"
                duration: Kit.motionDuration(300)
                easing.type: Easing.OutCubic
            }

            Row {
                id: tabRow
                height: strip.height
                Repeater {
                    id: tabs
                    model: tabModel
                    delegate: AbstractButton {
                        id: tab
                        required property int index
                        required property string name
                        objectName: "tab"
                        height: tabRow.height
                        leftPadding: 16
                        rightPadding: 16
                        background: null
                        contentItem: EmojiText {
                            source: tab.name
                            maxLines: 1
                            verticalAlignment: Text.AlignVCenter
                            font.pixelSize: 14 * Theme.textScale
                            font.weight: Font.Medium
                            color: tab.index === strip.currentIndex ? Theme.colorScheme.primary
                                                                    : Theme.colorScheme.onSurfaceVariant
                        }
                        onClicked: strip.currentIndex = tab.index
                    }
                }
            }
            // The selected tab's mark.
            Rectangle {
                visible: strip.currentTab !== null
                x: strip.currentTab ? strip.currentTab.x : 0
                width: strip.currentTab ? strip.currentTab.width : 0
                y: strip.height - height
                height: 3
                radius: 1.5
                color: Theme.colorScheme.primary
                Behavior on x {
                    NumberAnimation {
                        duration: Kit.motionDuration(300)
                    }
                }
            }
        }
        // qmllint enable unqualified

        // Over the strip's right end while it does not fit: the group menu.
        Rectangle {
            visible: tabView.overflow
            anchors.right: parent.right
            width: 48
            height: strip.height
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Theme.withOpacity(Theme.colorScheme.surface, 0.1) }
                GradientStop { position: 0.5; color: Theme.colorScheme.surface }
            }
            CommonIconButton {
                objectName: "groupMenuButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                glyph: pageState.isMobileView ? "\ue313" : "\ue5cc"
                // The choice is made once the menu has closed: it rebuilds
                // the page under the closing sheet.
                onClicked: Sheets.showSheet(groupMenu, tabView, {}, chosen => {
                    if (chosen)
                        tabView._chooseGroupLater(chosen);
                })
            }
        }

        // The current group's page, made anew for each group (and profile)
        // so that each keeps its own scroll position in the page storage.
        // qmllint disable unqualified
        Repeater {
            id: pages
            model: strip.currentIndex >= 0 && strip.currentIndex < tabModel.count
                   ? [tabModel.profileId + "_proxiesTabList_" + tabModel.names[strip.currentIndex]] : []
            ProxyGroupView {
                required property string modelData
                readonly property var group: tabModel.revision >= 0 ? tabModel.groupAt(strip.currentIndex) : ({})
                y: strip.height
                width: tabView.width
                height: Math.max(0, tabView.height - strip.height)
                groupName: group.name || ""
                groupType: group.groupType || "Selector"
                testUrl: group.testUrl || ""
                nodes: group.nodes || []
                columns: tabModel.columns
                cardType: tabModel.cardType
                storageKey: modelData
            }
        }
    }

    Component {
        id: groupMenu
        AdaptiveSheetScaffold {
            id: sheet
            title: AppLocalizations.proxyGroup
            Flickable {
                anchors.fill: parent
                contentHeight: menuColumn.height + 32
                clip: true
                Column {
                    id: menuColumn
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 8
                    Repeater {
                        model: tabModel.names
                        SettingTextCard {
                            required property string modelData
                            objectName: "groupMenuEntry"
                            width: menuColumn.width
                            text: modelData
                            isSelected: modelData === tabModel.currentGroupName
                            tapAction: () => BaseNavigator.pop(sheet, modelData)
                        }
                    }
                }
            }
        }
    }
    // qmllint enable unqualified
}
