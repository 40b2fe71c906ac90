import QtQuick
import Norvane.Theme
import Norvane.Widgets

// What a list page shows when it has nothing to list: the picture, 16 of
// gap and the label, centred across and placed so that 37.5 % of the free height lies above and 62.5 % below.
Item {
    id: status

    property string label
    // One of the seven pictures: LogEmptyIllustration, ProxyEmptyIllustration,
    // DataEmptyIllustration, ProfileEmptyIllustration, ScriptEmptyIllustration,
    // RuleEmptyIllustration, ConnectionEmptyIllustration.
    property Component illustration

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    Column {
        id: column
        objectName: "nullStatusContent"
        x: (status.width - width) / 2
        y: Math.max(0, status.height - height) * 0.375
        spacing: 16
        Loader {
            anchors.horizontalCenter: parent.horizontalCenter
            sourceComponent: status.illustration
        }
        Text {
            objectName: "nullStatusLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            text: status.label
            font.pixelSize: 16 * Theme.textScale
            font.weight: Font.Light
            color: Theme.colorScheme.onSurface
        }
    }
}
