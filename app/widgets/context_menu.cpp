/*
 * Appends each key whose condition holds, so the order of the checks is the menu order; read-only
 * text without a selection gives an empty list.
 */
#include "app/widgets/context_menu.h"

namespace norvane::widgets {

QStringList contextMenuEntries(bool hasSelection, bool selectionCoversAll, bool readOnly) {
  QStringList keys;
  if (hasSelection) keys << QStringLiteral("copy");
  if (!readOnly) keys << QStringLiteral("paste");
  if (hasSelection && !readOnly) keys << QStringLiteral("cut");
  if (hasSelection && !selectionCoversAll) keys << QStringLiteral("selectAll");
  return keys;
}

}  // namespace norvane::widgets
