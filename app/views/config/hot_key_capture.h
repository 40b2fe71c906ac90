// Hot-key capture: the physical key of a key event (the X keycode, i.e. the
// Linux input code + 8, turned into its USB HID usage), the modifier kinds
// held with it, and the check of a recorded binding against the stored ones.
#pragma once

#include <QtGlobal>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "app/models/settings_parts.h"

namespace norvane::config {

// The HID usage (keyboard page 0x07 in the upper half) of the X keycode;
// none for a key outside the table.
std::optional<std::int64_t> usageForScanCode(quint32 scanCode);
// The modifier kind whose keys include `usage`; none for other keys.
std::optional<KeyboardModifier> modifierOfUsage(std::int64_t usage);
// The kinds held: those of the held keys and of the event's modifier
// flags, leaving out the kind of `pressed` itself.
std::set<KeyboardModifier> heldModifiers(const std::set<std::int64_t>& heldUsages, Qt::KeyboardModifiers flags,
                                         std::int64_t pressed);

enum class HotKeyVerdict {
  store,
  incomplete,  // no key, or no modifier
  conflict,    // another action has the same combination
};
// Whether `recorded` may be stored beside `stored`. The action's own stored
// binding is no conflict: confirming it again keeps it as it is.
HotKeyVerdict checkHotKey(const HotKeyAction& recorded, const std::vector<HotKeyAction>& stored);

}  // namespace norvane::config
