import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.State
import Norvane.Controller

// The app frame's transient notices: one card at a time in a column at the
// top right, with the busy card below it in the mobile view. The column is
// a popup of its own, stacked above every sheet, menu and dialog (they are
// popups too, in the window's overlay): a notice raised from a sheet is
// seen, and a tap on it reaches the notice, not the sheet's scrim. It takes
// no keyboard focus and covers only the cards, so it never closes or
// blocks what is below.
Item {
    id: area

    // Added to the top margin (a state value of the app).
    property real overlayTopOffset: 0
    property real systemTopInset: 0
    readonly property bool _noticeShown: AppController.notices.shown
    readonly property bool _loadingShown: AppStore.loading && AppStore.viewMode === "mobile"

    Popup {
        id: layer

        objectName: "noticeLayer"
        // Above every other popup (they keep the default 0).
        z: 1000
        modal: false
        dim: false
        focus: false
        closePolicy: Popup.NoAutoClose
        padding: 0
        background: Item {}
        x: area.width - width - 12
        y: area.overlayTopOffset + area.systemTopInset + 8
        width: column.width
        height: column.implicitHeight
        // Open while a card has something to show (not the cards' own
        // visibility, which follows the popup's).
        visible: area._noticeShown || area._loadingShown

        Column {
            id: column

            objectName: "noticeColumn"
            width: Math.min(area.width - 24, 500)
            spacing: 8

            Rectangle {
                id: card

                objectName: "noticeCard"
                visible: area._noticeShown
                width: column.width
                height: Math.max(54, row.implicitHeight + 16)
                radius: 12
                // Success in a standard green, errors in the error colours.
                readonly property string tone: AppController.notices.currentTone
                color: tone === "success" ? "#2E7D32" : tone === "error" ? Theme.colorScheme.errorContainer : Theme.colorScheme.surfaceContainerLow
                border.color: Theme.withOpacity(Theme.colorScheme.outlineVariant, 0.38)
                opacity: visible ? 1 : 0

                Behavior on height {
                    NumberAnimation {
                        duration: Kit.motionDuration(100)
                    }
                }

                Row {
                    id: row

                    anchors.verticalCenter: parent.verticalCenter
                    x: 16
                    width: parent.width - 32
                    spacing: 8

                    Label {
                        objectName: "noticeText"
                        width: row.width - (actionButton.visible ? actionButton.width + row.spacing : 0)
                        anchors.verticalCenter: parent.verticalCenter
                        text: AppController.notices.currentText
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        elide: Text.ElideRight
                        color: card.tone === "success" ? "white" : card.tone === "error" ? Theme.colorScheme.onErrorContainer : Theme.colorScheme.onSurface
                    }
                    Button {
                        id: actionButton

                        objectName: "noticeAction"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: AppController.notices.currentActionLabel.length > 0
                        flat: true
                        text: AppController.notices.currentActionLabel
                        onClicked: AppController.notices.runAction()
                    }
                }
                // A swipe (or a tap) dismisses the notice.
                TapHandler {
                    onTapped: AppController.notices.cancel(AppController.notices.currentId)
                }
            }

            Rectangle {
                objectName: "loadingCard"
                visible: area._loadingShown
                width: column.width - 4
                height: 54
                radius: 12
                // Success in a standard green, errors in the error colours.
                readonly property string tone: AppController.notices.currentTone
                color: tone === "success" ? "#2E7D32" : tone === "error" ? Theme.colorScheme.errorContainer : Theme.colorScheme.surfaceContainerLow
                border.color: Theme.withOpacity(Theme.colorScheme.outlineVariant, 0.38)

                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 16
                    spacing: 12

                    CommonCircleLoading {
                        width: 32
                        height: 32
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: AppLocalizations.loading
                        color: Theme.colorScheme.onSurface
                    }
                }
            }
        }
    }
}
