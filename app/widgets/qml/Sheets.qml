pragma Singleton
import QtQml
import Norvane.Theme
import Norvane.Widgets

// Shows content over the current page in the form that suits the window:
// dialogs, bottom sheets, side sheets and pushed pages. The form is picked
// from the window's width at the moment of the call; a later resize does
// not change an open sheet. Each call answers through `onResult` once: with
// the value the content closed with (BaseNavigator.pop(item, value)), or
// undefined when it was dismissed.
//
// A builder is a Component; when its object has a `type` property it is
// told how it is shown: "bottomSheet", "sideSheet" or "page".
QtObject {
    readonly property real defaultSideSheetWidth: 360

    // The view mode of the window showing `context`, now.
    function viewMode(context) {
        const window = Kit.windowOf(context);
        return Theme.viewModeForWidth(window ? window.width : NaN);
    }

    // A modal dialog over the window; `properties` are set on it when made.
    function showCommonDialog(component, context, properties, onResult) {
        return _open(component, context, properties, onResult);
    }
    function showCommonInputDialog(component, context, properties, onResult) {
        return _open(component, context, properties, onResult);
    }

    // A message answering true (confirm), false (cancel) or nothing.
    function showMessage(context, text, onResult) {
        return _open(messageDialog, context, { text: text }, onResult);
    }

    // A bottom sheet in the mobile view, else a side sheet `props.maxWidth`
    // wide at most (360 when absent).
    function showSheet(builder, context, props, onResult) {
        const p = props || {};
        if (viewMode(context) === "mobile")
            return _open(bottomSheetRoute, context, { builder: builder }, onResult);
        return showModalSideSheet(builder, p.maxWidth, context, false, onResult);
    }

    // A pushed page in the mobile view or with `props.forcePage`, else a side
    // sheet `props.maxWidth` wide at most (360 when absent), the page behind
    // blurred with `props.blur`.
    function showExtend(context, builder, props, onResult) {
        const p = props || {};
        if (viewMode(context) === "mobile" || p.forcePage === true)
            return BaseNavigator.push(context, builder, onResult);
        return showModalSideSheet(builder, p.maxWidth, context, p.blur === true, onResult);
    }

    function showModalSideSheet(builder, maxWidth, context, filter, onResult) {
        return _open(sideSheetRoute, context, {
            builder: builder,
            maxWidth: maxWidth === undefined || maxWidth === null ? defaultSideSheetWidth : maxWidth,
            filter: filter === true,
            behind: filter === true ? BaseNavigator.navigatorOf(context) : null
        }, onResult);
    }

    // A popup made from `component` over the window (CommonPopupBox's route).
    function showPopup(component, context, properties, onResult) {
        return _open(component, context, properties, onResult);
    }

    function _open(component, context, properties, onResult) {
        const window = Kit.windowOf(context);
        if (!window) {
            console.warn("Sheets: the calling item is not shown in a window");
            return null;
        }
        const popup = component.createObject(window.contentItem, properties || {});
        _opened = _opened.concat([{ popup: popup, context: context }]);
        // The keyboard goes back where it was once the popup has closed (a
        // popup that took it leaves it with the window otherwise).
        const focused = window.activeFocusItem;
        popup.answered.connect(result => {
            _opened = _opened.filter(entry => entry.popup !== popup);
            popup.destroy();
            // The item may be gone meanwhile (a page rebuilt by the answer's
            // predecessor, such as a language change).
            if (focused && focused !== window.contentItem && typeof focused.forceActiveFocus === "function")
                focused.forceActiveFocus();
            if (onResult)
                onResult(result);
        });
        popup.open();
        return popup;
    }

    // Closes every sheet and dialog opened here, the newest first, each
    // without a result (as if dismissed).
    function closeAll() {
        const open = _opened.slice().reverse();
        for (const entry of open)
            entry.popup.close();
    }

    // Closes the newest sheet, dialog or menu opened here without a result;
    // answers whether one was open.
    function closeNewest() {
        if (_opened.length === 0)
            return false;
        _opened[_opened.length - 1].popup.close();
        return true;
    }

    // Takes away at once, without a result, every sheet and dialog opened
    // from inside `root` or from inside one of those: `root` is going for
    // good (the signed-in shell at a sign-out), and with it the components
    // and handlers they were made from, so none of them can close itself.
    function dropFrom(root) {
        const gone = [root];
        const kept = [];
        for (const entry of _opened) {
            if (BaseNavigator.isInside(entry.context, gone)) {
                gone.push(entry.popup.contentItem);
                entry.popup.destroy();
            } else {
                kept.push(entry);
            }
        }
        _opened = kept;
    }

    // {popup, context}: what is open, the oldest first, and the item it was
    // opened from.
    property var _opened: []

    // Made on first use: the routes use this singleton themselves.
    readonly property Component bottomSheetRoute: Qt.createComponent("BottomSheetRoute.qml")
    readonly property Component sideSheetRoute: Qt.createComponent("ModalSideSheetRoute.qml")
    readonly property Component messageDialog: Qt.createComponent("MessageDialog.qml")
}
