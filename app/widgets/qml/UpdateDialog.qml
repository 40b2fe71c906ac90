import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets

// Tells the user that a newer release exists: answers true through the
// download button and nothing through the dismiss button (or a dismissal).
// A mandatory update with a usable address blocks: no dismiss button, and
// neither the back action nor a tap outside closes it.
Dialog {
    id: dialog

    property string tagName
    property string body
    property bool isAutoCheck: false
    property bool forceUpdate: false
    property bool downloadAvailable: false
    property string downloadUnavailableText
    property string downloadUnavailableActionText
    // The device is a television (never on the desktop); the dialog looks the same.
    property bool television: false
    readonly property bool blocking: forceUpdate && downloadAvailable
    readonly property var sizes: Kit.updateDialogLayout(parent ? parent.width : 0)
    // The room the buttons have: "bar" (end-aligned, stacked when they do
    // not fit), "row" (4 : 6) or "single" (the download button alone).
    readonly property string actionLayout: blocking ? "single" : (actionsWidth >= 360 ? "bar" : "row")
    readonly property real actionsWidth: sizes.width - 48
    property var _result: undefined
    property bool _answered: false
    signal answered(var result)

    function finish(result) {
        _result = result;
        close();
    }

    modal: true

    // It takes the keyboard while open, so Escape closes it and reaches

    // nothing behind it.

    focus: true
    padding: 0
    width: sizes.width
    anchors.centerIn: parent
    closePolicy: blocking ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    onClosed: {
        if (_answered)
            return;
        _answered = true;
        answered(_result);
    }
    Overlay.modal: Rectangle {
        color: Theme.withOpacity("black", 0.38)
    }
    background: Rectangle {
        radius: 12
        color: Theme.colorScheme.surfaceContainerLow
        border.width: 1
        border.color: Theme.withOpacity(Theme.colorScheme.outlineVariant, 0.38)
    }

    // Held outside the deferred contentItem so that the ids inside it bind at once.
    contentItem: _body
    property Item _body: ColumnLayout {
        spacing: 0
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 44
            color: Theme.colorScheme.surface
            radius: 12
            RowLayout {
                id: header
                anchors.fill: parent
                anchors.leftMargin: 24
                anchors.rightMargin: 24
                anchors.topMargin: 22
                anchors.bottomMargin: 22
                spacing: 16
                Rectangle {
                    implicitWidth: 50
                    implicitHeight: 50
                    radius: 12
                    color: Theme.blend(Theme.colorScheme.primary, Theme.colorScheme.surfaceContainerLow, 0.1)
                    border.width: 1
                    border.color: Theme.withOpacity(Theme.colorScheme.primary, 0.2)
                    CommonIcon {
                        anchors.centerIn: parent
                        glyph: "\ue923"
                        size: 30
                        color: Theme.colorScheme.primary
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Text {
                        Layout.fillWidth: true
                        text: AppLocalizations.discoverNewVersion
                        wrapMode: Text.Wrap
                        font.pixelSize: dialog.sizes.titleSize * Theme.textScale
                        font.weight: 700
                        color: Theme.colorScheme.onSurface
                    }
                    Text {
                        objectName: "updateTagLine"
                        Layout.fillWidth: true
                        text: dialog.tagName + " (" + Kit.platformName() + ")"
                        font.pixelSize: dialog.sizes.subtitleSize * Theme.textScale
                        color: Theme.colorScheme.onSurfaceVariant
                    }
                }
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: Theme.withOpacity(Theme.colorScheme.outlineVariant, 0.32)
            }
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: notes.implicitHeight + 32
            leftPadding: 24
            topPadding: 20
            rightPadding: 24
            bottomPadding: 12
            contentWidth: availableWidth
            ColumnLayout {
                id: notes
                width: parent ? parent.width : 0
                spacing: 16
                Text {
                    objectName: "updateNotes"
                    Layout.fillWidth: true
                    text: dialog.body.length > 0 ? dialog.body : AppLocalizations.discoverNewVersion
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: dialog.sizes.bodySize * Theme.textScale
                    lineHeight: 1.7
                    color: Theme.colorScheme.onSurface
                }
                Rectangle {
                    objectName: "downloadUnavailableNotice"
                    visible: !dialog.downloadAvailable
                    Layout.fillWidth: true
                    implicitHeight: noticeRow.implicitHeight + 24
                    radius: 8
                    color: Theme.blend(Theme.colorScheme.error, Theme.colorScheme.surfaceContainerLow, 0.08)
                    border.width: 1
                    border.color: Theme.withOpacity(Theme.colorScheme.error, 0.3)
                    RowLayout {
                        id: noticeRow
                        anchors.fill: parent
                        anchors.margins: 12
                        anchors.leftMargin: 14
                        anchors.rightMargin: 14
                        spacing: 10
                        CommonIcon {
                            Layout.alignment: Qt.AlignTop
                            glyph: "\ue16f"
                            size: 18
                            color: Theme.colorScheme.error
                        }
                        Text {
                            Layout.fillWidth: true
                            text: dialog.downloadUnavailableText
                            wrapMode: Text.Wrap
                            font.pixelSize: 13 * Theme.textScale
                            lineHeight: 1.45
                            color: Theme.colorScheme.onSurfaceVariant
                        }
                    }
                }
            }
        }
        GridLayout {
            objectName: "updateActions"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.topMargin: 8
            Layout.rightMargin: 24
            Layout.bottomMargin: 20
            // The bar stacks its buttons when they do not fit side by side.
            readonly property bool stacked: dialog.actionLayout === "bar"
                && dismissButton.implicitWidth + 12 + downloadButton.implicitWidth > dialog.actionsWidth
            columns: stacked || dialog.actionLayout === "single" ? 1 : 3
            rowSpacing: 8
            columnSpacing: 12
            layoutDirection: Qt.LeftToRight
            Item {
                visible: dialog.actionLayout === "bar" && !parent.stacked
                Layout.fillWidth: true
            }
            Button {
                id: dismissButton
                objectName: "dismissButton"
                visible: !dialog.blocking
                flat: true
                text: dialog.isAutoCheck ? AppLocalizations.noLongerRemind : AppLocalizations.cancel
                font.pixelSize: dialog.sizes.actionTextSize * Theme.textScale
                implicitHeight: dialog.sizes.actionHeight
                leftPadding: 24
                rightPadding: 24
                Layout.alignment: Qt.AlignRight
                Layout.preferredWidth: dialog.actionLayout === "row" ? (dialog.actionsWidth - 12) * 0.4 : -1
                onClicked: dialog.finish(undefined)
            }
            Button {
                id: downloadButton
                objectName: "downloadButton"
                highlighted: true
                enabled: dialog.downloadAvailable
                text: dialog.downloadAvailable ? AppLocalizations.goDownload : dialog.downloadUnavailableActionText
                font.pixelSize: dialog.sizes.actionTextSize * Theme.textScale
                implicitHeight: dialog.sizes.actionHeight
                leftPadding: 28
                rightPadding: 28
                Layout.alignment: Qt.AlignRight
                Layout.fillWidth: dialog.actionLayout === "single"
                Layout.preferredWidth: dialog.actionLayout === "row" ? (dialog.actionsWidth - 12) * 0.6 : -1
                onClicked: dialog.finish(true)
            }
        }
    }
}
