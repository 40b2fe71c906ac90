pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Norvane.L10n
import Norvane.Widgets
import Norvane.Config

// The five listener ports edited together: the mixed port always, the
// others while "more" is open. Submit writes all five once the shown fields
// pass; reset asks first, then puts the defaults back.
CommonDialog {
    id: dialog

    required property EngineSettings settings
    // The ports as they were when the dialog opened.
    readonly property var ports: Array.from(settings.ports)
    property bool more: false

    function field(index) {
        return fields.itemAt(index);
    }
    function texts() {
        const all = [];
        for (let i = 0; i < fields.count; ++i)
            all.push(field(i) ? field(i).text : "");
        return all;
    }
    function handleUpdate() {
        let passed = true;
        for (let i = 0; i < (more ? fields.count : 1); ++i)
            passed = field(i).validate() && passed;
        if (passed && settings.writePorts(texts(), more))
            finish(true);
    }
    function handleReset() {
        Sheets.showMessage(dialog.contentItem, AppLocalizations.resetTip, answer => {
            if (answer !== true)
                return;
            dialog.settings.resetPorts();
            dialog.finish(true);
        });
    }

    title: AppLocalizations.port

    actions: [
        Button {
            objectName: "portSubmitButton"
            flat: true
            text: AppLocalizations.submit
            onClicked: dialog.handleUpdate()
        },
        Button {
            objectName: "portResetButton"
            flat: true
            text: AppLocalizations.reset
            onClicked: dialog.handleReset()
        },
        Item {
            width: 48
            height: 1
        },
        CommonIconButton {
            objectName: "portMoreButton"
            glyph: dialog.more ? "\ue5ce" : "\ue5cf"
            onClicked: dialog.more = !dialog.more
        }
    ]

    Column {
        width: parent ? parent.width : implicitWidth
        spacing: 24

        Repeater {
            id: fields
            model: [
                { name: "mixedPortField", label: AppLocalizations.mixedPort },
                { name: "httpPortField", label: AppLocalizations.port },
                { name: "socksPortField", label: AppLocalizations.socksPort },
                { name: "redirPortField", label: AppLocalizations.redirPort },
                { name: "tproxyPortField", label: AppLocalizations.tproxyPort }
            ]
            CommonTextField {
                required property var modelData
                required property int index
                objectName: modelData.name
                label: modelData.label
                visible: index === 0 || dialog.more
                check: () => dialog.settings.portError(dialog.texts(), index)
                onAccepted: dialog.handleUpdate()
                Component.onCompleted: text = dialog.ports[index]
            }
        }
    }
}
