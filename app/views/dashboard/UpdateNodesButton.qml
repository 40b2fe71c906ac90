import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Dashboard

// "Update Node": refreshes the account's subscription (when signed in) and
// updates every subscription profile; disabled with a spinner meanwhile.
Button {
    id: button

    property bool busy: false

    function updateNodes() {
        if (busy)
            return;
        busy = true;
        DashboardModel.updateNodes(DashboardModel.isLoggedIn);
    }

    objectName: "updateNodesButton"
    flat: true
    enabled: !busy
    text: AppLocalizations.updateNode
    font.pixelSize: 12 * Theme.textScale
    onClicked: updateNodes()
    Component.onCompleted: DashboardModel.controller = AppController
    icon.name: ""
    leftPadding: 32
    Connections {
        target: DashboardModel
        function onNodesUpdated() {
            button.busy = false;
        }
    }
    CommonIcon {
        visible: !button.busy
        anchors.verticalCenter: parent.verticalCenter
        x: 8
        glyph: "sync"
        size: 18
        color: Theme.colorScheme.primary
    }
    CommonCircleLoading {
        objectName: "updateNodesSpinner"
        visible: button.busy
        anchors.verticalCenter: parent.verticalCenter
        x: 10
        width: 14
        height: 14
    }
}
