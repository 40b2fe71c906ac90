import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Tools

// Runs the network diagnosis for a test domain and shows each step's
// results as they arrive; the finished run's report goes to the clipboard.
AdaptiveSheetScaffold {
    id: page
    objectName: "networkDiagnosticsPage"

    readonly property NetworkDiagnosticsModel model: NetworkDiagnosticsModel {
        onFailed: text => AppController.showNotifier(AppLocalizations.networkDiagnosticsRequestFailed + ": " + text)
    }
    readonly property var progress: model.progress
    readonly property bool _started: progress !== undefined && progress !== null
    property bool _alive: true

    // The report's texts in the user's language.
    function reportLabels() {
        return {
            title: AppLocalizations.networkDiagnosticsReportTitle,
            time: AppLocalizations.networkDiagnosticsReportTime,
            domain: AppLocalizations.networkDiagnosticsReportDomain,
            vpnStatus: AppLocalizations.networkDiagnosticsVpnStatus,
            connected: AppLocalizations.networkDiagnosticsConnected,
            disconnected: AppLocalizations.networkDiagnosticsDisconnected,
            dnsResolution: AppLocalizations.networkDiagnosticsDnsResolution,
            directHttps: AppLocalizations.networkDiagnosticsReportDirectHttps,
            proxyHttps: AppLocalizations.networkDiagnosticsReportProxyHttps,
            proxyHttpsSkippedDisconnected: AppLocalizations.networkDiagnosticsProxyHttpsSkippedDisconnected,
            proxyHttpsSkippedNoPort: AppLocalizations.networkDiagnosticsProxyHttpsSkippedNoPort,
            noHttpsProbeTarget: AppLocalizations.networkDiagnosticsNoHttpsProbeTarget,
            noDnsResult: AppLocalizations.networkDiagnosticsNoDnsResult,
            requestFailed: AppLocalizations.networkDiagnosticsRequestFailed
        };
    }
    function skipReasonText(reason) {
        return reason === "vpnDisconnected" ? AppLocalizations.networkDiagnosticsProxyHttpsSkippedDisconnected
                                            : AppLocalizations.networkDiagnosticsProxyHttpsSkippedNoPort;
    }
    function runDiagnostics() {
        if (model.running)
            return;
        if (!model.start(domainField.text))
            AppController.showNotifier(AppLocalizations.networkDiagnosticsInputDomain);
    }
    function copyReport() {
        if (model.copyReport(reportLabels()) && _alive)
            AppController.showNotifier(AppLocalizations.copySuccess);
    }

    title: AppLocalizations.networkDiagnostics
    Component.onDestruction: _alive = false

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 12

            CommonCard {
                objectName: "diagnosticsControls"
                Layout.fillWidth: true
                implicitHeight: controls.implicitHeight + 32
                ColumnLayout {
                    id: controls
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 12
                    LandingField {
                        id: domainField
                        objectName: "diagnosticsDomainField"
                        Layout.fillWidth: true
                        enabled: !page.model.running
                        label: AppLocalizations.networkDiagnosticsDomain
                        glyph: "\ue80b"
                        text: page.model.defaultDomain
                        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                        onAccepted: page.runDiagnostics()
                    }
                    GridLayout {
                        id: buttons
                        objectName: "diagnosticsButtons"
                        Layout.fillWidth: true
                        readonly property bool sideBySide: width >= 460
                        columns: sideBySide ? 4 : 1
                        columnSpacing: 12
                        rowSpacing: 8
                        CommonFilledButton {
                            id: startButton
                            objectName: "diagnosticsStartButton"
                            Layout.fillWidth: true
                            Layout.columnSpan: buttons.sideBySide ? 3 : 1
                            Layout.preferredWidth: buttons.sideBySide ? 3 : 1
                            enabled: !page.model.running
                            text: AppLocalizations.networkDiagnosticsStart
                            onClicked: page.runDiagnostics()
                            contentItem: RowLayout {
                                spacing: 8
                                Item { Layout.fillWidth: true }
                                BusyIndicator {
                                    visible: page.model.running
                                    running: visible
                                    implicitWidth: 18
                                    implicitHeight: 18
                                }
                                LandingIcon {
                                    visible: !page.model.running
                                    glyph: "\ue037"
                                    size: 18
                                    color: startButton.enabled ? Theme.colorScheme.onPrimary : Theme.withOpacity(Theme.colorScheme.onSurface, 0.38)
                                }
                                Text {
                                    text: startButton.text
                                    color: startButton.enabled ? Theme.colorScheme.onPrimary : Theme.withOpacity(Theme.colorScheme.onSurface, 0.38)
                                    font.pixelSize: 14 * Theme.textScale
                                }
                                Item { Layout.fillWidth: true }
                            }
                        }
                        Button {
                            id: copyButton
                            objectName: "diagnosticsCopyButton"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            flat: true
                            enabled: page.model.hasResult && !page.model.running
                            text: AppLocalizations.networkDiagnosticsCopyReport
                            onClicked: page.copyReport()
                            contentItem: RowLayout {
                                spacing: 8
                                Item { Layout.fillWidth: true }
                                LandingIcon {
                                    glyph: "\ue14d"
                                    size: 18
                                    color: copyButton.enabled ? Theme.colorScheme.primary : Theme.withOpacity(Theme.colorScheme.onSurface, 0.38)
                                }
                                Text {
                                    text: copyButton.text
                                    color: copyButton.enabled ? Theme.colorScheme.primary : Theme.withOpacity(Theme.colorScheme.onSurface, 0.38)
                                    font.pixelSize: 14 * Theme.textScale
                                }
                                Item { Layout.fillWidth: true }
                            }
                            background: Rectangle {
                                implicitHeight: 44
                                radius: 12
                                color: "transparent"
                                border.width: 1
                                border.color: Theme.colorScheme.outline
                            }
                        }
                    }
                }
            }

            CommonCard {
                objectName: "diagnosticsHints"
                Layout.fillWidth: true
                visible: !page._started && !page.model.running
                implicitHeight: hints.implicitHeight + 32
                ColumnLayout {
                    id: hints
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 12
                    RowLayout {
                        spacing: 12
                        LandingIcon {
                            glyph: "\ue8b6"
                            color: Theme.colorScheme.primary
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                Layout.fillWidth: true
                                text: AppLocalizations.networkDiagnosticsInstructionsTitle
                                font.weight: Font.DemiBold
                                font.pixelSize: 16 * Theme.textScale
                                color: Theme.colorScheme.onSurface
                            }
                            Text {
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: AppLocalizations.networkDiagnosticsInstructionsSubtitle
                                color: Theme.colorScheme.onSurfaceVariant
                                font.pixelSize: 12 * Theme.textScale
                            }
                        }
                    }
                    DiagnosticsHintRow {
                        Layout.fillWidth: true
                        glyph: "\ue875"
                        title: AppLocalizations.networkDiagnosticsDnsTitle
                        description: AppLocalizations.networkDiagnosticsDnsDesc
                    }
                    DiagnosticsHintRow {
                        Layout.fillWidth: true
                        glyph: "\ue80b"
                        title: AppLocalizations.networkDiagnosticsDirectHttpsTitle
                        description: AppLocalizations.networkDiagnosticsDirectHttpsDesc
                    }
                    DiagnosticsHintRow {
                        Layout.fillWidth: true
                        glyph: "\ue869"
                        title: AppLocalizations.networkDiagnosticsTroubleshootingTitle
                        description: AppLocalizations.networkDiagnosticsTroubleshootingDesc
                    }
                }
            }

            ColumnLayout {
                objectName: "diagnosticsSections"
                Layout.fillWidth: true
                visible: page._started
                spacing: 8

                DiagnosticsSection {
                    title: AppLocalizations.networkDiagnosticsVpnStatus
                    DiagnosticsRow {
                        objectName: "diagnosticsVpnRow"
                        Layout.fillWidth: true
                        glyph: "\ue9e0"
                        iconColor: page._started && page.progress.vpnConnected ? "#2e7d32" : Theme.colorScheme.onSurfaceVariant
                        text: page._started && page.progress.vpnConnected ? AppLocalizations.networkDiagnosticsConnected
                                                                         : AppLocalizations.networkDiagnosticsDisconnected
                    }
                }

                DiagnosticsSection {
                    title: AppLocalizations.networkDiagnosticsDnsResolution
                    DiagnosticsPendingRow {
                        visible: page._started && !page.progress.dnsCompleted
                        text: AppLocalizations.checking
                    }
                    DiagnosticsRow {
                        objectName: "diagnosticsDnsError"
                        Layout.fillWidth: true
                        visible: page._started && page.progress.dnsCompleted && page.progress.dnsRecords.length === 0
                        glyph: "\ue000"
                        iconColor: Theme.colorScheme.error
                        text: AppLocalizations.networkDiagnosticsNoDnsResult
                        detail: page._started ? page.progress.dnsError : ""
                    }
                    Repeater {
                        model: page._started ? page.progress.dnsRecords : []
                        DiagnosticsRow {
                            required property var modelData
                            objectName: "diagnosticsDnsRecord"
                            Layout.fillWidth: true
                            glyph: modelData.suspicious ? "\ue002" : "\ue86c"
                            iconColor: modelData.suspicious ? Theme.colorScheme.error : "#2e7d32"
                            text: modelData.type
                            detail: modelData.address
                            trailing: modelData.elapsedMs + "ms"
                        }
                    }
                }

                DiagnosticsProbeSection {
                    objectName: "diagnosticsDirectSection"
                    title: AppLocalizations.networkDiagnosticsDirectHttpsNoProxy
                    probes: page._started ? page.progress.directHttps : []
                    completed: page._started && page.progress.directHttpsCompleted
                }

                DiagnosticsProbeSection {
                    objectName: "diagnosticsProxySection"
                    title: AppLocalizations.networkDiagnosticsProxyHttpsViaHarlix
                    skipText: page._started && page.progress.skipReason.length > 0 ? page.skipReasonText(page.progress.skipReason) : ""
                    probes: page._started ? page.progress.proxyHttps : []
                    completed: page._started && page.progress.proxyHttpsCompleted
                }
            }
        }
    }
}
