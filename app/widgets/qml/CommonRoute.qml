import QtQuick
import Norvane.Theme
import Norvane.Widgets

// A pushed page of the mobile view: it arrives with a horizontal shared-axis
// transition over 300 ms (and leaves the same way): the surface colour
// covers the page below while the new page slides 30 in from the right and
// fades in; the page below slides 30 to the left.
//
// With `sourceItem` (a list row) it is the card-to-page transition instead:
// a surface-coloured container grows from the row's rectangle to the whole
// navigator (ease-in-out, 300 ms) with a live copy of the row in it; the
// page fades in during the second fifth of the motion. The row keeps its
// place but is hidden until the container has shrunk back into it.
Item {
    id: route

    property Component page
    property var resultHandler: null
    property int duration: 300
    property bool sharedAxis: sourceItem === null
    property Item sourceItem: null
    readonly property bool container: sourceItem !== null
    // 0 when out, 1 when in place: the route's own animation.
    property real progress: 0
    // The route pushed over this one: its animation moves this page aside.
    property Item above: null
    // The CommonPopScope of the page, asked before a back action leaves it.
    property Item popScope: null
    readonly property Item pageItem: loader.item as Item
    readonly property bool closing: _closing
    readonly property bool _isKitRoute: true
    property bool _closing: false
    property var _result
    property rect _from
    property bool _interrupted: false
    signal closed()

    function start() {
        if (container)
            _measure();
        opening.start();
    }
    // Leaves with `result`; a second call while leaving changes nothing.
    function finish(result) {
        if (_closing)
            return;
        _closing = true;
        _result = result;
        // Back mid-way: the same curve both ways, the sequences unflipped.
        _interrupted = opening.running;
        opening.stop();
        if (container)
            _measure();
        closingAnimation.start();
    }
    function maybePop() {
        if (_closing)
            return;
        if (popScope)
            popScope.backAttempted();
        else
            finish(undefined);
    }
    // The row's rectangle in the navigator, taken at the start of each motion
    // (the list may have scrolled or the window changed meanwhile).
    function _measure() {
        if (!sourceItem || !parent)
            return;
        const p = sourceItem.mapToItem(parent, 0, 0);
        _from = Qt.rect(p.x, p.y, sourceItem.width, sourceItem.height);
        sourceItem.opacity = 0;
    }
    function _end() {
        if (container && sourceItem)
            sourceItem.opacity = 1;
        const handler = resultHandler;
        const result = _result;
        closed();
        route.destroy();
        if (handler)
            handler(result);
    }

    anchors.fill: parent
    opacity: sharedAxis || container ? 1 : progress
    Component.onDestruction: if (container && sourceItem) sourceItem.opacity = 1

    NumberAnimation {
        id: opening
        target: route
        property: "progress"
        to: 1
        duration: Kit.motionDuration(route.duration)
    }
    SequentialAnimation {
        id: closingAnimation
        NumberAnimation {
            target: route
            property: "progress"
            to: 0
            duration: Kit.motionDuration(route.duration)
        }
        ScriptAction {
            script: route._end()
        }
    }

    readonly property real _moved: route.above && route.above.sharedAxis ? route.above.progress : 0

    // The container of the card-to-page transition: eased growth, and the
    // page's opacity by fifths (flipped while closing unless interrupted).
    readonly property real _eased: !_closing || _interrupted ? Kit.bezier(0.4, 0, 0.2, 1, progress)
                                                             : 1 - Kit.bezier(0.4, 0, 0.2, 1, 1 - progress)
    readonly property rect _box: Qt.rect(_from.x * (1 - _eased), _from.y * (1 - _eased),
                                         _from.width + (width - _from.width) * _eased,
                                         _from.height + (height - _from.height) * _eased)
    readonly property real _pageOpacity: !_closing || _interrupted
                                         ? Math.min(1, Math.max(0, (progress - 0.2) / 0.2))
                                         : Math.min(1, Math.max(0, (progress - 0.6) / 0.2))

    Rectangle {
        id: containerBox
        objectName: "openContainer"
        visible: route.container
        z: 1
        x: route._box.x
        y: route._box.y
        width: route._box.width
        height: route._box.height
        color: Theme.colorScheme.surface
        clip: true
        antialiasing: true
        ShaderEffectSource {
            width: route._from.width * parent.width / Math.max(1, route._from.width)
            height: route._from.height * parent.width / Math.max(1, route._from.width)
            sourceItem: route.container && route.progress < 1 ? route.sourceItem : null
            live: true
            hideSource: false
        }
    }
    Rectangle {
        anchors.fill: parent
        visible: route.sharedAxis
        color: Theme.colorScheme.surface
        opacity: Math.min(1, route.progress / 0.3)
    }
    // Swallows input behind the page while it covers the one below.
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true
        // The mouse's back button is the back action of the page above.
        onPressed: mouse => {
            if (mouse.button === Qt.BackButton)
                route.maybePop();
        }
    }
    Loader {
        id: loader
        objectName: "routePage"
        width: route.width
        height: route.height
        // Inside the growing container while the card-to-page transition runs.
        parent: route.container ? containerBox : route
        x: route.container ? 0 : route.sharedAxis ? 30 * (1 - Kit.bezier(0.4, 0, 0.2, 1, route.progress))
                              - 30 * Kit.bezier(0.4, 0, 0.2, 1, route._moved) : 0
        opacity: route.container ? route._pageOpacity
                                 : route.sharedAxis ? Math.max(0, (route.progress - 0.3) / 0.7) : 1
        sourceComponent: route.page
        onLoaded: if (item.type !== undefined) item.type = "page"
    }
}
