import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Dashboard

// One entry of the end drawer: an icon badge, a title, a summary line and,
// on a switchable feature, its switch. Kinds: "toggle" (a status pill
// "Enabled"/"Disabled"), "info" (the summary text, never clickable) and
// "management" (a pill with the summary). It highlights under the pointer
// and with keyboard focus; it changes nothing itself.
Item {
    id: card

    property string kind: "toggle"
    property string icon
    property string title
    property string summary
    property Component action: null
    property var tapHandler: null
    property bool active: false
    property bool loading: false

    readonly property bool clickable: tapHandler !== null && (kind === "toggle" || kind === "management")
    readonly property bool focusTracked: tapHandler !== null || action !== null
    property bool hovered: false
    property bool focused: false
    readonly property bool highlighted: hovered || focused

    readonly property var _scheme: Theme.colorScheme
    readonly property color _baseFill: _scheme.surfaceContainerLow
    readonly property color _activeFill: active ? Theme.blend(_scheme.primary, _baseFill, 0.06) : _baseFill
    readonly property color _fill: highlighted ? Theme.blend(_scheme.primary, _activeFill, 0.05) : _activeFill
    readonly property color _border: active || highlighted ? Theme.withOpacity(_scheme.primary, 0.42) : Theme.withOpacity(_scheme.outlineVariant, 0.34)

    objectName: "featureCard"
    implicitWidth: 180
    implicitHeight: 156
    // Keyboard focus inside the card (its tap target or its switch).
    onActiveFocusChanged: if (focusTracked)
        focused = activeFocus
    Connections {
        target: card.Window.window
        enabled: card.focusTracked
        function onActiveFocusItemChanged() {
            const item = card.Window.activeFocusItem;
            let inside = false;
            for (let i = item; i; i = i.parent) {
                if (i === card) {
                    inside = true;
                    break;
                }
            }
            card.focused = inside;
        }
    }

    Rectangle {
        id: box
        objectName: "featureBox"
        anchors.fill: parent
        radius: 14
        clip: true
        color: card._fill
        border.width: 1
        border.color: card._border
        Behavior on color {
            ColorAnimation { duration: Kit.motionDuration(200) }
        }
        Behavior on border.color {
            ColorAnimation { duration: Kit.motionDuration(200) }
        }

        MouseArea {
            id: tapArea
            objectName: "featureTap"
            anchors.fill: parent
            enabled: card.clickable
            hoverEnabled: card.clickable
            cursorShape: card.clickable ? Qt.PointingHandCursor : Qt.ArrowCursor
            onContainsMouseChanged: if (card.clickable)
                card.hovered = containsMouse
            onClicked: card.tapHandler.call(card)
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                spacing: 9
                Rectangle {
                    objectName: "featureBadge"
                    Layout.alignment: Qt.AlignTop
                    implicitWidth: 36
                    implicitHeight: 36
                    radius: 10
                    color: card.active ? card._scheme.primaryContainer : card.kind === "management" ? Theme.withOpacity(card._scheme.primaryContainer, 0.55) : card._scheme.surfaceContainerHighest
                    CommonIcon {
                        anchors.centerIn: parent
                        glyph: card.icon
                        size: 20
                        color: card.active || card.kind === "management" ? card._scheme.primary : card._scheme.onSurfaceVariant
                    }
                }
                Text {
                    id: titleText
                    objectName: "featureTitle"
                    Layout.fillWidth: true
                    text: card.title
                    font.pixelSize: 14 * Theme.textScale
                    font.weight: 600
                    lineHeight: 1.2
                    wrapMode: Text.WordWrap
                    maximumLineCount: card.kind === "toggle" ? 1 : 2
                    elide: Text.ElideRight
                    color: card._scheme.onSurface
                    HoverHandler {
                        id: titleHover
                        enabled: card.kind === "toggle"
                    }
                    ToolTip.visible: card.kind === "toggle" && titleHover.hovered
                    ToolTip.delay: 500
                    ToolTip.text: card.title
                }
                CommonIcon {
                    objectName: "featureChevron"
                    visible: card.clickable
                    glyph: "chevron_right"
                    size: 22
                    color: card._scheme.onSurfaceVariant
                }
            }
            Item {
                Layout.fillHeight: true
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: DashboardModel.featureRowHeight(Theme.textScale)
                spacing: 8
                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Rectangle {
                        objectName: "featurePlaceholder"
                        visible: card.loading
                        anchors.verticalCenter: parent.verticalCenter
                        width: 72
                        height: 10
                        radius: 5
                        color: Theme.withOpacity(card._scheme.onSurfaceVariant, 0.14)
                        Accessible.ignored: true
                    }
                    Item {
                        visible: card.loading
                        Accessible.role: Accessible.StaticText
                        Accessible.name: AppLocalizations.loading
                    }
                    Text {
                        objectName: "featureSummary"
                        visible: !card.loading && card.kind === "info"
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width
                        text: card.summary
                        font.pixelSize: 12 * Theme.textScale
                        font.weight: 600
                        elide: Text.ElideRight
                        color: card._scheme.onSurfaceVariant
                    }
                    Rectangle {
                        id: pill
                        readonly property bool emphasized: card.kind === "toggle" && card.active
                        objectName: "featurePill"
                        visible: !card.loading && card.kind !== "info"
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(parent.width, pillText.implicitWidth + 18)
                        height: pillText.implicitHeight + 10
                        radius: height / 2
                        color: emphasized ? Theme.withOpacity(card._scheme.primaryContainer, 0.72) : card._scheme.surfaceContainerHighest
                        Text {
                            id: pillText
                            objectName: "featurePillText"
                            anchors.centerIn: parent
                            width: parent.width - 18
                            horizontalAlignment: Text.AlignHCenter
                            text: card.kind === "toggle" ? (card.active ? AppLocalizations.enabledStatus : AppLocalizations.disabledStatus) : card.summary
                            font.pixelSize: 11 * Theme.textScale
                            font.weight: 600
                            elide: Text.ElideRight
                            color: pill.emphasized ? card._scheme.onPrimaryContainer : card._scheme.onSurfaceVariant
                        }
                    }
                }
                Item {
                    objectName: "featureAction"
                    visible: card.kind === "toggle" && card.action !== null
                    implicitWidth: Math.max(48, actionLoader.implicitWidth)
                    implicitHeight: Math.max(48, actionLoader.implicitHeight)
                    Loader {
                        id: actionLoader
                        anchors.centerIn: parent
                        sourceComponent: card.action
                    }
                    // On a card that is not clickable the switch's box lights the card.
                    HoverHandler {
                        enabled: !card.clickable
                        onHoveredChanged: card.hovered = hovered
                    }
                }
            }
        }
    }
}
