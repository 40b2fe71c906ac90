pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets
import Norvane.Proxies

// The running configuration's providers: the proxy providers, then the rule
// providers, each with its age, count and usage; the bar's sync action
// refreshes all of them, a row's chips refresh or load that one.
AdaptiveSheetScaffold {
    id: view
    objectName: "providersView"

    title: AppLocalizations.providers

    readonly property ProvidersModel model: ProvidersModel {
        entriesText: AppLocalizations.entries
    }

    actions: [
        CommonIconButton {
            objectName: "providersSyncAllButton"
            glyph: "\ue627"
            onClicked: view.model.syncAll()
        }
    ]

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: sections.implicitHeight + 16
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: CommonScrollBar {}

        Column {
            id: sections
            width: flick.width
            Repeater {
                model: [
                    { title: AppLocalizations.proxyProviders, rows: view.model.proxyProviders },
                    { title: AppLocalizations.ruleProviders, rows: view.model.ruleProviders }
                ]
                ListSection {
                    id: section
                    required property var modelData
                    required property int index
                    objectName: "providersSection"
                    width: sections.width
                    isFirst: index === 0 || view.model.proxyProviders.length === 0
                    title: modelData.title
                    Repeater {
                        model: section.modelData.rows
                        ProviderItem {
                            required property var modelData
                            width: section.width
                            provider: modelData
                            onSyncRequested: view.model.sync(modelData.name)
                            onUploadRequested: view.model.upload(modelData.name)
                        }
                    }
                }
            }
        }
    }
}
