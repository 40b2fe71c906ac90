import QtQuick
import Norvane.Widgets

// Lets a page decide whether a back action leaves it. `popHandler(scope)`
// answers true to leave, at once or through a Promise (after asking the
// user, say); false keeps the page (the handler may have closed it with a
// result itself). Closing the page from code does not ask.
Item {
    id: scope

    property var popHandler: null
    default property alias content: holder.data
    property Item _route: null
    property bool _alive: true

    function backAttempted() {
        const answer = popHandler ? popHandler.call(scope, scope) : true;
        Promise.resolve(answer).then(leave => {
            if (leave === true && scope._alive)
                BaseNavigator.pop(scope);
        });
    }

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Component.onCompleted: {
        _route = BaseNavigator.routeOf(scope);
        if (_route)
            _route.popScope = scope;
    }
    Component.onDestruction: {
        _alive = false;
        if (_route && _route.popScope === scope)
            _route.popScope = null;
    }

    Item {
        id: holder
        anchors.fill: parent
    }
}
