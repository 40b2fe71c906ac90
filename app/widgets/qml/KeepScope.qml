import QtQuick

// A page of the home view: its content stays alive while `keep` is on,
// even when the page is not shown; otherwise it exists only while shown.
Loader {
    property bool keep: true

    active: keep || visible
}
