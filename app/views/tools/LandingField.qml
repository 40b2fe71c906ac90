import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.Widgets

// An outlined one-line field of the landing-proxy editor: its label, a
// leading icon, an optional trailing button and its check's message below.
// The check runs once the user has typed, or when forced by validate().
Column {
    id: field

    property alias text: input.text
    property alias echoMode: input.echoMode
    property alias inputMethodHints: input.inputMethodHints
    property alias validator: input.validator
    property string label
    property string glyph
    property string trailingGlyph
    // Text → message, or "" when the text passes.
    property var check: null
    property bool _touched: false
    readonly property string error: _touched && check ? (check(input.text) || "") : "" // qmllint disable
    signal accepted()
    signal trailingClicked()

    function validate() {
        _touched = true;
        return error.length === 0;
    }

    spacing: 4
    width: parent ? parent.width : implicitWidth

    Text {
        text: field.label
        font.pixelSize: 12 * Theme.textScale
        color: field.error.length > 0 ? Theme.colorScheme.error : Theme.colorScheme.onSurfaceVariant
    }
    Rectangle {
        width: parent.width
        height: Math.max(48, input.implicitHeight + 8)
        radius: 4
        color: "transparent"
        border.width: input.activeFocus ? 1.4 : 1
        border.color: field.error.length > 0 ? Theme.colorScheme.error
                    : input.activeFocus ? Theme.colorScheme.primary : Theme.colorScheme.outlineVariant
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 4
            spacing: 8
            LandingIcon {
                glyph: field.glyph
                side: 24
                size: 20
            }
            TextField {
                id: input
                objectName: "input"
                Layout.fillWidth: true
                background: null
                color: Theme.colorScheme.onSurface
                font.pixelSize: 16 * Theme.textScale
                onTextChanged: if (activeFocus) field._touched = true
                onAccepted: field.accepted()
            }
            CommonIconButton {
                objectName: "trailingButton"
                visible: field.trailingGlyph.length > 0
                glyph: field.trailingGlyph
                onClicked: field.trailingClicked()
            }
        }
    }
    Text {
        objectName: "errorText"
        visible: field.error.length > 0
        text: field.error
        font.pixelSize: 12 * Theme.textScale
        color: Theme.colorScheme.error
    }
}
