import QtQuick

// A list model that follows a plain list of records and keeps a record's
// row, and with it the object a view made for the row, while a record of
// the same key stays listed: rows whose key went are removed, new keys get
// a row, the others move to their record's place and take its fields in
// place. A view over a plain list makes all its objects anew on every
// change of the list; a press held on one of them is lost with it.
ListModel {
    id: rows

    // The records to follow (each a flat object); a change syncs the rows.
    property var records: []
    // The key of a record (or of a row); its label unless given.
    property var keyOf: record => record.label
    // The rows changed to follow `records`.
    signal synced

    // Brings the rows in line with `list`; answers whether anything changed.
    function sync(list) {
        let changed = false;
        const keys = list.map(record => keyOf(record));
        for (let i = count - 1; i >= 0; --i) {
            if (!keys.includes(keyOf(get(i)))) {
                remove(i);
                changed = true;
            }
        }
        for (let i = 0; i < list.length; ++i) {
            let at = -1;
            for (let j = i; j < count && at < 0; ++j) {
                if (keyOf(get(j)) === keys[i])
                    at = j;
            }
            if (at < 0) {
                insert(i, list[i]);
                changed = true;
                continue;
            }
            if (at !== i) {
                move(at, i, 1);
                changed = true;
            }
            const row = get(i);
            for (const field in list[i]) {
                if (row[field] !== list[i][field]) {
                    setProperty(i, field, list[i][field]);
                    changed = true;
                }
            }
        }
        return changed;
    }

    onRecordsChanged: if (sync(records))
        synced()
    Component.onCompleted: if (sync(records))
        synced()
}
