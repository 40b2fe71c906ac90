import QtQml
import Norvane.Widgets

// Edits a map of texts ([{key, value}, …] in order); closed by the back
// action, it answers the entries in their order.
InputItemsPage {
    id: page

    property var map: []

    isMap: true
    titleBuilder: entry => entry.key
    subtitleBuilder: entry => entry.value
    Component.onCompleted: page.start(page.map)
}
