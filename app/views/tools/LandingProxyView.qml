import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Tools

// The user's landing proxies: enable one at a time, add, edit and delete
// them. Every change is stored and then handed to the running engine.
AdaptiveSheetScaffold {
    id: view
    objectName: "landingProxyView"

    readonly property LandingProxyList list: LandingProxyList {
        onFailure: text => AppController.showNotifier(text)
    }
    property bool _alive: true

    function openEditor(item) {
        if (!_alive || list.busy)
            return;
        _editorItem = item;
        Sheets.showExtend(view, editorComponent, { maxWidth: 420 }, result => {
            if (view._alive && result && result.id)
                view.list.save(result);
        });
    }
    property var _editorItem: null

    // Runs `job` once the current frame is done.
    function later(job) {
        _laterJob = job;
        laterTimer.restart();
    }
    property var _laterJob: null
    Timer {
        id: laterTimer
        interval: 0
        onTriggered: {
            const job = view._laterJob;
            view._laterJob = null;
            if (job && view._alive)
                job();
        }
    }

    function askDelete(id) {
        if (!_alive || list.busy)
            return;
        Sheets.showMessage(view, AppLocalizations.deleteTip(AppLocalizations.landingProxy), answer => {
            if (answer === true && view._alive)
                view.list.remove(id);
        });
    }

    title: AppLocalizations.landingProxy
    actions: [
        CommonMinFilledButtonTheme {
            CommonFilledButton {
                objectName: "landingAddButton"
                text: AppLocalizations.add
                enabled: !view.list.busy
                onClicked: view.openEditor(null)
            }
        }
    ]

    Component.onCompleted: list.refresh(false)
    Component.onDestruction: _alive = false

    Item {
        anchors.fill: parent

        ProgressBar {
            objectName: "landingBusyBar"
            visible: view.list.busy
            indeterminate: true
            width: parent.width
            z: 1
        }

        BusyIndicator {
            objectName: "landingLoading"
            anchors.centerIn: parent
            visible: view.list.loading && !view.list.failed
            running: visible
        }

        ColumnLayout {
            objectName: "landingLoadError"
            anchors.centerIn: parent
            width: Math.min(parent.width - 32, 360)
            visible: !view.list.loading && view.list.failed
            spacing: 8
            LandingIcon {
                Layout.alignment: Qt.AlignHCenter
                glyph: "\ue2c1"
                side: 48
                size: 48
                color: Theme.colorScheme.error
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: AppLocalizations.configLoadFailed
                font.pixelSize: 16 * Theme.textScale
                color: Theme.colorScheme.onSurface
            }
            Text {
                objectName: "landingLoadErrorText"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: view.list.loadError
                color: Theme.colorScheme.onSurfaceVariant
            }
            Button {
                objectName: "landingRetryButton"
                Layout.alignment: Qt.AlignHCenter
                text: AppLocalizations.retry
                onClicked: view.list.refresh(true)
            }
        }

        ColumnLayout {
            objectName: "landingEmpty"
            anchors.centerIn: parent
            width: Math.min(parent.width - 32, 360)
            visible: !view.list.loading && !view.list.failed && view.list.items.length === 0
            spacing: 8
            LandingIcon {
                Layout.alignment: Qt.AlignHCenter
                glyph: "\uf184"
                side: 64
                size: 64
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: AppLocalizations.noLandingProxyConfig
                font.pixelSize: 16 * Theme.textScale
                color: Theme.colorScheme.onSurface
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: AppLocalizations.clickAddToCreate
                color: Theme.colorScheme.onSurfaceVariant
            }
        }

        ListView {
            id: listView
            objectName: "landingList"
            anchors.fill: parent
            anchors.margins: 16
            visible: !view.list.loading && !view.list.failed && view.list.items.length > 0
            spacing: 12
            clip: true
            model: view.list.items
            header: Column {
                width: ListView.view.width
                bottomPadding: 12
                CommonCard {
                    width: parent.width
                    implicitHeight: tips.implicitHeight + 24
                    RowLayout {
                        id: tips
                        x: 12
                        y: 12
                        width: parent.width - 24
                        spacing: 12
                        LandingIcon {
                            Layout.alignment: Qt.AlignTop
                            glyph: "\ue88e"
                            color: Theme.colorScheme.primary
                        }
                        Text {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: AppLocalizations.landingProxyFlowTip
                            color: Theme.colorScheme.onSurfaceVariant
                        }
                    }
                }
            }
            // The delegate reaches the view through its id (Qt 6.4 binds no component scope).
            // qmllint disable unqualified
            delegate: LandingProxyCard {
                id: card
                required property var modelData
                width: ListView.view.width
                item: modelData
                busy: view.list.busy
                onToggleRequested: view.list.toggle(card.modelData.id)
                // After the menu has closed.
                onEditRequested: view.later(() => view.openEditor(card.modelData))
                onDeleteRequested: view.later(() => view.askDelete(card.modelData.id))
            }
            // qmllint enable unqualified
        }
    }

    Component {
        id: editorComponent
        LandingProxyEditorView {
            item: view._editorItem // qmllint disable unqualified
        }
    }
}
