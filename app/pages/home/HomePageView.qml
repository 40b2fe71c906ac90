pragma ComponentBehavior: Bound
import QtQuick
import Norvane.Widgets
import Norvane.Home

// The pager of the shell's pages: one page per shown item, side by side;
// it moves only when the current page label changes (sliding in the mobile
// view when page animation is on, else jumping). Outside the mobile view
// each page has a page stack of its own, so pages opened from it stay in
// the page area. Kept pages live on while hidden; the others (the
// dashboard) are made anew each time they are shown. A page stays the same
// object while its item stays in the list, whatever comes and goes beside
// it (the width classes show different items): the sheets and dialogs it
// opened, and what was typed in them, live on with it.
Item {
    id: pager

    readonly property var _items: HomeState.items
    readonly property string _currentLabel: HomeState.pageLabel
    property real _offset: 0
    property bool _ready: false

    // Shows the page of `label`; without animation when `suppress` is set.
    function toPage(label, suppress) {
        if (!visible)
            return;
        const index = HomeState.pageIndex(label);
        if (index < 0)
            return;
        const target = index * width;
        slide.stop();
        if (HomeState.isAnimateToPage && HomeState.isMobile && !suppress) {
            slide.to = target;
            slide.start();
        } else {
            _offset = target;
        }
    }

    // Shows the current page without animation.
    function updatePageController() {
        toPage(HomeState.pageLabel, true);
    }

    // The view of the page of `label`, when it is built.
    function pageItem(label) {
        for (let i = 0; i < pages.count; ++i) {
            const page = pages.itemAt(i);
            if (page && page.objectName === "page_" + label)
                return _shownLoader(page);
        }
        return null;
    }

    function _shownLoader(item) {
        for (let i = 0; i < item.children.length; ++i) {
            const child = item.children[i];
            if (child.objectName === "pageLoader" && child.visible)
                return child;
            const found = _shownLoader(child);
            if (found)
                return found;
        }
        return null;
    }

    clip: true
    on_CurrentLabelChanged: if (_ready)
        toPage(_currentLabel, false)
    onWidthChanged: if (_ready)
        updatePageController()
    Component.onCompleted: {
        _offset = Math.max(0, HomeState.pageIndex(HomeState.pageLabel)) * width;
        _ready = true;
    }

    NumberAnimation {
        id: slide
        target: pager
        property: "_offset"
        duration: 300
        easing.type: Easing.OutCubic
    }

    // A slot goes when its item does or now names another page file. Only
    // a change of the list itself puts the pager straight (the items are
    // read again on every change of the navigation state).
    KeyedListModel {
        id: slots
        records: pager._items
        keyOf: item => [item.label, item.source, item.keep].join(" ")
        onSynced: if (pager._ready)
            pager.updatePageController()
    }

    Repeater {
        id: pages
        model: slots
        PageSlot {
            required property int index
            x: index * pager.width - pager._offset
            width: pager.width
            height: pager.height
            stacked: !HomeState.isMobile
        }
    }
}
