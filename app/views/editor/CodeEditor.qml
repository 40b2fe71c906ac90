pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.Widgets
import Norvane.Editor

// The source-code editor: one row per line of the document, made only for
// the lines in view; line numbers and fold marks in the gutter (a folded
// chunk's lines are left out of the view); colours of the language; the
// search's matches. Keys that cross lines (Enter, Backspace at a line's
// start, Delete at its end, Up, Down, page keys) and undo and redo are
// handled here, since each row edits its own line.
Rectangle {
    id: editor

    required property EditorDocument document
    property EditorFind find: null
    property var languages: []
    property bool readOnly: false
    // Room kept free above the first line (the find panel's height).
    property real topInset: 0
    readonly property alias view: list
    readonly property alias folds: folds
    // The row of the caret (the last row that had the focus).
    property int caretRow: 0
    signal findRequested

    readonly property font textFont: Qt.font({
            "family": "JetBrainsMono",
            "pixelSize": Math.round(16 * Theme.apFactor)
        })
    readonly property real lineHeight: Math.ceil(metrics.height)
    readonly property real gutterWidth: metrics.advanceWidth(String(Math.max(10, document.lineCount))) + 12 + 20

    // Root colours of the Atom One Light palette, in both themes.
    color: "#FAFAFA"

    // Puts the caret on `row` at `column` and shows it (unfolded).
    function focusLine(row, column) {
        if (row < 0 || row >= document.lineCount)
            return;
        list.positionViewAtIndex(folds.reveal(row), ListView.Contain);
        const edit = _editAt(row);
        if (!edit)
            return;
        edit.cursorPosition = Math.min(column, edit.length);
        if (!readOnly)
            edit.forceActiveFocus();
        caretRow = row;
        _showColumn(edit.cursorRectangle.x);
    }
    // Shows `row` and its text at `column` without moving the focus.
    function showAt(row, column) {
        if (row < 0 || row >= document.lineCount)
            return;
        list.positionViewAtIndex(folds.reveal(row), ListView.Contain);
        _showColumn(column * metrics.averageCharacterWidth);
    }
    // The selected text when it lies within one line, else "".
    function selectedText() {
        const edit = _editAt(caretRow);
        return edit ? edit.selectedText : "";
    }
    // The text item of a row made now, or null (rows are LineRow items,
    // which the view hands out as plain items).
    function _editAt(row) {
        const line = list.itemAtIndex(folds.viewRow(row));
        return line ? line["edit"] : null; // qmllint disable
    }
    function undo() {
        const row = document.undo();
        if (row >= 0)
            focusLine(row, 0);
    }
    function redo() {
        const row = document.redo();
        if (row >= 0)
            focusLine(row, 0);
    }
    function _showColumn(x) {
        const left = gutterWidth + x;
        const width = list.width - gutterWidth;
        if (left < list.contentX + gutterWidth || left > list.contentX + list.width - 16)
            list.contentX = Math.max(0, Math.min(left - gutterWidth - width / 2, list.contentWidth - list.width));
    }
    // The document line `delta` rows of the view away from `row`, kept within the view.
    function _lineAfter(row, delta) {
        const shown = Math.max(0, Math.min(list.count - 1, folds.viewRow(row) + delta));
        return folds.sourceRow(shown);
    }
    function _rowsPerPage() {
        return Math.max(1, Math.floor(list.height / lineHeight) - 1);
    }
    function _key(row, edit, event) {
        if (event.matches(StandardKey.Undo)) { // qmllint disable unqualified
            if (!readOnly)
                undo();
        } else if (event.matches(StandardKey.Redo)) {
            if (!readOnly)
                redo();
        } else if (event.matches(StandardKey.Find)) {
            findRequested();
        } else if (event.key === Qt.Key_Up) {
            focusLine(_lineAfter(row, -1), edit.cursorPosition);
        } else if (event.key === Qt.Key_Down) {
            focusLine(_lineAfter(row, 1), edit.cursorPosition);
        } else if (event.key === Qt.Key_PageUp) {
            focusLine(_lineAfter(row, -_rowsPerPage()), edit.cursorPosition);
        } else if (event.key === Qt.Key_PageDown) {
            focusLine(_lineAfter(row, _rowsPerPage()), edit.cursorPosition);
        } else if (readOnly) {
            return;
        } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            if (edit.selectedText.length > 0)
                edit.remove(edit.selectionStart, edit.selectionEnd);
            document.splitLine(row, edit.cursorPosition);
            focusLine(row + 1, 0);
        } else if (event.key === Qt.Key_Backspace && edit.cursorPosition === 0 && edit.selectedText.length === 0 && row > 0) {
            focusLine(row - 1, document.joinWithPrevious(row));
        } else if (event.key === Qt.Key_Delete && edit.cursorPosition === edit.length && edit.selectedText.length === 0 && row + 1 < document.lineCount) {
            const column = edit.length;
            document.joinWithPrevious(row + 1);
            focusLine(row, column);
        } else {
            return;
        }
        event.accepted = true;
    }

    EditorFolds {
        id: folds
        document: editor.document
    }
    FontMetrics {
        id: metrics
        font: editor.textFont
    }

    // One context menu for the editor, over the line that was right-clicked;
    // a read-only editor offers neither paste nor cut.
    readonly property alias contextMenu: contextMenu
    ContextMenuControllerImpl {
        id: contextMenu
        readOnly: editor.readOnly
    }
    function _showContextMenu(edit, point) {
        contextMenu.editor = edit;
        contextMenu.show(point, point);
    }
    // The view lets go of its rows before the editor's names go away: a row
    // made while the editor is torn down finds none of them, takes no height,
    // and the view would go on making every row of the document.
    Component.onDestruction: {
        list.model = null;
        contextMenu.hide();
    }

    ListView {
        id: list
        objectName: "editorLines"
        anchors.fill: parent
        anchors.topMargin: editor.topInset
        clip: true
        model: folds
        flickableDirection: Flickable.HorizontalAndVerticalFlick
        contentWidth: Math.max(width, editor.gutterWidth + (editor.document.longestLine + 2) * metrics.averageCharacterWidth)
        boundsBehavior: Flickable.StopAtBounds
        // The last line scrolls clear of the horizontal scroll bar.
        bottomMargin: 14
        reuseItems: true
        ScrollBar.vertical: CommonScrollBar {
        }
        ScrollBar.horizontal: CommonScrollBar {
        }

        delegate: LineRow {
        }
    }

    // One line: its number and fold mark in the gutter, and its text.
    component LineRow: Item {
        id: line
        required property int index
        required property string lineText
        readonly property alias edit: lineEdit
        // The document's line shown in this row of the view.
        readonly property int row: folds.revision >= 0 ? folds.sourceRow(index) : index

        width: list.contentWidth
        height: editor.lineHeight

        Text {
            objectName: "lineNumber"
            // The gutter stays in place while the text scrolls sideways.
            x: list.contentX
            z: 1
            width: editor.gutterWidth
            height: parent.height
            rightPadding: 20 + 4
            horizontalAlignment: Text.AlignRight
            verticalAlignment: Text.AlignVCenter
            text: line.row + 1
            font: editor.textFont
            color: "#9D9D9F"
            Rectangle {
                anchors.fill: parent
                z: -1
                color: editor.color
            }
        }
        CommonIcon {
            objectName: "foldMark"
            // In the gutter's last 20, beside the number.
            x: list.contentX + editor.gutterWidth - 22
            z: 2
            width: 20
            height: parent.height
            visible: folds.revision >= 0 && folds.foldable(line.row)
            glyph: folds.revision >= 0 && folds.folded(line.row) ? "\ue5cc" : "\ue5cf"
            size: 16
            color: "#9D9D9F"
            TapHandler {
                onTapped: folds.toggle(line.row)
            }
        }
        TextEdit {
            id: lineEdit
            objectName: "editorLine"
            x: editor.gutterWidth
            width: parent.width - x
            height: parent.height
            verticalAlignment: TextEdit.AlignVCenter
            textFormat: TextEdit.PlainText
            text: line.lineText
            font: editor.textFont
            color: "#383A42"
            selectionColor: "#D5D8E0"
            selectedTextColor: "#383A42"
            readOnly: editor.readOnly
            activeFocusOnPress: !editor.readOnly
            selectByMouse: true
            persistentSelection: true
            onTextChanged: {
                if (text !== line.lineText)
                    editor.document.setLine(line.row, text);
            }
            onActiveFocusChanged: {
                if (activeFocus)
                    editor.caretRow = line.row;
            }
            onSelectedTextChanged: {
                if (selectedText.length > 0)
                    editor.caretRow = line.row;
            }
            Keys.onPressed: event => editor._key(line.row, lineEdit, event)
            TapHandler {
                acceptedButtons: Qt.RightButton
                // Taken at the press, so the line keeps its selection.
                gesturePolicy: TapHandler.WithinBounds
                onTapped: editor._showContextMenu(lineEdit, point.position)
            }
            LineHighlighter {
                document: lineEdit.textDocument
                languages: editor.languages
                // Reading the count and index makes the binding follow every new result.
                matches: editor.find && editor.find.active && editor.find.count >= 0 && editor.find.currentIndex >= -1 ? editor.find.matchesOnLine(line.row) : []
            }
        }
    }
}
