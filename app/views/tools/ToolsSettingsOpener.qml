import QtQuick
import Norvane.Widgets

// Opens the settings hub from `context`: a side sheet 760 wide at most; in
// a window 600 wide or less, the placement the window's view mode asks for
// (a pushed page in the mobile view).
QtObject {
    readonly property Component hub: Component {
        ToolsView {}
    }

    function open(context) {
        const window = Kit.windowOf(context);
        const width = window ? window.width : NaN;
        if (!(width <= 600))
            Sheets.showModalSideSheet(hub, 760, context, false, undefined);
        else
            Sheets.showExtend(context, hub, { maxWidth: 760, blur: false, forcePage: false }, undefined);
    }
}
