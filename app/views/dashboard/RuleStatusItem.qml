import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane.Theme
import Norvane.Widgets

// One added rule with its on/off switch. It changes nothing itself: the
// switch reports its new value, a click elsewhere the opposite of `isOn`.
Item {
    id: item

    property bool isOn: false
    // {id, value}: the rule line is `value`.
    property var rule: ({})
    signal changed(bool value)

    objectName: "ruleStatusItem"
    implicitHeight: card.implicitHeight + 8

    CommonCard {
        id: card
        y: 4
        width: parent.width
        filled: true
        radius: 18
        tapAction: () => item.changed(!item.isOn)
        implicitHeight: row.implicitHeight + 32

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12
            Text {
                objectName: "ruleLine"
                Layout.fillWidth: true
                text: item.rule.value || ""
                font: Kit.toJetBrainsMono(Qt.font({
                    pixelSize: 14 * Theme.textScale
                }))
                wrapMode: Text.WrapAnywhere
                color: card.foreground
            }
            Switch {
                objectName: "ruleSwitch"
                checked: item.isOn
                onToggled: {
                    const value = checked;
                    checked = Qt.binding(() => item.isOn);
                    item.changed(value);
                }
            }
        }
    }
}
