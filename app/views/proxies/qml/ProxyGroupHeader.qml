import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.Widgets
import Norvane.Proxies

// The header of one group in the sectioned list: icon, name, type and node
// in use; a tap opens or closes the group. While open it offers the locate
// button and the group's delay test.
CommonCard {
    id: header

    property string groupName
    property string groupType
    property string testUrl
    property string groupIcon
    property bool isExpand: false
    // "none", "standard" or "icon".
    property string iconStyle: "standard"

    signal change(string name)
    signal scrollToSelected(string name)

    function delayTest() {
        runner.runGroup(groupName);
    }

    filled: true
    radius: 18 * Theme.apFactor
    tapAction: () => header.change(header.groupName)

    ProxyGroupState {
        id: groupState
        groupName: header.groupName
        groupType: header.groupType
    }
    DelayTestRunner {
        id: runner
    }

    Item {
        anchors.fill: parent

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 12
            anchors.bottomMargin: 12
            spacing: 0

            Rectangle {
                objectName: "groupIconBox"
                visible: header.iconStyle === "standard"
                Layout.preferredWidth: row.height
                Layout.preferredHeight: row.height
                Layout.rightMargin: 16
                radius: 12
                color: Theme.colorScheme.secondaryContainer
                clip: true
                CommonTargetIcon {
                    anchors.centerIn: parent
                    src: header.groupIcon
                    size: Math.max(0, row.height - 12 * Theme.apFactor)
                }
            }
            CommonTargetIcon {
                objectName: "groupIcon"
                visible: header.iconStyle === "icon"
                Layout.rightMargin: 16
                src: header.groupIcon
                size: Math.max(0, row.height - 8)
            }
            Column {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 4
                EmojiText {
                    objectName: "groupName"
                    width: parent.width
                    height: ProxiesMetrics.titleMediumHeight
                    source: header.groupName
                    maxLines: 1
                    overflow: Text.ElideRight
                    font.pixelSize: 16 * Theme.textScale
                    font.weight: Font.Medium
                    color: Theme.colorScheme.onSurface
                }
                Text {
                    objectName: "groupSubtitle"
                    width: parent.width
                    text: groupState.subtitle
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 12 * Theme.textScale
                    font.weight: Font.Medium
                    color: Theme.withOpacity(Theme.colorScheme.onSurface, 0.8)
                }
            }
            CommonMinIconButtonTheme {
                visible: header.isExpand
                Layout.alignment: Qt.AlignVCenter
                CommonIconButton {
                    objectName: "locateButton"
                    glyph: "\ue39e"
                    iconSize: 19
                    leftPadding: 2
                    rightPadding: 2
                    topPadding: 2
                    bottomPadding: 2
                    onClicked: header.scrollToSelected(header.groupName)
                }
            }
            Item {
                visible: header.isExpand
                Layout.preferredWidth: 2
            }
            CommonMinIconButtonTheme {
                visible: header.isExpand
                Layout.alignment: Qt.AlignVCenter
                CommonIconButton {
                    objectName: "groupTestButton"
                    glyph: "\uebca"
                    iconSize: 20
                    leftPadding: 2
                    rightPadding: 2
                    topPadding: 2
                    bottomPadding: 2
                    onClicked: header.delayTest()
                }
            }
            Item {
                Layout.preferredWidth: 6
            }
            AbstractButton {
                id: expandButton
                objectName: "expandButton"
                Layout.alignment: Qt.AlignVCenter
                padding: 2
                background: Rectangle {
                    radius: 14
                    color: Theme.colorScheme.secondaryContainer
                }
                contentItem: CommonExpandIcon {
                    size: 24
                    expanded: header.isExpand
                    color: Theme.colorScheme.onSecondaryContainer
                }
                onClicked: header.change(header.groupName)
            }
        }
    }
}
