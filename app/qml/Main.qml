import QtQuick

// The app's root item; the screens are placed in it.
Rectangle {
    id: root

    color: root.palette.window
}
