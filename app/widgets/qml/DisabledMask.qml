import QtQuick
import Norvane.Widgets

// Its content greyed out while `disabled`: each of red, green and blue
// becomes the colour's luminance lifted by 30 (of 255), alpha kept. The
// content stays the same item either way, so it keeps its state. Where the
// scene is drawn without shaders (the software renderer) the content is
// shown faded instead.
Item {
    id: mask

    property bool disabled: false
    default property alias content: holder.data
    readonly property bool greyscale: disabled && _shaders
    readonly property bool _shaders: holder.GraphicsInfo.api !== GraphicsInfo.Software
                                     && holder.GraphicsInfo.api !== GraphicsInfo.Unknown

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        objectName: "disabledMaskContent"
        anchors.fill: parent
        opacity: mask.disabled && !mask._shaders ? 0.5 : 1
        layer.enabled: mask.greyscale
        layer.effect: ShaderEffect {
            fragmentShader: "qrc:/shaders/disabled_mask.frag.qsb"
        }
    }
}
