import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Dashboard

// The dashboard's start button: a large circle that starts and stops the
// proxy (breathing while it runs and is in view), the run time and rates or
// an invitation to start under it, and the outbound-mode (rule, global,
// direct) and TUN switches.
// An expired account hides it entirely.
Item {
    id: root

    property bool compact: false
    readonly property real _diameter: compact ? 120 : 145
    readonly property real _gap: compact ? 12 : 24
    readonly property real _controlHeight: compact ? 36 : 40
    readonly property var _scheme: Theme.colorScheme
    // 0 to 1 and back while breathing; 0 at rest.
    property real _breath: 0
    readonly property real _buttonScale: startState.running ? 0.99 + 0.02 * _breath : 1
    readonly property real _ringScale: 1 + 0.18 * _breath
    readonly property real _ringOpacity: 0.26 * (1 - _breath)

    objectName: "bigStartButton"
    visible: !DashboardModel.isExpired
    // The run requests reach the controller through the dashboard's debouncer.
    Component.onCompleted: DashboardModel.controller = AppController
    implicitWidth: 320
    implicitHeight: visible ? column.implicitHeight : 0

    StartButtonState {
        id: startState
        expired: DashboardModel.isExpired
        animationsAllowed: !Kit.reducedMotion
        routeVisible: {
            const navigator = BaseNavigator.navigatorOf(root);
            return !navigator || navigator.depth === 0;
        }
        onBreathingChanged: root._syncBreathing()
        Component.onCompleted: root._syncBreathing()
    }

    function _syncBreathing() {
        if (startState.breathing) {
            breathing.startedAt = Date.now();
            breathing.restart();
        } else {
            breathing.stop();
            _breath = 0;
        }
    }
    // One breath: 2 s from 0 to 1 and 2 s back, eased in and out.
    function _breathAt(ms) {
        const t = ms < 2000 ? ms / 2000 : (4000 - ms) / 2000;
        return t * t * (3 - 2 * t);
    }

    // The breath moves eight steps a second rather than at every frame the
    // display could show: a swell this slow needs no more, and each step
    // redraws the window (on software rendering a whole frame's work), so a
    // running, idle dashboard costs little.
    Timer {
        id: breathing
        property double startedAt: 0
        interval: 125
        repeat: true
        onTriggered: root._breath = root._breathAt((Date.now() - startedAt) % 4000)
    }

    Column {
        id: column
        width: parent.width
        spacing: root._gap

        MouseArea {
            id: tapArea
            objectName: "startTapArea"
            anchors.horizontalCenter: parent.horizontalCenter
            width: root.compact ? 155 : 180
            height: root._diameter
            cursorShape: Qt.PointingHandCursor
            onClicked: startState.handleSwitchStart()

            Rectangle {
                // The ring behind a running button.
                objectName: "startRing"
                visible: startState.running
                anchors.centerIn: parent
                width: root._diameter + 6
                height: width
                radius: width / 2
                color: "transparent"
                border.width: 6
                border.color: root._scheme.primary
                scale: root._ringScale
                opacity: root._ringOpacity
            }
            Rectangle {
                // The glow.
                anchors.centerIn: parent
                width: root._diameter + (startState.running ? 24 : 10)
                height: width
                radius: width / 2
                color: Theme.withOpacity(startState.running ? root._scheme.primary : root._scheme.shadow, startState.running ? 0.18 : 0.06)
                scale: root._buttonScale
            }
            Rectangle {
                id: button
                objectName: "startCircle"
                anchors.centerIn: parent
                width: root._diameter
                height: width
                radius: width / 2
                scale: root._buttonScale
                gradient: Gradient {
                    GradientStop {
                        position: 0
                        color: startState.running ? Qt.lighter(root._scheme.primary, 1.25) : root._scheme.surfaceContainerLowest
                    }
                    GradientStop {
                        position: 1
                        color: startState.running ? Qt.darker(root._scheme.primary, 1.2) : root._scheme.surfaceContainerHigh
                    }
                }
                CommonIcon {
                    objectName: "startIcon"
                    anchors.centerIn: parent
                    glyph: startState.running ? "bolt" : "power_settings_new"
                    size: root.compact ? 52 : 64
                    color: startState.running ? "white" : root._scheme.onSurfaceVariant
                }
            }
        }

        BigStartButtonStatus {
            objectName: "startStatus"
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width
            running: startState.running
        }

        Flickable {
            // The control row scrolls sideways on a narrow dashboard.
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, controls.width)
            height: root._controlHeight
            contentWidth: controls.width
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Row {
                id: controls
                spacing: 12
                CommonTabBar {
                    id: modeBar
                    objectName: "startModeBar"
                    width: 288
                    height: root._controlHeight
                    padding: root.compact ? 2 : 4
                    value: DashboardModel.mode
                    thumbColor: root._scheme.primary
                    backgroundColor: root._scheme.surfaceContainer
                    segments: [{
                            value: "rule",
                            label: AppLocalizations.rule
                        }, {
                            value: "global",
                            label: AppLocalizations.global
                        }, {
                            value: "direct",
                            label: AppLocalizations.localeName.length >= 0 ? AppLocalizations.messageByKey("direct") : ""
                        }]
                    selectedLabelColor: root._scheme.onPrimary
                    labelColor: root._scheme.onSurfaceVariant
                    onChanged: mode => {
                        if (mode !== undefined && mode !== null)
                            AppController.changeMode(mode);
                    }
                }
                AbstractButton {
                    id: tunBox
                    readonly property bool _on: DashboardModel.tunEnable
                    readonly property color _tint: _on ? root._scheme.primary : root._scheme.onSurfaceVariant
                    objectName: "startTunBox"
                    height: root._controlHeight
                    leftPadding: 14
                    rightPadding: 14
                    onClicked: DashboardModel.tunEnable = !_on
                    background: Rectangle {
                        radius: height / 2
                        color: root._scheme.surfaceContainer
                        border.width: 1
                        border.color: tunBox._on ? Theme.withOpacity(root._scheme.primary, 0.5) : root._scheme.outlineVariant
                    }
                    contentItem: Row {
                        spacing: 6
                        CommonIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            glyph: tunBox._on ? "vpn_key" : "vpn_key_off"
                            size: 18
                            color: tunBox._tint
                        }
                        Text {
                            objectName: "startTunLabel"
                            anchors.verticalCenter: parent.verticalCenter
                            text: DashboardModel.tunLabel
                            font.pixelSize: 14 * Theme.textScale
                            font.weight: Font.Bold
                            color: tunBox._tint
                        }
                    }
                }
            }
        }
    }
}
