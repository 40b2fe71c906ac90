import QtQuick
import Norvane.Widgets
import Norvane.Home

// Back handling of the shell: a back request closes a page opened from
// within the current page; with none open it goes to the controller's
// back-or-exit. The shell itself is never closed by it.
FocusScope {
    id: container

    property HomePageView pageView: null
    default property alias content: holder.data
    signal backOrExit

    // Answers false: the shell stays.
    function backRequested() {
        const page = pageView ? pageView.pageItem(HomeState.pageLabel) : null;
        const navigator = BaseNavigator.navigatorOf(page || container);
        if (navigator && navigator.depth > 0)
            navigator.maybePop();
        else
            backOrExit();
        return false;
    }

    Keys.onEscapePressed: event => {
        event.accepted = true;
        backRequested();
    }
    Keys.onBackPressed: event => {
        event.accepted = true;
        backRequested();
    }

    Item {
        id: holder
        anchors.fill: parent
    }
}
