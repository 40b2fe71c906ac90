import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// A text field of the sign-in family: its label above, an outlined filled
// input with a leading icon, and the check's error below once the user has
// typed or the form was submitted. A password field hides its text behind
// an eye button and never keeps white space.
Column {
    id: field

    property alias text: input.text
    property string label
    property string hint
    property string glyph: "mail"
    // Text before the input in place of the icon (a currency symbol).
    property string prefix
    // Keyboard hints beyond the field's own (a number pad).
    property int extraInputHints: 0
    property bool password: false
    property bool revealed: false
    // Text → error text, or "" when the text passes.
    property var check: null
    property bool _touched: false
    property alias trailing: trailingArea.data
    // An input method is composing text in the field.
    readonly property bool composing: input.inputMethodComposing
    readonly property string error: _touched && check ? (check.call(field, input.text) || "") : ""
    signal accepted()

    function validate() {
        _touched = true;
        return error.length === 0;
    }
    function focusInput() {
        _touched = true;
        input.forceActiveFocus();
    }

    spacing: 8
    width: parent ? parent.width : implicitWidth

    Text {
        visible: field.label.length > 0
        text: field.label
        font.pixelSize: 14 * Theme.textScale
        font.weight: Font.Medium
        color: Theme.colorScheme.onSurface
    }
    Rectangle {
        id: box

        width: parent.width
        height: 52
        radius: 12
        color: Theme.colorScheme.surfaceContainerLow
        border.width: input.activeFocus ? 2 : 1
        border.color: field.error.length > 0 ? Theme.colorScheme.error : input.activeFocus ? Theme.colorScheme.primary : Theme.colorScheme.outline

        CommonIcon {
            id: leading

            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            glyph: field.glyph
            visible: field.prefix.length === 0
        }
        Text {
            id: prefixText

            objectName: "authPrefix"
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            visible: field.prefix.length > 0
            text: field.prefix
            font.pixelSize: 16 * Theme.textScale
            color: Theme.colorScheme.onSurfaceVariant
        }
        TextField {
            id: input

            objectName: "authInput"
            anchors.left: field.prefix.length > 0 ? prefixText.right : leading.right
            anchors.leftMargin: 8
            anchors.right: trailingRow.left
            anchors.verticalCenter: parent.verticalCenter
            placeholderText: field.hint
            placeholderTextColor: Theme.withOpacity(Theme.colorScheme.onSurfaceVariant, 0.6)
            color: Theme.colorScheme.onSurface
            echoMode: field.password && !field.revealed ? TextInput.Password : TextInput.Normal
            inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | field.extraInputHints
            background: null
            Accessible.name: field.label.length > 0 ? field.label : field.hint
            onTextEdited: {
                field._touched = true;
                if (field.password) {
                    const kept = PanelAuth.withoutBlanks(text);
                    if (kept !== text)
                        text = kept;
                }
            }
            onAccepted: field.accepted()
        }
        Row {
            id: trailingRow

            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4

            Item {
                id: trailingArea

                width: childrenRect.width
                height: childrenRect.height
                anchors.verticalCenter: parent.verticalCenter
            }
            ToolButton {
                objectName: "revealButton"
                visible: field.password
                anchors.verticalCenter: parent.verticalCenter
                contentItem: CommonIcon {
                    glyph: field.revealed ? "visibility" : "visibility_off"
                }
                ToolTip.visible: hovered
                ToolTip.text: field.revealed ? AppLocalizations.hidePassword : AppLocalizations.showPassword
                onClicked: field.revealed = !field.revealed
            }
        }
    }
    Text {
        objectName: "fieldError"
        visible: field.error.length > 0
        text: field.error
        width: parent.width
        wrapMode: Text.Wrap
        font.pixelSize: 12 * Theme.textScale
        color: Theme.colorScheme.error
    }
}
