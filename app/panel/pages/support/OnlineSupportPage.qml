import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The support chat: the reseller's chat page in the embedded web view, kept
// loaded between openings; the fallback body (the browser and a retry) when
// the view cannot show it. The first load waits for the sheet's entrance.
CommonScaffold {
    id: page

    property string chatType
    property string link
    // Set by the opener once the sheet has slid in.
    function entered() {
        support.scheduleInitialLoad();
    }

    objectName: "onlineSupportPage"
    title: AppLocalizations.onlineSupport

    OnlineSupportState {
        id: support
        link: page.link
    }
    // The session's view, when there is one, fills the page's web area.
    function placeView() {
        const view = support.view;
        if (view && view.parent !== viewArea) {
            view.parent = viewArea;
            view.anchors.fill = viewArea;
        }
    }
    Connections {
        target: support
        function onChanged() {
            page.placeView();
        }
    }
    Component.onCompleted: {
        support.start();
        placeView();
    }
    // The view outlives the page: it goes back to its session, unparented.
    Component.onDestruction: {
        const view = support.view;
        if (view) {
            view.anchors.fill = undefined;
            view.parent = null;
        }
    }

    function mappedText(kind) {
        return kind === "network" ? AppLocalizations.onlineSupportNetworkError : AppLocalizations.onlineSupportLoadFailed;
    }

    actions: [
        CommonIconButton {
            objectName: "supportBack"
            visible: support.canGoBack
            glyph: "arrow_back"
            onClicked: support.goBack()
        },
        CommonIconButton {
            objectName: "supportReload"
            glyph: "refresh"
            enabled: !support.loading && !support.reloading
            ToolTip.visible: hovered
            ToolTip.text: AppLocalizations.retry
            onClicked: support.reload()
        },
        CommonIconButton {
            objectName: "supportOpenInBrowser"
            glyph: "open_in_new"
            ToolTip.visible: hovered
            ToolTip.text: AppLocalizations.openInBrowser
            onClicked: support.openExternal()
        },
        // A sheet as wide as the window leaves no scrim to tap, and the chat
        // takes the keyboard: the kit's close button then.
        CommonIconButton {
            objectName: "supportClose"
            visible: page.Window.width > 0 && page.width >= page.Window.width - 1
            glyph: "\ue5cd"
            onClicked: BaseNavigator.pop(page)
        }
    ]

    BusyIndicator {
        objectName: "supportSpinner"
        anchors.centerIn: parent
        visible: support.loading
        running: visible
    }
    Rectangle {
        id: viewArea

        objectName: "supportWebArea"
        anchors.fill: parent
        visible: !support.loading && support.webViewShown
        color: Theme.colorScheme.surface
        ProgressBar {
            objectName: "supportProgress"
            visible: support.pageLoading
            width: parent.width
            height: 2
            z: 2
            indeterminate: support.progressValue < 0
            value: support.progressValue < 0 ? 0 : support.progressValue
        }
        Rectangle {
            objectName: "supportErrorBanner"
            visible: support.bannerKind.length > 0
            z: 2
            x: 16
            y: 12
            width: parent.width - 32
            height: bannerRow.implicitHeight + 20
            radius: 12
            color: Theme.withOpacity(Theme.colorScheme.errorContainer, 0.92)
            Row {
                id: bannerRow
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 24
                spacing: 8
                CommonIcon {
                    glyph: "error"
                    color: Theme.colorScheme.onErrorContainer
                }
                Text {
                    objectName: "supportErrorText"
                    width: parent.width - 40
                    wrapMode: Text.WordWrap
                    text: page.mappedText(support.bannerKind)
                    color: Theme.colorScheme.onErrorContainer
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
    Column {
        objectName: "supportFallback"
        visible: !support.loading && !support.webViewShown
        anchors.centerIn: parent
        width: Math.min(420, parent.width - 32)
        spacing: 12
        CommonIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            glyph: "headset_mic"
            size: 48
            color: Theme.colorScheme.primary
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: AppLocalizations.onlineSupport
            font.bold: true
            font.pixelSize: 20
            color: Theme.colorScheme.onSurface
        }
        Text {
            objectName: "supportFallbackMessage"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: support.fallbackKind === "pluginUnavailable" ? AppLocalizations.onlineSupportPluginUnavailable
                : support.fallbackKind === "unavailable" ? AppLocalizations.onlineSupportUnavailable
                : page.mappedText(support.fallbackKind)
            color: Theme.colorScheme.onSurfaceVariant
        }
        // Side by side in the middle; one under the other when narrow.
        Flow {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, browserButton.width + retryButton.width + spacing)
            spacing: 12
            CommonFilledButton {
                id: browserButton
                objectName: "supportFallbackBrowser"
                text: AppLocalizations.openInBrowser
                onClicked: support.openExternal()
            }
            Button {
                id: retryButton
                objectName: "supportFallbackRetry"
                text: AppLocalizations.retry
                flat: true
                onClicked: support.reload()
                background: Rectangle {
                    implicitHeight: 44
                    radius: 12
                    color: "transparent"
                    border.color: Theme.colorScheme.outline
                }
                contentItem: Text {
                    text: AppLocalizations.retry
                    color: Theme.colorScheme.primary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    leftPadding: 18
                    rightPadding: 18
                }
            }
        }
    }
}
