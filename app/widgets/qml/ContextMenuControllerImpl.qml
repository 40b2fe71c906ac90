import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets

// The code editor's context menu: a bar of text buttons (copy, paste, cut,
// select all, as the selection allows) above the selection. It follows the
// editor's text and selection: it closes when the selection becomes empty
// after it was shown (the first change after show() only clears the keep
// flag), when nothing is left to offer, or after an entry acts.
QtObject {
    id: controller

    // A TextEdit or TextArea.
    property Item editor
    property bool readOnly: false
    readonly property bool shown: _bar !== null
    readonly property var entries: _entries
    property var _entries: []
    property bool _keepOnNextRebuild: true
    property Item _bar: null
    property bool _open: false

    // Opens the menu at `primaryAnchor` (editor coordinates) above the
    // selection; `secondaryAnchor` marks its bottom.
    function show(primaryAnchor, secondaryAnchor) {
        hide();
        _anchor = primaryAnchor || Qt.point(0, 0);
        _open = true;
        _rebuild();
    }
    function hide() {
        if (_bar) {
            _bar.destroy();
            _bar = null;
        }
        _open = false;
        _keepOnNextRebuild = true;
    }

    property point _anchor
    readonly property bool _hasSelection: editor !== null && editor.selectionStart !== editor.selectionEnd
    readonly property bool _coversAll: editor !== null && editor.selectionStart === 0
                                       && editor.selectionEnd === editor.length

    function _operations() {
        return {
            copy: () => editor.copy(),
            paste: () => editor.paste(),
            cut: () => editor.cut(),
            selectAll: () => editor.selectAll()
        };
    }
    function _rebuild() {
        const keys = Kit.contextMenuEntries(_hasSelection, _coversAll, readOnly);
        if (_keepOnNextRebuild)
            _keepOnNextRebuild = false;
        else if (!_hasSelection)
            return hide();
        if (keys.length === 0)
            return hide();
        const operations = _operations();
        _entries = keys.map(key => ({ label: AppLocalizations.messageByKey(key), key: key, onPressed: operations[key] }));
        if (!_bar)
            _bar = barComponent.createObject(editor);
    }
    function _changed() {
        if (_open)
            _rebuild();
    }

    readonly property Connections _editorChanges: Connections {
        target: controller.editor
        function onTextChanged() { controller._changed(); }
        function onSelectionStartChanged() { controller._changed(); }
        function onSelectionEndChanged() { controller._changed(); }
    }

    readonly property Component barComponent: Component {
        Rectangle {
            objectName: "contextMenuBar"
            x: controller._anchor.x
            y: controller._anchor.y - height - 8
            z: 1000
            width: row.implicitWidth
            height: row.implicitHeight
            radius: 8
            color: Theme.colorScheme.surfaceContainerHigh
            Row {
                id: row
                Repeater {
                    model: controller.entries
                    Button {
                        required property var modelData
                        objectName: "contextMenuEntry"
                        flat: true
                        text: modelData.label
                        onClicked: {
                            const action = modelData.onPressed;
                            action.call(null);
                            controller.hide();
                        }
                    }
                }
            }
        }
    }
}
