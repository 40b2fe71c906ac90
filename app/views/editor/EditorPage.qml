import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Editor

// The full-page text editor: the title in the bar (at most 20 characters),
// save (only with `saveAction`; enabled once the title or text differs from what
// the page opened with), the menu (search, undo, redo, the imports), the
// editor and its find panel. Saving and leaving are the caller's decisions,
// through `saveAction(page, title, content)` and `popAction(page, title, content)`
// (a flag or a Promise of one: true lets the page close).
Item {
    id: page
    objectName: "editorPage"

    property string title
    property string content
    // Among "yaml", "javascript" and "json".
    property var languages: []
    property bool titleEditable: false
    property bool supportRemoteDownload: false
    property var saveAction: null
    property var popAction: null

    readonly property bool readOnly: !saveAction
    readonly property bool changed: titleField.text !== title || document.modified
    readonly property bool mobile: Theme.viewModeForWidth(page.width) === "mobile"
    readonly property alias document: document
    readonly property alias find: find

    function currentTitle() {
        return titleField.text;
    }
    function currentContent() {
        return document.text();
    }
    function openSearch() {
        const selected = editor.selectedText();
        find.open(selected.indexOf("\n") < 0 ? selected : "");
        _focusFindInput(selected.length === 0);
        // A closing menu gives the focus back to what had it before; the
        // input takes it again once the menu is gone.
        _focusFindAfterMenu = menuBox.isOpen;
    }
    property bool _focusFindAfterMenu: false
    function _focusFindInput(selectAll) {
        findPanel.input.forceActiveFocus();
        if (selectAll)
            findPanel.input.selectAll();
    }
    function save() {
        const callback = page.saveAction;
        if (callback)
            callback(page, currentTitle(), currentContent());
    }
    function menuItems() {
        const entries = [{ label: AppLocalizations.search, icon: "\ue8b6", onPressed: () => page.openSearch() },
                         { label: AppLocalizations.undo, icon: "\ue166", onPressed: document.canUndo ? () => editor.undo() : undefined },
                         { label: AppLocalizations.redo, icon: "\ue15a", onPressed: document.canRedo ? () => editor.redo() : undefined }];
        if (!page.supportRemoteDownload || page.readOnly)
            return entries;
        const imports = [{ label: AppLocalizations.importUrl, onPressed: () => page.importUrl() },
                         { label: AppLocalizations.importFile, onPressed: () => page.importFile() }];
        return entries.concat([{ label: AppLocalizations.externalFetch, icon: "\ue5db", subItems: imports }]);
    }
    function importUrl() {
        Sheets.showCommonInputDialog(urlDialog, page, {
                "title": AppLocalizations["import"],
                "value": "",
                "labelText": AppLocalizations.url,
                "validator": text => EditorImports.urlError(text)
            }, result => {
                if (typeof result === "string")
                    EditorImports.fetchUrl(result, page, text => page._replaceText(text));
            });
    }
    function importFile() {
        EditorImports.pickFile(page, text => page._replaceText(text));
    }
    function _replaceText(text) {
        document.replaceAll(text);
        editor.focusLine(0, 0);
    }

    EditorDocument {
        id: document
        original: page.content
    }
    EditorFind {
        id: find
        document: document
    }

    Component {
        id: urlDialog
        InputDialog {
        }
    }

    // Escape (once the find panel is closed), the Back key and Alt+Left leave
    // the page; the mouse's back button does so through its route.
    Keys.onPressed: event => {
        const back = event.key === Qt.Key_Escape || event.key === Qt.Key_Back
                   || (event.key === Qt.Key_Left && event.modifiers === Qt.AltModifier);
        if (!back)
            return;
        event.accepted = true;
        popScope.backAttempted();
    }

    CommonPopScope {
        id: popScope
        objectName: "editorPopScope"
        anchors.fill: parent
        popHandler: () => {
            const callback = page.popAction;
            return callback ? callback(page, page.currentTitle(), page.currentContent()) : true;
        }

        CommonScaffold {
            anchors.fill: parent
            appBar: ToolBar {
                objectName: "editorBar"
                implicitHeight: 56
                background: Rectangle {
                    color: Theme.colorScheme.surface
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 4
                    anchors.rightMargin: 8
                    spacing: 4
                    // Leaves through the same steps as every other way out
                    // (the caller's leave callback is asked first).
                    CommonIconButton {
                        objectName: "editorBackButton"
                        glyph: "\ue5c4"
                        onClicked: popScope.backAttempted()
                    }
                    TextField {
                        id: titleField
                        objectName: "editorTitle"
                        Layout.fillWidth: true
                        text: page.title
                        readOnly: !page.titleEditable
                        maximumLength: 20
                        placeholderText: AppLocalizations.unnamed
                        placeholderTextColor: Theme.withOpacity(Theme.colorScheme.onSurfaceVariant, 0.6)
                        font.pixelSize: 22 * Theme.textScale
                        color: Theme.colorScheme.onSurface
                        background: null
                    }
                    CommonIconButton {
                        objectName: "editorSaveButton"
                        visible: !page.readOnly
                        enabled: page.changed
                        opacity: enabled ? 1 : 0.38
                        glyph: "\ue161"
                        onClicked: page.save()
                    }
                    CommonPopupBox {
                        id: menuBox
                        popup: Component {
                            CommonPopupMenu {
                                items: page.menuItems() // qmllint disable unqualified
                            }
                        }
                        CommonIconButton {
                            objectName: "editorMenuButton"
                            glyph: "\ue5d4"
                            onClicked: menuBox.open()
                        }
                    }
                }
            }

            Item {
                anchors.fill: parent
                CodeEditor {
                    id: editor
                    anchors.fill: parent
                    document: document
                    find: find
                    languages: page.languages
                    readOnly: page.readOnly
                    topInset: findPanel.preferredHeight
                    onFindRequested: page.openSearch()
                }
                FindPanel {
                    id: findPanel
                    anchors.left: parent.left
                    anchors.right: parent.right
                    find: find
                    mobile: page.mobile
                }
            }
        }
    }

    Connections {
        target: menuBox
        function onIsOpenChanged() {
            if (!menuBox.isOpen && page._focusFindAfterMenu) {
                page._focusFindAfterMenu = false;
                page._focusFindInput(false);
            }
        }
    }

    // The editor follows the current match.
    Connections {
        target: find
        function onResultChanged() {
            if (find.currentIndex >= 0)
                editor.showAt(find.currentRow, find.currentColumn);
        }
    }
}
