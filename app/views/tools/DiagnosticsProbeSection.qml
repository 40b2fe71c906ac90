import QtQuick
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n

// The rows of one HTTPS pass: a row per probed host, "Checking..." while
// the pass goes on, a note when there was nothing to probe or the pass
// was skipped (`skipText`).
DiagnosticsSection {
    id: section

    property var probes: []
    property bool completed: false
    property string skipText

    DiagnosticsRow {
        objectName: "diagnosticsSkipped"
        Layout.fillWidth: true
        visible: section.skipText.length > 0
        glyph: "\ue88e"
        text: section.skipText
    }
    Repeater {
        model: section.skipText.length > 0 ? [] : section.probes
        DiagnosticsRow {
            required property var modelData
            objectName: "diagnosticsProbe"
            Layout.fillWidth: true
            glyph: modelData.success ? "\ue86c" : "\ue000"
            iconColor: modelData.success ? "#2e7d32" : Theme.colorScheme.error
            text: modelData.target
            detail: modelData.success ? "HTTP " + (modelData.statusCode >= 0 ? modelData.statusCode : "-")
                                      : modelData.elapsedMs + "ms \u2014 " + (modelData.error.length > 0 ? modelData.error : AppLocalizations.networkDiagnosticsRequestFailed)
            trailing: modelData.success ? modelData.elapsedMs + "ms" : ""
        }
    }
    DiagnosticsRow {
        objectName: "diagnosticsNoTargets"
        Layout.fillWidth: true
        visible: section.skipText.length === 0 && section.completed && section.probes.length === 0
        glyph: "\ue88e"
        text: AppLocalizations.networkDiagnosticsNoHttpsProbeTarget
    }
    DiagnosticsPendingRow {
        visible: section.skipText.length === 0 && !section.completed
        text: AppLocalizations.checking
    }
}
