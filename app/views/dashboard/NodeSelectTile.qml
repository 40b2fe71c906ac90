import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Controller
import Norvane.Dashboard

// The dashboard's node card: the node in use of the current group; a tap
// opens the node sheet (the groups as tabs with their nodes, a delay test
// and "Update Node"), or, for an expired account, a hint to buy a plan.
CommonCard {
    id: tile

    readonly property string selectionLine: {
        if (DashboardModel.isExpired)
            return AppLocalizations.noAvailableNodes;
        const group = DashboardModel.currentGroupName;
        if (group.length > 0)
            return DashboardModel.selectedProxyName.length > 0 ? DashboardModel.selectedProxyName : group;
        return AppLocalizations.autoSelect;
    }

    function openSheet() {
        if (DashboardModel.isExpired) {
            purchaseHint.open();
            return;
        }
        Sheets.showSheet(nodeSheet, tile, { maxWidth: 600 }, undefined);
    }

    objectName: "nodeSelectTile"
    implicitHeight: row.implicitHeight + 32
    tapAction: () => tile.openSheet()

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        Rectangle {
            implicitWidth: 44
            implicitHeight: 44
            radius: 12
            color: Theme.withOpacity(Theme.colorScheme.primary, 0.12)
            CommonIcon {
                anchors.centerIn: parent
                glyph: "public"
                size: 24
                color: Theme.colorScheme.primary
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                text: AppLocalizations.nodeSelect
                font.pixelSize: 14 * Theme.textScale
                color: Theme.colorScheme.onSurfaceVariant
            }
            Text {
                objectName: "selectionLine"
                Layout.fillWidth: true
                text: tile.selectionLine
                font.pixelSize: 16 * Theme.textScale
                font.bold: true
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.colorScheme.primary
            }
        }
        CommonIcon {
            glyph: "chevron_right"
            size: 24
            color: Theme.colorScheme.onSurfaceVariant
        }
    }

    // The purchase hint: red, with an action to the shop; it stays 3 s.
    Popup {
        id: purchaseHint
        objectName: "purchaseHint"
        parent: Overlay.overlay
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height - 24 : 0
        width: Math.min(560, parent ? parent.width - 32 : 360)
        padding: 12
        closePolicy: Popup.NoAutoClose
        onOpened: hideTimer.restart()
        background: Rectangle {
            radius: 8
            color: "#D32F2F"
        }
        contentItem: RowLayout {
            Text {
                Layout.fillWidth: true
                text: AppLocalizations.purchasePlanTip
                color: "white"
                wrapMode: Text.Wrap
            }
            Button {
                objectName: "purchaseAction"
                flat: true
                text: AppLocalizations.purchasePlan
                palette.buttonText: "white"
                onClicked: {
                    purchaseHint.close();
                    AppController.toPage("shop");
                }
            }
        }
        Timer {
            id: hideTimer
            interval: 3000
            onTriggered: purchaseHint.close()
        }
    }

    Component {
        id: nodeSheet
        AdaptiveSheetScaffold {
            id: sheet
            objectName: "nodeSheet"
            title: AppLocalizations.nodeSelect
            // A bottom sheet 70 % of the window high; a side sheet, like a page, as high as the window.
            implicitHeight: sheet.type === "bottomSheet" ? (sheet.Window.height || 600) * 0.7 : 0
            actions: [
                UpdateNodesButton {},
                Button {
                    objectName: "sheetDelayTest"
                    flat: true
                    text: AppLocalizations.delayTest
                    leftPadding: 32
                    onClicked: {
                        const view = tabView.item;
                        if (view && view.delayTestCurrentGroup)
                            view.delayTestCurrentGroup();
                    }
                    CommonIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 8
                        glyph: "network_ping"
                        size: 18
                        color: Theme.colorScheme.primary
                    }
                }
            ]
            Loader {
                id: tabView
                objectName: "sheetTabView"
                anchors.fill: parent
                source: DashboardModel.proxiesTabViewSource
                onLoaded: item.columns = Qt.binding(() => DashboardModel.nodeSheetColumns(tabView.width))
            }
        }
    }
}
