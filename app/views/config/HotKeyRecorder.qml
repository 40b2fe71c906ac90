import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// Records the combination pressed while it is open: every key event that
// reaches it is taken here and goes no further. Confirm stores it (or says
// why not), remove stores the action without a key.
CommonDialog {
    id: dialog

    required property HotKeySettings hotKeys

    actions: [
        Button {
            objectName: "hotKeyConfirm"
            flat: true
            text: AppLocalizations.confirm
            onClicked: {
                dialog.close();
                dialog.hotKeys.confirm();
            }
        },
        Button {
            objectName: "hotKeyRemove"
            flat: true
            text: AppLocalizations.remove
            onClicked: {
                dialog.close();
                dialog.hotKeys.remove();
            }
        }
    ]

    FocusScope {
        id: keys
        objectName: "hotKeyCapture"
        width: parent ? parent.width : 300
        implicitHeight: Math.max(prompt.implicitHeight, combination.implicitHeight) + 16
        focus: true
        Component.onCompleted: forceActiveFocus()

        Keys.onPressed: event => {
            dialog.hotKeys.press(event.nativeScanCode, event.modifiers);
            event.accepted = true;
        }
        Keys.onReleased: event => {
            if (!event.isAutoRepeat)
                dialog.hotKeys.release(event.nativeScanCode);
            event.accepted = true;
        }
        Keys.onShortcutOverride: event => event.accepted = true

        Text {
            id: prompt
            objectName: "hotKeyPrompt"
            visible: dialog.hotKeys.recordedKey.length === 0
            anchors.centerIn: parent
            text: AppLocalizations.pressKeyboard
            font.pixelSize: 14 * Theme.textScale
            color: Theme.colorScheme.onSurface
        }
        Row {
            id: combination
            visible: !prompt.visible
            anchors.centerIn: parent
            spacing: 8
            Repeater {
                model: dialog.hotKeys.recordedModifiers
                KeyboardKeyBox {
                    required property string modelData
                    label: modelData
                }
            }
            Text {
                visible: dialog.hotKeys.recordedModifiers.length > 0
                anchors.verticalCenter: parent.verticalCenter
                text: "+"
                font.pixelSize: 16 * Theme.textScale
                color: Theme.colorScheme.onSurface
            }
            KeyboardKeyBox {
                objectName: "hotKeyKeyBox"
                label: dialog.hotKeys.recordedKey
            }
        }
    }
}
