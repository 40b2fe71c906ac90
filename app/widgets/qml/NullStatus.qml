import QtQuick
import Norvane.Theme
import Norvane.Widgets

// What a list page shows when it has nothing to list: the picture, 16 of
// gap and the label, centred across and placed so that 37.5 % of the free height lies above and 62.5 % below.
Item {
    id: nullStatus

    property string label
    // One of the seven pictures: LogEmptyIllustration, ProxyEmptyIllustration,
    // DataEmptyIllustration, ProfileEmptyIllustration, ScriptEmptyIllustration,
    // RuleEmptyIllustration, ConnectionEmptyIllustration.
    property Component illustration

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    // The picture and label on a plain item around the column, placed from
    // the column's implicit size whenever a size changes. Not a binding: the
    // proxies page tears its layout down under a running binding, which
    // then read a destroyed item and looped.
    function place() {
        placed.x = Math.max(0, width - column.implicitWidth) / 2;
        placed.y = Math.max(0, height - column.implicitHeight) * 0.375;
    }
    onWidthChanged: place()
    onHeightChanged: place()
    Component.onCompleted: place()

    Item {
        id: placed
        objectName: "nullStatusContent"
        width: column.implicitWidth
        height: column.implicitHeight

        Column {
            id: column
            spacing: 16
            onImplicitWidthChanged: nullStatus.place()
            onImplicitHeightChanged: nullStatus.place()
            Loader {
                anchors.horizontalCenter: parent.horizontalCenter
                sourceComponent: nullStatus.illustration
            }
            Text {
                objectName: "nullStatusLabel"
                anchors.horizontalCenter: parent.horizontalCenter
                text: nullStatus.label
                font.pixelSize: 16 * Theme.textScale
                font.weight: Font.Light
                color: Theme.colorScheme.onSurface
            }
        }
    }
}
