import QtQuick
import Norvane.Widgets
import Norvane.Home

// Back handling of the shell: a back request closes what is open over the
// current page (a sheet, dialog or menu, else a page opened from within
// it); with nothing open a back request goes to the controller's
// back-or-exit, while Escape does nothing. The shell itself is never
// closed by it.
FocusScope {
    id: container

    property HomePageView pageView: null
    default property alias content: holder.data
    signal backOrExit

    // Answers false: the shell stays. `closingOnly`: a desktop's Escape,
    // which closes what is open but never hides the window or quits the
    // app from a main page.
    function backRequested(closingOnly) {
        if (Sheets.closeNewest())
            return false;
        const page = pageView ? pageView.pageItem(HomeState.pageLabel) : null;
        const navigator = BaseNavigator.navigatorOf(page || container);
        if (navigator && navigator.depth > 0)
            navigator.maybePop();
        else if (closingOnly !== true)
            backOrExit();
        return false;
    }

    Keys.onEscapePressed: event => {
        event.accepted = true;
        backRequested(true);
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
