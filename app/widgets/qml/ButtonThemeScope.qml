import QtQuick

// Gives the kit's buttons below it a style: each descendant holding the
// boolean property `styleFlag` has it set, those already there when the
// scope is complete and those added to its content later.
Item {
    id: scope

    property string styleFlag
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    function _apply(item) {
        if (!item)
            return;
        if (item[scope.styleFlag] !== undefined)
            item[scope.styleFlag] = true;
        for (let i = 0; i < item.children.length; ++i)
            _apply(item.children[i]);
    }

    Item {
        id: holder
        anchors.fill: parent
        onChildrenChanged: if (scope._complete) scope._apply(holder)
    }
    property bool _complete: false
    Component.onCompleted: {
        _complete = true;
        _apply(holder);
    }
}
