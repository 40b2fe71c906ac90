import QtQuick
import Norvane.L10n
import Norvane.Widgets

// A settings row built from `entry` over one of `values`, writing a new
// value through `write(name, value)`. entry: { name, kind, title, subtitle,
// editorTitle, options, showValue, check }; kinds: "switch", "input" (text
// that may not be empty, nor refused by `check`: text → message),
// "options", "list" (list editor), "map" (map editor).
// The editors open in a side sheet 420 wide at most, or as a full page in a
// narrow window.
ListItem {
    id: row

    required property var entry
    required property var values
    required property var write

    readonly property var value: values[entry.name]
    readonly property string dialogTitle: entry.editorTitle || entry.title

    objectName: entry.name + "Item"
    width: parent ? parent.width : implicitWidth
    title: entry.title
    subtitle: entry.showValue ? String(value) : (entry.subtitle || "")
    delegate: {
        switch (entry.kind) {
        case "switch":
            return { kind: "switch", value: row.value === true, onChanged: on => row.write(row.entry.name, on) };
        case "input":
            return {
                kind: "input",
                title: row.dialogTitle,
                value: row.value,
                // The entry's own check (`check`) after the empty one.
                validator: text => text.length === 0 ? AppLocalizations.emptyTip(row.dialogTitle) : (row.entry.check ? row.entry.check(text) : ""),
                onChanged: text => row.write(row.entry.name, text)
            };
        case "options":
            return {
                kind: "options",
                title: row.dialogTitle,
                options: row.entry.options,
                value: row.value,
                onChanged: option => row.write(row.entry.name, option)
            };
        default:
            return {
                kind: "open",
                page: row.entry.kind === "map" ? mapEditor : listEditor,
                maxWidth: 420,
                blur: false,
                forcePage: false,
                onChanged: items => row.write(row.entry.name, items)
            };
        }
    }

    Component {
        id: listEditor
        ListInputPage {
            objectName: row.entry.name + "Editor"
            title: row.dialogTitle
            items: row.value
        }
    }
    Component {
        id: mapEditor
        MapInputPage {
            objectName: row.entry.name + "Editor"
            title: row.dialogTitle
            map: row.value
        }
    }
}
