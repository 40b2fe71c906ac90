// The editor's context menu: which text operations it offers for the
// current selection.
#pragma once

#include <QStringList>

namespace norvane::widgets {

// The message keys of the offered operations in menu order: "copy" with a
// selection; "paste" unless read-only; "cut" with a selection unless
// read-only; "selectAll" with a selection that does not already cover the
// whole text.
QStringList contextMenuEntries(bool hasSelection, bool selectionCoversAll, bool readOnly);

}  // namespace norvane::widgets
