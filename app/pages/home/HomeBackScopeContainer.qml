import QtQuick
import Norvane.Widgets
import Norvane.Home

// Back handling of the shell: a back request closes what is open over the
// current page (a sheet, dialog or menu, else a page opened from within
// it); with nothing open it goes to the controller's back-or-exit. The
// shell itself is never closed by it.
FocusScope {
    id: container

    property HomePageView pageView: null
    default property alias content: holder.data
    signal backOrExit

    // Answers false: the shell stays.
    function backRequested() {
        if (Sheets.closeNewest())
            return false;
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
