import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets

// Edits one script's name and code. It stores nothing itself: Save hands
// the name and code to `saveHandler`, and leaving asks `leaveHandler`
// (answering true, or a Promise of it, to close).
CommonPopScope {
    id: editor
    objectName: "scriptEditor"

    property string type: "page"
    // The name and code it was opened with.
    property string originTitle
    property string originCode
    property var saveHandler: null
    property var leaveHandler: null
    readonly property string currentTitle: titleField.text
    readonly property string currentCode: codeArea.text
    readonly property bool changed: currentTitle !== originTitle || currentCode !== originCode

    popHandler: () => editor.leaveHandler ? editor.leaveHandler.call(editor, editor, editor.currentTitle, editor.currentCode) : true

    AdaptiveSheetScaffold {
        anchors.fill: parent
        type: editor.type
        title: editor.currentTitle.length > 0 ? editor.currentTitle : AppLocalizations.unnamed
        actions: [
            CommonIconButton {
                objectName: "scriptSaveButton"
                glyph: "\ue161"
                enabled: editor.changed
                opacity: enabled ? 1 : 0.38
                onClicked: editor.saveHandler.call(editor, editor, editor.currentTitle, editor.currentCode)
            }
        ]

        Column {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12

            CommonTextField {
                id: titleField
                objectName: "scriptTitleField"
                label: AppLocalizations.name
                hint: AppLocalizations.unnamed
                text: editor.originTitle
                onTextChanged: if (text.length > 20) text = text.substring(0, 20)
            }
            ScrollView {
                width: parent.width
                height: parent.height - titleField.height - parent.spacing
                TextArea {
                    id: codeArea
                    objectName: "scriptCodeArea"
                    text: editor.originCode
                    font.family: "monospace"
                    font.pixelSize: 14 * Theme.textScale
                    color: Theme.colorScheme.onSurface
                    wrapMode: TextEdit.NoWrap
                    selectByMouse: true
                    background: Rectangle {
                        radius: 4
                        color: Theme.colorScheme.surfaceContainerLow
                        border.width: 1
                        border.color: Theme.colorScheme.outlineVariant
                    }
                }
            }
        }
    }
}
