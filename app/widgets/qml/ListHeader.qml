import QtQuick
import Norvane.Theme

// A section's title row: label-large, weight 600, on-surface-variant at
// 80 %, with 8 after it; padding 16 left, 24 above, 8 right and below, each
// grown with the text, the top given by `topPadding`.
Text {
    leftPadding: 16 * Theme.apFactor
    topPadding: 24 * Theme.apFactor
    rightPadding: 16 * Theme.apFactor
    bottomPadding: 8 * Theme.apFactor
    width: parent ? parent.width : implicitWidth
    elide: Text.ElideRight
    font.pixelSize: 14 * Theme.textScale
    font.weight: 600
    color: Theme.withOpacity(Theme.colorScheme.onSurfaceVariant, 0.8)
}
