import QtQuick

// A scrolling list that makes its rows as they come into view, with 16
// below the last.
ListView {
    bottomMargin: 16
}
