import QtQuick

// Compact icon buttons for toolbars: every CommonIconButton below it gets 4
// beside its icon, an icon of 20 that grows with the text scale, no room
// around it and corners of 8.
ButtonThemeScope {
    styleFlag: "minIconButtonStyle"
}
