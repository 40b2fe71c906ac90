import QtQuick
import Norvane.Widgets

// Switches to a new `sourceComponent` (or a new `key`) with a fade through
// over 300 ms: the old content fades out in the first 30 %, the new one
// fades in and grows from 0.92 in the rest. Both sit at `alignment`.
ContentSwitcher {
    id: box

    property int alignment: Qt.AlignLeft | Qt.AlignVCenter

    onSlotAdded: slot => _place(slot)
    function _place(item) {
        item.x = Qt.binding(() => (box.alignment & Qt.AlignRight) ? box.width - item.width
                                  : (box.alignment & Qt.AlignHCenter) ? (box.width - item.width) / 2 : 0);
        item.y = Qt.binding(() => (box.alignment & Qt.AlignTop) ? 0
                                  : (box.alignment & Qt.AlignBottom) ? box.height - item.height
                                  : (box.height - item.height) / 2);
    }
    switchIn: Component {
        Item {
            id: slot
            property Component content
            property real t: 0
            property bool leaving: false
            function leave() {
                leaving = true;
                out.start();
            }
            implicitWidth: inner.implicitWidth
            implicitHeight: inner.implicitHeight
            width: implicitWidth
            height: implicitHeight
            opacity: leaving ? 1 - Math.min(1, t / 0.3) : Math.max(0, (t - 0.3) / 0.7)
            scale: leaving ? 1 : 0.92 + 0.08 * Kit.bezier(0, 0, 0.2, 1, Math.max(0, (t - 0.3) / 0.7))
            Loader {
                id: inner
                sourceComponent: slot.content
            }
            NumberAnimation on t {
                from: 0
                to: 1
                duration: Kit.motionDuration(300)
            }
            NumberAnimation {
                id: out
                target: slot
                property: "t"
                from: 0
                to: 1
                duration: Kit.motionDuration(300)
                onFinished: box.dropped(slot)
            }
        }
    }
}
