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
        _openPopups = _openPopups.concat([popup]);
        // The keyboard goes back where it was once the popup has closed (a
        // popup that took it leaves it with the window otherwise).
        const focused = window.activeFocusItem;
        popup.answered.connect(result => {
            _openPopups = _openPopups.filter(p => p !== popup);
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
        const open = _openPopups.slice().reverse();
        for (const popup of open)
            popup.close();
    }

    // Closes the newest sheet, dialog or menu opened here without a result;
    // answers whether one was open.
    function closeNewest() {
        if (_openPopups.length === 0)
            return false;
        _openPopups[_openPopups.length - 1].close();
        return true;
    }

    property var _openPopups: []

    // Made on first use: the routes use this singleton themselves.
    readonly property Component bottomSheetRoute: Qt.createComponent("BottomSheetRoute.qml")
    readonly property Component sideSheetRoute: Qt.createComponent("ModalSideSheetRoute.qml")
    readonly property Component messageDialog: Qt.createComponent("MessageDialog.qml")
}
