import QtQuick
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller

// Shows the controller's message and update dialogs over `context` and hands
// each answer back (true, false, or undefined when dismissed).
Item {
    id: host

    property Item context: parent

    Component {
        id: messageDialog

        MessageDialog {}
    }

    Component {
        id: updateDialog

        UpdateDialog {}
    }

    Connections {
        target: AppController

        function onMessageRequested(id, text, title, confirmText, cancelText, cancelable, confirmFilled) {
            Sheets.showCommonDialog(messageDialog, host.context, {
                objectName: "controllerMessage",
                text: text,
                title: title,
                confirmText: confirmText,
                cancelText: cancelText,
                cancelable: cancelable,
                confirmFilled: confirmFilled
            }, function (result) {
                AppController.answerMessage(id, result);
            });
        }

        function onUpdateDialogRequested(id, tagName, body, isAutoCheck, forceUpdate, downloadAvailable, downloadUnavailableText, downloadUnavailableActionText, television) {
            Sheets.showCommonDialog(updateDialog, host.context, {
                objectName: "updateDialog",
                tagName: tagName,
                body: body,
                isAutoCheck: isAutoCheck,
                forceUpdate: forceUpdate,
                downloadAvailable: downloadAvailable,
                downloadUnavailableText: downloadUnavailableText,
                downloadUnavailableActionText: downloadUnavailableActionText,
                television: television
            }, function (result) {
                AppController.answerMessage(id, result);
            });
        }
    }
}
