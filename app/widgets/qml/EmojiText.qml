import QtQuick
import Norvane.Widgets

// Text whose emoji are drawn in the emoji font ("Twemoji"), the rest in the
// text's own font: one paragraph, cut after `maxLines` (clipped unless
// `overflow` says otherwise).
Text {
    id: label

    // The text to show (`text` holds the runs made from it).
    property string source
    property int maxLines: 0
    property int overflow: Text.ElideNone

    text: Kit.emojiMarkup(source)
    textFormat: Text.StyledText
    maximumLineCount: maxLines > 0 ? maxLines : undefined
    elide: overflow
    clip: overflow === Text.ElideNone
    wrapMode: maxLines === 1 ? Text.NoWrap : Text.Wrap
}
