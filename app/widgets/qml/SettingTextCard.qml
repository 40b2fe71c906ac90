import QtQuick
import Norvane.Theme

// An option card of the settings sheets: a plain card holding one text.
CommonCard {
    id: card

    // The text is the button's own `text`.
    Text {
        padding: 12
        text: card.text
        font.pixelSize: 14 * Theme.textScale
        color: card.foreground
    }
}
