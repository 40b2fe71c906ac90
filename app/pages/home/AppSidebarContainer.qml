pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Home

// Outside the mobile view: the side rail (entries, settings button, busy
// bar) beside the page area, which takes the rest of the width and is
// clipped to it. The rail's width is stored one frame after each layout of
// the page area. In the mobile view the page area fills everything.
Item {
    id: container

    default property alias content: area.data
    readonly property bool _mobile: HomeState.isMobile
    property real _pendingWidth: 0
    property bool _pending: false
    signal selected(string label)
    signal openSettings

    // Stores the rail's width after the current frame.
    function updateSideBarWidth(pageAreaWidth) {
        _pendingWidth = pageAreaWidth;
        _pending = true;
        if (Window.window)
            Window.window.update();
    }

    Connections {
        target: container.Window.window
        enabled: container._pending
        function onFrameSwapped() {
            container._pending = false;
            HomeState.updateSideBarWidth(container.Window.width, container._pendingWidth);
        }
    }

    Rectangle {
        id: rail
        objectName: "sideRail"
        visible: !container._mobile
        width: visible ? Math.max(88, entries.implicitWidth + 16) : 0
        height: parent.height
        color: Theme.colorScheme.surfaceContainer

        Column {
            id: entries
            anchors.centerIn: parent
            anchors.verticalCenterOffset: -settingsButton.height / 2
            spacing: 12
            Repeater {
                // An entry stays the same object while its page stays listed
                // (a press on it outlives pages coming and going beside it).
                model: KeyedListModel {
                    records: HomeState.items
                }
                AbstractButton {
                    id: entry
                    required property string label
                    required property string glyph
                    required property int index
                    readonly property bool _selected: index === HomeState.currentIndex
                    readonly property color _iconColor: _selected ? Theme.colorScheme.onSecondaryContainer : Theme.colorScheme.onSurfaceVariant
                    // Reads the locale so that the label follows every language change.
                    readonly property string _label: AppLocalizations.localeName ? AppLocalizations.messageByKey(label) : ""
                    objectName: "railEntry_" + label
                    x: (entries.width - width) / 2
                    padding: 0
                    implicitWidth: Math.max(56, implicitContentWidth)
                    onClicked: container.selected(label)
                    background: null
                    contentItem: Column {
                        spacing: 4
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 56
                            height: 32
                            radius: 16
                            // The app's containers are only faintly tinted: the
                            // indicator takes a wash of the primary colour to show.
                            color: entry._selected ? Theme.withOpacity(Theme.colorScheme.primary, 0.16) : entry.hovered ? Theme.opacity10(Theme.colorScheme.onSurface) : "transparent"
                            CommonIcon {
                                anchors.centerIn: parent
                                glyph: entry.glyph
                                size: 24
                                color: entry._iconColor
                            }
                        }
                        Text {
                            objectName: "railLabel"
                            visible: HomeState.showLabel
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: entry._label
                            font.pixelSize: 12 * Theme.textScale
                            font.weight: entry._selected ? Font.Bold : Font.Medium
                            color: entry._selected ? Theme.colorScheme.onSurface : Theme.colorScheme.onSurfaceVariant
                        }
                    }
                }
            }
        }

        CommonIconButton {
            id: settingsButton
            objectName: "settingsButton"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 16
            glyph: "settings"
            onClicked: container.openSettings()
        }

        // The rule along the right edge.
        Rectangle {
            anchors.right: parent.right
            width: 1
            height: parent.height
            color: Theme.colorScheme.outlineVariant
        }

        // The busy bar: an indeterminate bar running down the top of the right edge.
        Item {
            id: busyBar
            objectName: "busyBar"
            visible: HomeState.loading && !container._mobile
            anchors.right: parent.right
            width: 3
            height: Math.min(parent.height, 120)
            clip: true
            Rectangle {
                width: parent.width
                height: parent.height / 3
                color: Theme.colorScheme.primary
                NumberAnimation on y {
                    running: busyBar.visible
                    loops: Animation.Infinite
                    from: -busyBar.height / 3
                    to: busyBar.height
                    duration: 1200
                }
            }
        }
    }

    Item {
        id: area
        x: rail.width
        width: parent.width - rail.width
        height: parent.height
        clip: !container._mobile
        // Measured only beside the rail: the mobile view keeps the last value.
        onWidthChanged: if (!container._mobile)
            container.updateSideBarWidth(width)
        Component.onCompleted: if (!container._mobile)
            container.updateSideBarWidth(width)
    }
}
