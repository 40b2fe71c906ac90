import QtQuick
import Norvane.Widgets

// Keeps a live list at its end while `enable` is on: after a frame in which
// `dataSource` changed in content, the list scrolls to its end (200 ms,
// ease-out). Turning `enable` on scrolls there at once without counting as
// the user's scroll; any scroll by the user reports `cancelToEnd`.
QtObject {
    id: box

    // The list (a Flickable) and the items it shows.
    property Flickable flickable
    property var dataSource: []
    property bool enable: false
    property bool reversed: false
    signal cancelToEnd()

    property bool _suppress: false
    property bool _alive: true
    property var _lastSource: []
    property bool _wasEnabled: false

    function _sameContent(a, b) {
        if (!a || !b || a.length !== b.length)
            return false;
        for (let i = 0; i < a.length; ++i) {
            if (a[i] !== b[i])
                return false;
        }
        return true;
    }
    // After this frame: to the end, if not there; `done` runs either way.
    function _tryToEnd(done) {
        Qt.callLater(() => {
            const f = box.flickable;
            if (box._alive && f) {
                const end = box.reversed ? f.originY : Math.max(0, f.contentHeight - f.height) + f.originY;
                if (f.contentY !== end) {
                    toEnd.to = end;
                    toEnd.restart();
                }
            }
            if (done)
                toEnd.running ? box._afterScroll = done : done();
        });
    }
    property var _afterScroll: null
    function _reconfigure() {
        if (enable && !_wasEnabled) {
            _suppress = true;
            _tryToEnd(() => box._suppress = false);
        } else if (enable && !_sameContent(_lastSource, dataSource)) {
            _tryToEnd(null);
        }
        _wasEnabled = enable;
        _lastSource = dataSource ? dataSource.slice() : [];
    }

    onEnableChanged: _reconfigure()
    onDataSourceChanged: _reconfigure()
    Component.onCompleted: {
        _wasEnabled = enable;
        _lastSource = dataSource ? dataSource.slice() : [];
    }
    Component.onDestruction: _alive = false

    readonly property NumberAnimation toEnd: NumberAnimation {
        target: box.flickable
        property: "contentY"
        duration: Kit.motionDuration(200)
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        onFinished: {
            const after = box._afterScroll;
            box._afterScroll = null;
            if (after)
                after();
        }
    }
    readonly property Connections userScrolls: Connections {
        target: box.flickable
        function onMovementStarted() {
            if (!box._suppress)
                box.cancelToEnd();
        }
    }
}
