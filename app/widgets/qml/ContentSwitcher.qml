import QtQuick

// Shows `sourceComponent`, and switches to a new one (or to the same one
// under a new `key`) through `switchIn`: each content is made in a slot
// from `switchIn` that animates its arrival by itself and has a leave()
// that animates its departure and ends with `dropped(slot)`.
Item {
    id: switcher

    property Component sourceComponent
    property var key
    property Component switchIn
    readonly property Item current: _items.length > 0 ? _items[_items.length - 1] : null
    property var _items: []
    signal slotAdded(Item slot)

    implicitWidth: current ? current.implicitWidth : 0
    implicitHeight: current ? current.implicitHeight : 0

    function dropped(slot) {
        _items = _items.filter(i => i !== slot);
        slot.destroy();
    }
    function _switch() {
        const old = current;
        const slot = sourceComponent && switchIn ? switchIn.createObject(switcher, { content: sourceComponent })
                                                 : null;
        if (old)
            old.leave();
        if (!slot)
            return;
        _items = _items.concat([slot]);
        slotAdded(slot);
    }

    // The first content is made once the switcher is complete: while it is
    // being made, a change reported for `key` or `sourceComponent` would
    // add a slot that the list's own first value then forgets (shown for
    // good, never left).
    property bool _complete: false
    Component.onCompleted: {
        _complete = true;
        _switch();
    }
    onSourceComponentChanged: if (_complete)
        _switch()
    onKeyChanged: if (_complete)
        _switch()
}
