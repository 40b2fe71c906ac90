import QtQml
import Norvane.Widgets

// Edits a list of texts; closed by the back action, it answers the list.
InputItemsPage {
    id: page

    property var items: []

    titleBuilder: entry => String(entry.key)
    Component.onCompleted: page.start(page.items)
}
