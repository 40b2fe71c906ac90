import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Editor
import Norvane.Profiles

// The edit form of one stored profile: its name; for a subscription the URL,
// auto update and its interval; the file row (edit in the editor page,
// upload). Nothing is stored before Save; the fields are checked when it is
// pressed. Leaving with pending file content asks whether to save it.
CommonPopScope {
    id: view
    objectName: "editProfileView"

    property alias profileId: form.profileId
    // Set once Save is first pressed: from then on the fields show their checks.
    property bool _checking: false

    function handleConfirm() {
        view._checking = true;
        let valid = nameField.validate();
        if (form.isSubscription)
            valid = urlField.validate() && valid;
        if (form.isSubscription && form.autoUpdate)
            valid = intervalField.validate() && valid;
        if (!valid)
            return;
        form.save(nameField.text, form.isSubscription ? urlField.text : form.url, form.autoUpdate,
                  intervalField.text, view, closes => {
                      if (closes)
                          BaseNavigator.pop(view);
                  });
    }
    function editProfileFile() {
        view._editorContent = form.editorContent();
        BaseNavigator.push(view, editorPage, text => {
            if (typeof text === "string")
                form.acceptEditorText(text);
        });
    }
    property string _editorContent

    popHandler: () => {
        if (!form.hasPendingFile)
            return true;
        return new Promise(resolve => form.ask(AppLocalizations.fileIsUpdate, view, confirmed => {
            if (confirmed === true) {
                view.handleConfirm();
                resolve(false);
            } else {
                resolve(true);
            }
        }));
    }

    ProfileEditForm {
        id: form
    }

    // The page loaders of this Qt refuse components bound to their file, so
    // the components below reach the view through the file's context.
    Component {
        id: editorPage
        EditorPage {
            id: editor
            title: form.editorTitle // qmllint disable unqualified
            content: view._editorContent // qmllint disable unqualified
            languages: ["yaml"]
            saveAction: (page, title, text) => form.checkEditorText(text, page, () => BaseNavigator.pop(page, text))
            popAction: (page, title, text) => {
                if (form.equalsEditorContent(text))
                    return true;
                return new Promise(resolve => form.ask(AppLocalizations.hasCacheChange, page, confirmed => {
                    if (confirmed === true) {
                        form.checkEditorText(text, page, () => BaseNavigator.pop(page, text));
                        resolve(false);
                    } else {
                        resolve(true);
                    }
                }));
            }
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 96
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 24

            CommonTextField {
                id: nameField
                objectName: "editName"
                Layout.fillWidth: true
                label: AppLocalizations.name
                text: form.label
                check: view._checking ? (t => form.nameError(t)) : null
            }
            CommonTextField {
                id: urlField
                objectName: "editUrl"
                visible: form.isSubscription
                Layout.fillWidth: true
                label: AppLocalizations.url
                multiline: true
                text: form.url
                check: view._checking ? (t => form.urlError(t)) : null
            }
            ListItem {
                objectName: "editAutoUpdate"
                visible: form.isSubscription
                Layout.fillWidth: true
                Layout.leftMargin: -16
                Layout.rightMargin: -16
                title: AppLocalizations.autoUpdate
                delegate: ({ kind: "switch", value: form.autoUpdate, onChanged: value => form.autoUpdate = value })
            }
            CommonTextField {
                id: intervalField
                objectName: "editInterval"
                visible: form.isSubscription && form.autoUpdate
                Layout.fillWidth: true
                label: AppLocalizations.autoUpdateInterval
                text: form.interval
                check: view._checking ? (t => form.intervalError(t)) : null
            }
            FadeThroughBox {
                objectName: "editFileRow"
                Layout.fillWidth: true
                Layout.preferredHeight: form.hasFile ? 96 : 0
                sourceComponent: form.hasFile ? fileRow : null
            }
        }
    }

    Component {
        id: fileRow
        Column {
            spacing: 8
            Text {
                text: AppLocalizations.profile
                font.pixelSize: 16 * Theme.textScale
                color: Theme.colorScheme.onSurface
            }
            Text {
                objectName: "editFileDesc"
                text: form.fileDesc // qmllint disable unqualified
                font.pixelSize: 12 * Theme.textScale
                color: Theme.withOpacity(Theme.colorScheme.onSurface, 0.8)
            }
            Row {
                spacing: 8
                CommonChip {
                    objectName: "editFileChip"
                    label: AppLocalizations.edit
                    avatar: "\ue3c9"
                    onPressed: view.editProfileFile() // qmllint disable unqualified
                }
                CommonChip {
                    objectName: "uploadFileChip"
                    label: AppLocalizations.upload
                    avatar: "\ue2c6"
                    onPressed: form.upload() // qmllint disable unqualified
                }
            }
        }
    }

    AbstractButton {
        id: saveButton
        objectName: "editSaveButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        implicitHeight: 56
        implicitWidth: contentItem.implicitWidth + 32
        onClicked: view.handleConfirm()
        background: Rectangle {
            radius: 16
            color: Theme.colorScheme.primary
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: Theme.colorScheme.onPrimary
                opacity: saveButton.down ? 0.12 : saveButton.hovered ? 0.08 : 0
            }
        }
        contentItem: Row {
            spacing: 8
            CommonIcon {
                glyph: "\ue161"
                color: Theme.colorScheme.onPrimary
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: AppLocalizations.save
                color: Theme.colorScheme.onPrimary
                font.pixelSize: 14 * Theme.textScale
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
