import QtQuick

// A row of action components with 4 between each two and 8 after the last.
Row {
    spacing: 4
    rightPadding: 8
}
