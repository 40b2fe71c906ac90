import QtQuick
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller

// Shows the controller's message dialogs over `context` and hands each
// answer back (true, false, or undefined when dismissed).
Item {
    id: host

    property Item context: parent

    Component {
        id: messageDialog

        MessageDialog {}
    }

    Connections {
        target: AppController

        function onMessageRequested(id, text, title, confirmText, cancelText, cancelable) {
            Sheets.showCommonDialog(messageDialog, host.context, {
                objectName: "controllerMessage",
                text: text,
                title: title,
                confirmText: confirmText,
                cancelText: cancelText,
                cancelable: cancelable
            }, function (result) {
                AppController.answerMessage(id, result);
            });
        }
    }
}
