import QtQuick
import QtQuick.Controls
import Norvane.Theme
import Norvane.L10n
import Norvane.Widgets
import Norvane.Profiles

// The profiles page: a card per profile in a grid of `columns` columns, the
// current one marked; the update-all and reorder actions while there are
// profiles, and the add button.
CommonScaffold {
    id: page
    objectName: "profilesView"

    title: AppLocalizations.profiles

    readonly property ProfilesModel profilesModel: ProfilesModel {}
    readonly property bool _empty: profilesModel.count === 0

    // The add view opens over the app's root navigator, so that the add
    // operations close it by returning that navigator to its first route.
    function openAddProfile() {
        Sheets.showExtend(page._rootNavigator(), addProfileSheet, { maxWidth: 360 });
    }
    function openReorder() {
        Sheets.showSheet(reorderSheet, page, { maxWidth: 360 });
    }
    // The outermost page stack above the page (the page itself without one).
    function _rootNavigator() {
        let found = page;
        for (let item = page; item; item = item.parent) {
            if (item._isPageNavigator === true)
                found = item;
        }
        return found;
    }

    actions: [
        CommonIconButton {
            objectName: "syncAllButton"
            visible: !page._empty
            glyph: "\ue627"
            onClicked: ProfileActions.updateProfiles()
        },
        CommonIconButton {
            objectName: "sortButton"
            visible: !page._empty
            glyph: "\ue164"
            onClicked: page.openReorder()
        }
    ]

    floatingActionButton: AbstractButton {
        id: addButton
        objectName: "addProfileButton"
        implicitWidth: 56
        implicitHeight: 56
        onClicked: page.openAddProfile()
        background: Rectangle {
            radius: 16
            // The app's containers are only faintly tinted, so the button
            // takes the full primary colour to stand out from the page.
            color: Theme.colorScheme.primary
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: Theme.colorScheme.onPrimary
                opacity: addButton.down ? 0.12 : addButton.hovered ? 0.08 : 0
            }
        }
        contentItem: CommonIcon {
            glyph: "\ue145"
            color: Theme.colorScheme.onPrimary
        }
    }

    NullStatus {
        objectName: "profilesEmpty"
        visible: page._empty
        anchors.fill: parent
        label: AppLocalizations.nullProfileDesc
        illustration: Component {
            ProfileEmptyIllustration {}
        }
    }

    ProfilesGrid {
        visible: !page._empty
        anchors.fill: parent
        profilesModel: page.profilesModel
    }

    Component {
        id: addProfileSheet
        AdaptiveSheetScaffold {
            title: AppLocalizations.add + AppLocalizations.profile
            AddProfileView {
                anchors.fill: parent
            }
        }
    }

    Component {
        id: reorderSheet
        ReorderableProfilesSheet {}
    }
}
