import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Tools

// Creates or changes one landing proxy. Closes with the saved item (its
// id kept, or a new one), or with nothing when left without saving; a
// changed form asks first.
AdaptiveSheetScaffold {
    id: editor
    objectName: "landingProxyEditor"

    // The item to change; none for a new one.
    property var item: null
    readonly property bool _isNew: !item || !item.id

    readonly property string _initialName: _isNew ? "" : item.name
    readonly property string _initialHost: _isNew ? "" : item.host
    readonly property string _initialPort: _isNew ? "1080" : String(item.port)
    readonly property string _initialUsername: _isNew ? "" : item.username
    readonly property string _initialPassword: _isNew ? "" : item.password
    readonly property string _initialScheme: _isNew ? "socks5" : item.scheme

    property string _scheme: _initialScheme
    property bool _passwordHidden: true
    property bool _closing: false
    property bool _confirming: false
    property bool _alive: true
    readonly property bool dirty: nameField.text !== _initialName || hostField.text !== _initialHost
                                  || portField.text !== _initialPort || usernameField.text !== _initialUsername
                                  || passwordField.text !== _initialPassword || _scheme !== _initialScheme

    function portMessage(text) {
        const problem = LandingProxyForm.portProblem(text);
        if (problem === "empty")
            return AppLocalizations.emptyTip(AppLocalizations.port);
        return problem === "range" ? "1 - 65535" : "";
    }
    function hostMessage(text) {
        return LandingProxyForm.hostProblem(text) === "empty" ? AppLocalizations.emptyTip(AppLocalizations.serverAddress) : "";
    }

    function save() {
        const hostOk = hostField.validate();
        const portOk = portField.validate();
        if (!hostOk || !portOk)
            return;
        close(LandingProxyForm.editedItem(_isNew ? "" : item.id, nameField.text, _scheme, hostField.text,
                                          portField.text, usernameField.text, passwordField.text));
    }
    function close(result) {
        if (!_alive)
            return;
        _closing = true;
        _result = result;
        closeTimer.restart();
    }
    // A dismissal: free when closing or unchanged, else asked.
    function popRequested() {
        if (_closing || !dirty)
            return true;
        if (_confirming)
            return false;
        _confirming = true;
        return new Promise(resolve => {
            Sheets.showCommonDialog(saveQuestion, editor, {
                text: AppLocalizations.saveChanges,
                confirmText: AppLocalizations.save,
                cancelText: AppLocalizations.exit
            }, answer => {
                if (!editor._alive)
                    return resolve(false);
                editor._confirming = false;
                if (answer === true)
                    editor.save();
                else if (answer === false)
                    editor.close(undefined);
                resolve(false);
            });
        });
    }

    title: _isNew ? AppLocalizations.addLandingProxy : AppLocalizations.editLandingProxy
    actions: [
        CommonMinFilledButtonTheme {
            CommonFilledButton {
                objectName: "landingSaveButton"
                text: AppLocalizations.save
                onClicked: editor.save()
            }
        }
    ]

    Component.onDestruction: _alive = false

    // The sheet goes after the current frame.
    property var _result
    Timer {
        id: closeTimer
        interval: 0
        onTriggered: BaseNavigator.pop(editor, editor._result)
    }

    CommonPopScope {
        anchors.fill: parent
        popHandler: () => editor.popRequested()

        Flickable {
            anchors.fill: parent
            contentHeight: form.implicitHeight + 32
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            ColumnLayout {
                id: form
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 12

                LandingField {
                    id: nameField
                    objectName: "landingNameField"
                    Layout.fillWidth: true
                    label: AppLocalizations.name + " (" + AppLocalizations.optional + ")"
                    glyph: "\ue892"
                    text: editor._initialName
                }
                Column {
                    Layout.fillWidth: true
                    spacing: 4
                    Text {
                        text: AppLocalizations.protocolType
                        font.pixelSize: 12 * Theme.textScale
                        color: Theme.colorScheme.onSurfaceVariant
                    }
                    ComboBox {
                        objectName: "landingSchemeBox"
                        width: parent.width
                        implicitHeight: 48
                        // The control and its list in the theme's colours.
                        palette.button: Theme.colorScheme.surface
                        palette.buttonText: Theme.colorScheme.onSurface
                        palette.base: Theme.colorScheme.surfaceContainerHigh
                        palette.window: Theme.colorScheme.surfaceContainerHigh
                        palette.text: Theme.colorScheme.onSurface
                        palette.windowText: Theme.colorScheme.onSurface
                        palette.highlight: Theme.colorScheme.secondaryContainer
                        palette.highlightedText: Theme.colorScheme.onSecondaryContainer
                        palette.mid: Theme.colorScheme.outlineVariant
                        palette.dark: Theme.colorScheme.onSurfaceVariant
                        font.pixelSize: 16 * Theme.textScale
                        background: Rectangle {
                            radius: 4
                            color: "transparent"
                            border.width: 1
                            border.color: Theme.colorScheme.outlineVariant
                        }
                        model: LandingProxyForm.schemeLabels()
                        currentIndex: LandingProxyForm.schemeIndex(editor._scheme)
                        onActivated: index => editor._scheme = LandingProxyForm.schemeAt(index)
                    }
                }
                LandingField {
                    id: hostField
                    objectName: "landingHostField"
                    Layout.fillWidth: true
                    label: AppLocalizations.serverAddress
                    glyph: "\ue875"
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    check: text => editor.hostMessage(text)
                    text: editor._initialHost
                }
                LandingField {
                    id: portField
                    objectName: "landingPortField"
                    Layout.fillWidth: true
                    label: AppLocalizations.port
                    glyph: "\ue9ef"
                    inputMethodHints: Qt.ImhDigitsOnly
                    validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                    check: text => editor.portMessage(text)
                    text: editor._initialPort
                }
                Text {
                    Layout.topMargin: 8
                    text: AppLocalizations.authenticationInfo + " (" + AppLocalizations.optional + ")"
                    font.pixelSize: 14 * Theme.textScale
                    font.weight: Font.DemiBold
                    color: Theme.colorScheme.onSurface
                }
                LandingField {
                    id: usernameField
                    objectName: "landingUsernameField"
                    Layout.fillWidth: true
                    label: AppLocalizations.username
                    glyph: "\ue7fd"
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    text: editor._initialUsername
                }
                LandingField {
                    id: passwordField
                    objectName: "landingPasswordField"
                    Layout.fillWidth: true
                    label: AppLocalizations.password
                    glyph: "\ue897"
                    echoMode: editor._passwordHidden ? TextInput.Password : TextInput.Normal
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhSensitiveData
                    trailingGlyph: editor._passwordHidden ? "\ue8f5" : "\ue8f4"
                    onTrailingClicked: editor._passwordHidden = !editor._passwordHidden
                    onAccepted: editor.save()
                    text: editor._initialPassword
                }
            }
        }
    }

    Component {
        id: saveQuestion
        MessageDialog {}
    }
}
