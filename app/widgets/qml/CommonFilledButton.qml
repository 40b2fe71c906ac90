import QtQuick
import QtQuick.Controls
import Norvane.Theme

// The app's filled button: primary with on-primary text, 18 × 12 inside,
// at least 64 × 44, corners of 12, an on-primary wash while pressed or
// hovered. Below a CommonMinFilledButtonTheme it is compact: 8 beside the
// text and none above or below, no minimum size, corners of 8.
Button {
    id: button

    // Set by an enclosing CommonMinFilledButtonTheme.
    property bool minFilledButtonStyle: false

    leftPadding: minFilledButtonStyle ? 8 : 18
    rightPadding: leftPadding
    topPadding: minFilledButtonStyle ? 0 : 12
    bottomPadding: topPadding
    implicitWidth: Math.max(minFilledButtonStyle ? 0 : 64, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(minFilledButtonStyle ? 32 : 44, implicitContentHeight + topPadding + bottomPadding)
    contentItem: Text {
        text: button.text
        font: button.font
        color: button.enabled ? Theme.colorScheme.onPrimary : Theme.withOpacity(Theme.colorScheme.onSurface, 0.38)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: button.minFilledButtonStyle ? 8 : 12
        color: button.enabled ? Theme.colorScheme.primary : Theme.withOpacity(Theme.colorScheme.onSurface, 0.12)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.withOpacity(Theme.colorScheme.onPrimary, 0.08)
            visible: button.down || button.hovered
        }
    }
}
