import QtQuick
import QtQuick.Layouts
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Profiles
import Norvane.Dashboard
import Norvane.Editor

// The card of one profile: its name, for a subscription its usage, and how
// long ago it was updated; a click makes it current; its menu updates,
// copies, exports and deletes it. While the profile downloads a spinner
// takes the menu button's place.
CommonCard {
    id: card
    objectName: "profileItem"

    required property string profileId
    required property string title
    required property string url
    required property bool isSubscription
    required property bool isUpdating
    required property string lastUpdateText
    required property var subscriptionInfo
    property string currentProfileId
    signal selected(string selectedId)

    readonly property bool _hasUsage: Object.keys(subscriptionInfo).length > 0

    isSelected: profileId === currentProfileId
    tapAction: () => card.selected(card.profileId)

    // The menu's entries, top to bottom; `sync` and `copyLink` only for a
    // subscription. The edit and override views open as pages, so that the
    // editor, the rule pages and the scripts page can stack above them.
    function menuItems() {
        const subscription = card.isSubscription;
        const more = [{ label: AppLocalizations.override, onPressed: () => Sheets.showExtend(card, overwritePage, { forcePage: true }) },
                      ...(subscription ? [{ label: AppLocalizations.copyLink, onPressed: () => ProfileActions.copyLink(card.url) }] : []),
                      { label: AppLocalizations.exportFile, onPressed: () => ProfileActions.exportProfile(card.profileId) }];
        return [{ label: AppLocalizations.edit, onPressed: () => Sheets.showExtend(card, editSheet, { forcePage: true }) },
                { label: AppLocalizations.preview, onPressed: () => card.preview() },
                ...(subscription ? [{ label: AppLocalizations.sync, onPressed: () => ProfileActions.updateProfile(card.profileId) }] : []),
                { label: AppLocalizations.more, subItems: more },
                { label: AppLocalizations.delete, danger: true, onPressed: () => ProfileActions.deleteProfile(card.profileId) }];
    }

    // The configuration as it would be applied, in the editor opened
    // read-only (no save and no leave callbacks).
    function preview() {
        ProfileActions.preview(card.profileId, card, text => {
            card._previewContent = text;
            BaseNavigator.push(card, previewPage, undefined);
        });
    }
    property string _previewContent

    RowLayout {
        width: card.width
        spacing: 8
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 4
            Text {
                objectName: "profileTitle"
                Layout.fillWidth: true
                text: card.title
                maximumLineCount: 1
                elide: Text.ElideRight
                font.pixelSize: 16 * Theme.textScale
                color: card.foreground
            }
            SubscriptionInfoView {
                objectName: "profileUsage"
                visible: card.isSubscription && card._hasUsage
                Layout.fillWidth: true
                subscriptionInfo: card._hasUsage ? card.subscriptionInfo : undefined
            }
            Text {
                objectName: "profileLastUpdate"
                Layout.fillWidth: true
                text: card.lastUpdateText
                elide: Text.ElideRight
                font.pixelSize: 12 * Theme.textScale
                color: Theme.withOpacity(card.foreground, 0.8)
            }
        }
        FadeThroughBox {
            objectName: "profileActionSlot"
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            Layout.rightMargin: 8
            alignment: Qt.AlignCenter
            sourceComponent: card.isUpdating ? spinner : menuButton
        }
    }

    Component {
        id: spinner
        CommonCircleLoading {
            objectName: "profileSpinner"
            width: 24
            height: 24
        }
    }
    Component {
        id: menuButton
        CommonPopupBox {
            id: box
            // The kit's slots load their components through a Loader, which
            // on this Qt refuses components bound to their file, so the card
            // is reached through the file's context here.
            popup: Component {
                CommonPopupMenu {
                    items: card.menuItems() // qmllint disable unqualified
                }
            }
            CommonIconButton {
                objectName: "profileMenuButton"
                glyph: "\ue5d4"
                onClicked: box.open()
            }
        }
    }
    Component {
        id: editSheet
        AdaptiveSheetScaffold {
            title: AppLocalizations.edit
            EditProfileView {
                anchors.fill: parent
                profileId: card.profileId // qmllint disable unqualified
            }
        }
    }
    Component {
        id: previewPage
        EditorPage {
            title: card.title // qmllint disable unqualified
            content: card._previewContent // qmllint disable unqualified
            languages: ["yaml"]
        }
    }
    Component {
        id: overwritePage
        OverwriteView {
            profileId: card.profileId // qmllint disable unqualified
        }
    }
}
