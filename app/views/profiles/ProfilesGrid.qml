pragma ComponentBehavior: Bound
import QtQuick
import QtQuick as QQ
import QtQuick.Controls
import Norvane.State
import Norvane.Profiles

// The cards of the profiles page: one per profile in list order, in rows of
// `columns` filled from the top left, in a scroll view that keeps 88 free
// below the last row so that it stays clear of the add button. The cards are
// made from the model's rows, so a card keeps its identity when the list is
// reordered.
Flickable {
    id: scroll
    objectName: "profilesScroll"

    required property ProfilesModel profilesModel

    clip: true
    contentWidth: width
    contentHeight: grid.y + grid.height + 88
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    // The plain row-by-row positioner, not the kit's masonry grid.
    QQ.Grid {
        id: grid
        objectName: "profilesGrid"
        x: 16
        y: 16
        width: scroll.width - 32
        columns: scroll.profilesModel.columns
        spacing: 16
        readonly property real cellWidth: (width - spacing * (columns - 1)) / columns

        Repeater {
            model: scroll.profilesModel
            ProfileItem {
                width: grid.cellWidth
                currentProfileId: scroll.profilesModel.currentProfileId
                onSelected: selectedId => AppStore.currentProfileId = selectedId
            }
        }
    }
}
