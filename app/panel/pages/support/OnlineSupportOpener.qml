import QtQuick
import Norvane.Widgets
import Norvane.PanelPages

// Opens the support chat in a side sheet 700 wide at most, on every window
// size; one sheet at a time.
QtObject {
    id: opener

    // The configuration (live, else cached) offers the chat.
    readonly property bool offered: PanelAuth.onlineSupportOffered
    property string _chatType
    property string _link
    // qmllint disable unqualified
    property Component page: Component {
        OnlineSupportPage {
            chatType: opener._chatType
            link: opener._link
        }
    }
    // qmllint enable unqualified

    function openOffered(context) {
        open(context, PanelAuth.chatType, PanelAuth.chatLink);
    }

    function open(context, chatType, link) {
        if (!OnlineSupport.begin(chatType, link))
            return;
        opener._chatType = chatType;
        opener._link = link;
        const sheet = Sheets.showModalSideSheet(opener.page, 700, context, false, () => OnlineSupport.finish(""));
        if (!sheet) {
            OnlineSupport.finish("SheetUnavailable");
            return;
        }
        // The web view is made once the sheet has slid in.
        const entered = () => {
            if (sheet.opened && sheet.content)
                sheet.content.entered();
        };
        if (sheet.opened)
            entered();
        else
            sheet.openedChanged.connect(entered);
    }
}
