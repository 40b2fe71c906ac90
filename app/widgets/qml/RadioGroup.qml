import QtQml

// The selected value of a set of radio rows. A row's radio button reports
// the value it was toggled to by `changed` (null when the selected row is
// toggled off); the owner stores it and sets `value` again. Rows find the
// group through the nearest ancestor item with a `radioGroup` property.
QtObject {
    property var value
    signal changed(var value)
}
