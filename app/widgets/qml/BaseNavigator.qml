pragma Singleton
import QtQml
import Norvane.Theme

// Pushes pages on the nearest PageNavigator and closes the nearest route
// (page, sheet or dialog) with a result. A page arrives through the
// shared-axis transition of CommonRoute in the mobile view and through the
// fade of CommonDesktopRoute on wider windows. (It does without the
// module's own import, which would make it depend on Sheets, which uses it.)
QtObject {
    // Builds `page` (a Component) in a new route; `onResult` receives the
    // value the page is closed with, or undefined.
    function push(context, page, onResult) {
        const navigator = navigatorOf(context);
        if (!navigator) {
            console.warn("BaseNavigator: no PageNavigator above the calling item");
            return null;
        }
        const mobile = Theme.viewModeForWidth(navigator.windowWidth) === "mobile";
        return navigator.push(mobile ? commonRoute : desktopRoute, page, onResult, undefined, context);
    }

    // Opens `page` from `row` with the card-to-page transition: the page
    // grows out of the row's rectangle and shrinks back into it.
    function openContainer(row, page, onResult) {
        const navigator = navigatorOf(row);
        if (!navigator) {
            console.warn("BaseNavigator: no PageNavigator above the calling item");
            return null;
        }
        return navigator.push(commonRoute, page, onResult, { sourceItem: row }, row);
    }

    // Closes the route holding `item` with `result`; answers whether there was one.
    function pop(item, result) {
        const route = routeOf(item);
        if (!route)
            return false;
        route.finish(result);
        return true;
    }

    // Whether `item` is one of `roots` or inside one of them.
    function isInside(item, roots) {
        for (let i = item; i; i = i.parent) {
            if (roots.includes(i))
                return true;
        }
        return false;
    }

    function navigatorOf(item) {
        return _nearest(item, "_isPageNavigator");
    }
    function routeOf(item) {
        return _nearest(item, "_isKitRoute");
    }
    function _nearest(item, marker) {
        for (let i = item; i; i = i.parent) {
            if (i[marker] === true)
                return i;
        }
        return null;
    }

    // Made on first use: the routes use this singleton themselves.
    readonly property Component commonRoute: Qt.createComponent("CommonRoute.qml")
    readonly property Component desktopRoute: Qt.createComponent("CommonDesktopRoute.qml")
}
