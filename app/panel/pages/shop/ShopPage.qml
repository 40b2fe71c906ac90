import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.PanelPages

// The shop: the panel's plans as cards, narrowed to cyclical or one-time
// plans by the chips, each card opening the payment sheet for its plan.
// Renewal and traffic-reset requests from the account card open the sheet
// once the plans are loaded.
CommonScaffold {
    id: page

    objectName: "shopView"
    title: AppLocalizations.shop

    function openPurchase(planId, preferredPeriod) {
        Sheets.showPopup(paymentSheet, page, {
            planId: planId,
            preferredPeriod: preferredPeriod
        });
    }

    Component.onCompleted: Shop.pageShown()
    Component.onDestruction: Shop.pageHidden()
    // The first load once the page is on screen.
    Timer {
        interval: 0
        running: true
        onTriggered: Shop.fetchPlans()
    }
    Connections {
        target: Shop
        function onPurchaseRequested(planId, preferredPeriod) {
            page.openPurchase(planId, preferredPeriod);
        }
    }

    actions: [
        CommonIconButton {
            objectName: "shopRefresh"
            glyph: "refresh"
            onClicked: Shop.fetchPlans()
        }
    ]

    Column {
        anchors.fill: parent
        anchors.topMargin: 8

        // The category bar.
        Item {
            width: parent.width
            height: visible ? 56 : 0
            visible: !Shop.loading && Shop.error.length === 0 && Shop.hasPlans
            Rectangle {
                anchors.centerIn: parent
                width: chips.width + 8
                height: 44
                radius: 22
                color: Theme.colorScheme.surfaceContainerHigh
                Row {
                    id: chips
                    anchors.centerIn: parent
                    spacing: 4
                    Repeater {
                        model: [AppLocalizations.labelAll, AppLocalizations.labelCyclical, AppLocalizations.labelOneTime]
                        delegate: Rectangle {
                            required property string modelData
                            required property int index
                            readonly property bool selected: Shop.category === index
                            objectName: "categoryChip" + index
                            width: chipText.implicitWidth + 32
                            height: 36
                            radius: 18
                            color: selected ? Theme.colorScheme.primary : "transparent"
                            Behavior on color {
                                ColorAnimation {
                                    duration: Kit.motionDuration(200)
                                }
                            }
                            Accessible.role: Accessible.Button
                            Accessible.name: modelData
                            Accessible.checked: selected
                            Text {
                                id: chipText
                                anchors.centerIn: parent
                                text: parent.modelData
                                font.bold: parent.selected
                                color: parent.selected ? Theme.colorScheme.onPrimary : Theme.colorScheme.onSurfaceVariant
                            }
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: Shop.category = parent.index
                            }
                        }
                    }
                }
            }
        }

        Item {
            width: parent.width
            height: parent.height - y
            BusyIndicator {
                objectName: "shopLoading"
                anchors.centerIn: parent
                visible: Shop.loading
                running: visible
            }
            Column {
                anchors.centerIn: parent
                width: Math.min(parent.width - 32, 480)
                spacing: 12
                visible: !Shop.loading && Shop.error.length > 0
                CommonIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    glyph: "error_outline"
                    size: 48
                    color: Theme.colorScheme.error
                }
                Text {
                    objectName: "shopError"
                    width: parent.width
                    text: Shop.error
                    color: Theme.colorScheme.error
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
                CommonFilledButton {
                    objectName: "shopRetry"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: AppLocalizations.retry
                    onClicked: Shop.fetchPlans()
                }
            }
            Text {
                objectName: "noAvailablePlans"
                anchors.centerIn: parent
                visible: !Shop.loading && Shop.error.length === 0 && Shop.cards.length === 0
                text: AppLocalizations.noAvailablePlans
                color: Theme.colorScheme.onSurfaceVariant
            }
            Flickable {
                id: grid
                anchors.fill: parent
                visible: !Shop.loading && Shop.error.length === 0 && Shop.cards.length > 0
                clip: true
                boundsBehavior: Flickable.DragOverBounds
                contentHeight: rows.height + 32
                readonly property real gridWidth: Math.min(width - 32, 1600)
                readonly property int columns: Shop.columnCount(gridWidth)
                readonly property real gap: 16
                Column {
                    id: rows
                    x: (grid.width - grid.gridWidth) / 2
                    y: 8
                    width: grid.gridWidth
                    spacing: grid.gap
                    // The delegates reach the grid through its id (Qt 6.4 binds no component scope).
                    // qmllint disable unqualified
                    Repeater {
                        model: Math.ceil(Shop.cards.length / grid.columns)
                        delegate: Row {
                            id: row
                            required property int index
                            spacing: grid.gap
                            Repeater {
                                model: grid.columns
                                delegate: Item {
                                    id: cell
                                    required property int index
                                    readonly property int planIndex: row.index * grid.columns + index
                                    width: (grid.gridWidth - grid.gap * (grid.columns - 1)) / grid.columns
                                    height: card.visible ? card.height : 1
                                    PlanCard {
                                        id: card
                                        width: parent.width
                                        visible: cell.planIndex < Shop.cards.length
                                        plan: visible ? Shop.cards[cell.planIndex] : ({})
                                        onPurchase: page.openPurchase(plan.id, "")
                                    }
                                }
                            }
                        }
                    }
                    // qmllint enable unqualified
                }
            }
        }
    }

    Component {
        id: paymentSheet
        PaymentSheet {}
    }
}
