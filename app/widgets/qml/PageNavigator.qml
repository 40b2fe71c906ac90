import QtQuick
import QtQuick.Window
import Norvane.Widgets

// A stack of pages: the first page (its children) and the routes pushed
// over it by BaseNavigator. The back action (maybePop, Escape, the Back
// key) asks the top page's CommonPopScope first when it has one.
Item {
    id: navigator

    default property alias firstPage: base.data
    readonly property int depth: _routes.length
    readonly property Item currentRoute: _routes.length > 0 ? _routes[_routes.length - 1] : null
    readonly property real windowWidth: Window.width
    // Whether pages pushed from the items inside it land here; when off,
    // they go to the next stack out.
    property bool takesPages: true
    readonly property bool _isPageNavigator: takesPages
    property var _routes: []
    // The item each route was opened from.
    property var _origins: []

    // Shows `page` in a new route made from `routeComponent`, with the
    // route's `properties` (such as the row it grows from); `origin` is the
    // item it was opened from.
    function push(routeComponent, page, onResult, properties, origin) {
        const below = currentRoute;
        const settings = Object.assign({
            page: page,
            resultHandler: onResult || null,
            z: _routes.length + 1
        }, properties || {});
        const route = routeComponent.createObject(navigator, settings);
        if (below)
            below.above = route;
        route.closed.connect(() => _remove(route));
        _routes = _routes.concat([route]);
        _origins = _origins.concat([origin || null]);
        route.start();
        return route;
    }

    // The back action on the top route; answers whether there was one.
    function maybePop() {
        if (!currentRoute)
            return false;
        currentRoute.maybePop();
        return true;
    }

    // Closes every route over the first page, the top one first, each
    // without a result.
    function popToFirst() {
        const routes = _routes.slice().reverse();
        for (const route of routes)
            route.finish(undefined);
    }

    function _remove(route) {
        const index = _routes.indexOf(route);
        if (index < 0)
            return;
        if (index > 0)
            _routes[index - 1].above = route.above;
        const copy = _routes.slice();
        copy.splice(index, 1);
        _routes = copy;
        const origins = _origins.slice();
        origins.splice(index, 1);
        _origins = origins;
    }

    // Takes away at once, without a result, every route opened from inside
    // `root` or from inside one of those: `root` is going for good (the
    // signed-in shell at a sign-out), and with it the components and
    // handlers they were made from, so none of them can close itself.
    function dropFrom(root) {
        const gone = [root];
        const routes = [];
        const origins = [];
        for (let i = 0; i < _routes.length; ++i) {
            if (BaseNavigator.isInside(_origins[i], gone)) {
                gone.push(_routes[i]);
                _routes[i].destroy();
            } else {
                routes.push(_routes[i]);
                origins.push(_origins[i]);
            }
        }
        for (let i = 0; i < routes.length; ++i)
            routes[i].above = i + 1 < routes.length ? routes[i + 1] : null;
        _routes = routes;
        _origins = origins;
    }

    Keys.onEscapePressed: event => event.accepted = maybePop()
    Keys.onBackPressed: event => event.accepted = maybePop()

    Item {
        id: base
        anchors.fill: parent
        // The first page moves aside as a shared-axis page covers it.
        readonly property Item firstRoute: navigator._routes.length > 0 ? navigator._routes[0] : null
        x: firstRoute && firstRoute.sharedAxis ? -30 * Kit.bezier(0.4, 0, 0.2, 1, firstRoute.progress) : 0
    }
}
