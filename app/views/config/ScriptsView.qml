import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// The user's override scripts: add, edit (in the script editor), select and
// delete them, under a warning about what scripts can do. A script that a
// profile has chosen is deleted only after a question that names the profiles.
CommonPopScope {
    id: page
    objectName: "scriptsView"

    property string type: "page"
    readonly property OverrideScripts scripts: OverrideScripts {
        onScriptsChanged: if (scripts.length === 0) page.warningOpen = true
    }
    readonly property bool selecting: scripts.selected.length > 0
    property bool warningOpen: scripts.scripts.length === 0

    function script(id) {
        const all = scripts.scripts;
        for (let i = 0; i < all.length; ++i)
            if (all[i].id === id)
                return all[i];
        return null;
    }
    function openEditor(id) {
        const found = id ? script(id) : null;
        _editing = { id: found ? found.id : "", title: found ? found.label : "",
                     code: found ? found.content : scripts.newScriptCode };
        Sheets.showExtend(page, editorPage, { maxWidth: 720, blur: false }, undefined);
    }
    property var _editing: ({ id: "", title: "", code: "" })

    // Stores the editor's script under a name that is not empty and not
    // another script's; closes the editor once stored.
    function save(editor, title, code) {
        const origin = editor.originTitle;
        const store = label => {
            if (label !== origin && page.scripts.exists(label)) {
                Sheets.showMessage(editor, AppLocalizations.existsTip(AppLocalizations.name), undefined);
                return;
            }
            page.scripts.save(page._editing.id, label, code);
            BaseNavigator.pop(editor);
        };
        if (title.length > 0) {
            store(title);
            return;
        }
        Sheets.showCommonInputDialog(nameDialog, editor, {
            title: AppLocalizations.save,
            hintText: AppLocalizations.pleaseEnterScriptName,
            validator: text => text.length === 0 ? AppLocalizations.emptyTip(AppLocalizations.name)
                             : text !== origin && page.scripts.exists(text) ? AppLocalizations.existsTip(AppLocalizations.name) : ""
        }, name => {
            if (name !== undefined && name !== null && name.length > 0)
                store(name);
        });
    }
    // Unchanged, the editor closes; changed, the user is asked: confirm
    // saves (the save closes it), anything else drops the changes.
    function leave(editor, title, code) {
        if (title === editor.originTitle && code === editor.originCode)
            return true;
        return new Promise(resolve => Sheets.showMessage(editor, AppLocalizations.saveChanges, answer => {
            if (answer === true) {
                page.save(editor, title, code);
                resolve(false);
            } else {
                resolve(true);
            }
        }));
    }
    function askDelete() {
        const users = scripts.usersOf(scripts.selected);
        const text = users.length > 0 ? AppLocalizations.scriptInUseTip(users)
                                      : AppLocalizations.deleteTip(AppLocalizations.script);
        Sheets.showMessage(page, text, answer => {
            if (answer === true)
                page.scripts.removeSelected();
        });
    }

    popHandler: () => {
        if (page.selecting) {
            page.scripts.clearSelection();
            return false;
        }
        return true;
    }

    AdaptiveSheetScaffold {
        anchors.fill: parent
        type: page.type
        title: AppLocalizations.script
        actions: [
            CommonIconButton {
                objectName: "scriptDeleteButton"
                visible: page.selecting
                glyph: "\ue872"
                onClicked: page.askDelete()
            },
            CommonMinFilledButtonTheme {
                CommonFilledButton {
                    objectName: "scriptEditOrAddButton"
                    text: page.selecting ? AppLocalizations.edit : AppLocalizations.add
                    onClicked: page.openEditor(page.selecting ? page.scripts.selected : "")
                }
            }
        ]

        Flickable {
            anchors.fill: parent
            contentHeight: column.implicitHeight
            clip: true
            ScrollBar.vertical: CommonScrollBar {}

            Column {
                id: column
                width: parent.width
                topPadding: 8
                spacing: 4

                ScriptWarningCard {
                    objectName: "scriptWarning"
                    x: 16
                    width: parent.width - 32
                    expanded: page.warningOpen
                    onToggled: page.warningOpen = !page.warningOpen
                }
                NullStatus {
                    visible: page.scripts.scripts.length === 0
                    width: parent.width
                    height: 320
                    label: AppLocalizations.nullTip(AppLocalizations.script)
                    illustration: Component { ScriptEmptyIllustration {} }
                }
                Repeater {
                    model: page.scripts.scripts
                    CommonSelectedListItem {
                        required property var modelData
                        objectName: "scriptRow"
                        width: column.width // qmllint disable unqualified
                        title: modelData.label
                        isSelected: page.scripts.selected === modelData.id // qmllint disable unqualified
                        isEditing: page.selecting // qmllint disable unqualified
                        selectAction: () => page.scripts.toggleSelected(modelData.id) // qmllint disable unqualified
                        pressAction: () => page.openEditor(modelData.id) // qmllint disable unqualified
                    }
                }
            }
        }
    }

    Component {
        id: editorPage
        ScriptEditorPage {
            originTitle: page._editing.title // qmllint disable unqualified
            originCode: page._editing.code // qmllint disable unqualified
            saveHandler: (editor, title, code) => page.save(editor, title, code) // qmllint disable unqualified
            leaveHandler: (editor, title, code) => page.leave(editor, title, code) // qmllint disable unqualified
        }
    }
    Component {
        id: nameDialog
        InputDialog {}
    }
}
