import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.State
import Norvane.Controller

// The app frame's transient notices: one card at a time in a column at the
// top right, with the busy card below it in the mobile view.
Item {
    id: area

    // Added to the top margin (a state value of the app).
    property real overlayTopOffset: 0
    property real systemTopInset: 0

    Column {
        id: column

        objectName: "noticeColumn"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: area.overlayTopOffset + area.systemTopInset + 8
        anchors.rightMargin: 12
        width: Math.min(area.width - 24, 500)
        spacing: 8

        Rectangle {
            id: card

            objectName: "noticeCard"
            visible: AppController.notices.shown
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
            visible: AppStore.loading && AppStore.viewMode === "mobile"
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
