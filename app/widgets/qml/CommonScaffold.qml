import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n

// The frame of a page: a top bar (leading button, title, actions), the
// keyword bar and the body, with a search mode (the title becomes a query
// field reported after 150 ms of quiet) and an edit mode (the title counts
// the selected items).
Page {
    id: scaffold

    // The page content; it fills the space under the keyword bar.
    default property alias body: bodyArea.data
    // Shown in place of the title text.
    property Component titleComponent: null
    // Action components at the end of the top bar.
    property alias actions: actionRow.data
    // Replaces the whole built top bar.
    property Item appBar: null
    property color backgroundColor: Theme.colorScheme.surface
    property bool centerTitle: false
    // NaN: 16 (grown with the text) on windows up to 600 wide, else 16.
    property real titleSpacing: NaN
    property Item floatingActionButton: null

    // Search: `searchable` gives the page a search state; `autoAddSearch`
    // adds the search button. A change of either ends search mode.
    property bool searchable: false
    property bool autoAddSearch: true
    readonly property bool searching: _searching
    signal search(string query)

    // Edit mode is on while `editCount` is 1 or more.
    property int editCount: 0
    signal exitEdit()

    // The keyword list, reported after each change.
    readonly property var keywords: _keywords
    signal keywordsUpdate(var keywords)

    property bool _searching: false
    property var _keywords: []
    readonly property bool _editing: editCount >= 1

    function addKeyword(keyword) {
        if (_keywords.indexOf(keyword) >= 0)
            return;
        _keywords = _keywords.concat([keyword]);
    }
    // Clears the field (reporting the empty text at once) and leaves search mode.
    function handleExitSearching() {
        if (!_searching)
            return;
        _clearInput();
        _searching = false;
    }
    function _deleteKeyword(keyword) {
        const index = _keywords.indexOf(keyword);
        if (index < 0)
            return;
        const copy = _keywords.slice();
        copy.splice(index, 1);
        _keywords = copy;
    }
    function _clearInput() {
        debounce.stop();
        queryField.clear();
        scaffold.search("");
    }
    // The close button: the first press empties the field, the second leaves.
    function _handleClear() {
        if (queryField.text.length > 0)
            _clearInput();
        else
            _searching = false;
    }

    on_KeywordsChanged: Qt.callLater(() => scaffold.keywordsUpdate(scaffold._keywords))
    onSearchableChanged: _searching = false
    onAutoAddSearchChanged: _searching = false

    background: Rectangle {
        color: scaffold.backgroundColor
    }

    Timer {
        id: debounce
        property string pending
        interval: 150
        onTriggered: {
            if (scaffold._searching && queryField.text === pending)
                scaffold.search(pending);
        }
    }

    header: scaffold.appBar ? scaffold.appBar : builtBar

    property Item builtBar: ToolBar {
        objectName: "topBar"
        implicitHeight: 56
        background: Rectangle {
            color: scaffold.backgroundColor
        }
        RowLayout {
            anchors.fill: parent
            spacing: 0
            CommonIconButton {
                objectName: "leadingButton"
                visible: scaffold._editing || scaffold._searching
                glyph: scaffold._editing ? "\ue5cd" : "\ue5c4"
                Layout.leftMargin: 4
                onClicked: scaffold._editing ? scaffold.exitEdit() : scaffold.handleExitSearching()
            }
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.leftMargin: isNaN(scaffold.titleSpacing)
                                   ? (scaffold.width <= 600 ? 16 * Theme.apFactor : 16)
                                   : scaffold.titleSpacing
                TextField {
                    id: queryField
                    objectName: "queryField"
                    visible: scaffold._searching
                    anchors.fill: parent
                    anchors.topMargin: 8
                    anchors.bottomMargin: 8
                    focus: visible
                    placeholderText: AppLocalizations.search
                    // Escape leaves the search, as the back arrow does, and goes no further.
                    Keys.onEscapePressed: event => {
                        event.accepted = true;
                        scaffold.handleExitSearching();
                    }
                    font.pixelSize: 22 * Theme.textScale
                    // The control's own colours are the light theme's.
                    color: Theme.colorScheme.onSurface
                    placeholderTextColor: Theme.withOpacity(Theme.colorScheme.onSurfaceVariant, 0.6)
                    background: null
                    onTextEdited: {
                        debounce.stop();
                        if (scaffold.searchable) {
                            debounce.pending = text;
                            debounce.start();
                        }
                    }
                }
                Label {
                    objectName: "titleLabel"
                    visible: !scaffold._searching && (scaffold._editing || !scaffold.titleComponent)
                    anchors.fill: parent
                    verticalAlignment: Text.AlignVCenter
                    horizontalAlignment: scaffold.centerTitle ? Text.AlignHCenter : Text.AlignLeft
                    elide: Text.ElideRight
                    font.pixelSize: 22 * Theme.textScale
                    color: Theme.colorScheme.onSurface
                    text: scaffold._editing ? AppLocalizations.selectedCountTitle(String(scaffold.editCount))
                                            : scaffold.title
                }
                Loader {
                    anchors.fill: parent
                    active: !scaffold._searching && !scaffold._editing && scaffold.titleComponent !== null
                    sourceComponent: scaffold.titleComponent
                }
            }
            ActionRow {
                objectName: "searchActions"
                visible: scaffold._searching
                Layout.alignment: Qt.AlignVCenter
                CommonIconButton {
                    objectName: "clearButton"
                    glyph: "\ue5cd"
                    onClicked: scaffold._handleClear()
                }
            }
            ActionRow {
                visible: !scaffold._searching
                Layout.alignment: Qt.AlignVCenter
                CommonIconButton {
                    objectName: "searchButton"
                    visible: scaffold.searchable && scaffold.autoAddSearch
                    glyph: "\ue8b6"
                    onClicked: scaffold._searching = true
                }
                Row {
                    id: actionRow
                    spacing: 4
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Flow {
            objectName: "keywordBar"
            visible: scaffold._keywords.length > 0
            Layout.fillWidth: true
            padding: 16
            spacing: 8
            Repeater {
                model: scaffold._keywords
                CommonChip {
                    required property string modelData
                    label: modelData
                    deletable: true
                    onPressed: scaffold._deleteKeyword(modelData)
                }
            }
        }
        Item {
            id: bodyArea
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }

    Item {
        objectName: "floatingAction"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        width: childrenRect.width
        height: childrenRect.height
        data: scaffold.floatingActionButton ? [scaffold.floatingActionButton] : []
    }
}
