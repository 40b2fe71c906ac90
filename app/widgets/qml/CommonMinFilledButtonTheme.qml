import QtQuick

// Compact filled buttons for toolbars: every CommonFilledButton below it
// gets 8 beside its text and none above or below, no minimum size and
// corners of 8.
ButtonThemeScope {
    styleFlag: "minFilledButtonStyle"
}
