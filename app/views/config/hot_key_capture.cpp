/*
 * Turns native key codes into layout-independent key usages and decides which modifiers and
 * bindings count. `usageForScanCode` looks a keycode up in a table built at compile time, and its
 * result is what `modifierOfUsage` and `heldModifiers` expect. `checkHotKey` then compares a
 * finished recording with the stored bindings. Nothing here keeps state, so the caller has to
 * track which keys are down.
 */
#include "app/views/config/hot_key_capture.h"

#include <algorithm>
#include <array>

namespace norvane::config {
namespace {

constexpr std::int64_t kKeyboardPage = 0x70000;
constexpr quint32 kXKeycodeOffset = 8;

// HID keyboard usage by Linux input code; 0 where the code has none here.
constexpr std::array<std::uint8_t, 195> kUsageByInputCode = [] {
  // Slots not assigned below stay 0, which the lookup reads as no key.
  std::array<std::uint8_t, 195> t{};
  t[1] = 0x29;                                                                 // Escape
  for (int i = 0; i < 9; ++i) t[2 + i] = static_cast<std::uint8_t>(0x1E + i);  // 1 to 9
  t[11] = 0x27;                                                                // 0
  t[12] = 0x2D;
  t[13] = 0x2E;
  t[14] = 0x2A;  // Backspace
  t[15] = 0x2B;  // Tab
  // Letters are listed row by row because input codes follow the keyboard's rows while usages
  // follow the alphabet. Q, for example, is input code 16 and usage 0x14, and A is input code 30
  // and usage 0x04.
  const std::uint8_t qwertyuiop[] = {0x14, 0x1A, 0x08, 0x15, 0x17, 0x1C, 0x18, 0x0C, 0x12, 0x13};
  for (int i = 0; i < 10; ++i) t[16 + i] = qwertyuiop[i];
  t[26] = 0x2F;
  t[27] = 0x30;
  t[28] = 0x28;  // Enter
  t[29] = 0xE0;  // left Ctrl
  const std::uint8_t asdfghjkl[] = {0x04, 0x16, 0x07, 0x09, 0x0A, 0x0B, 0x0D, 0x0E, 0x0F};
  for (int i = 0; i < 9; ++i) t[30 + i] = asdfghjkl[i];
  t[39] = 0x33;
  t[40] = 0x34;
  t[41] = 0x35;
  t[42] = 0xE1;  // left Shift
  t[43] = 0x31;
  const std::uint8_t zxcvbnm[] = {0x1D, 0x1B, 0x06, 0x19, 0x05, 0x11, 0x10};
  for (int i = 0; i < 7; ++i) t[44 + i] = zxcvbnm[i];
  t[51] = 0x36;
  t[52] = 0x37;
  t[53] = 0x38;
  t[54] = 0xE5;                                                                  // right Shift
  t[55] = 0x55;                                                                  // keypad *
  t[56] = 0xE2;                                                                  // left Alt
  t[57] = 0x2C;                                                                  // Space
  t[58] = 0x39;                                                                  // Caps Lock
  for (int i = 0; i < 10; ++i) t[59 + i] = static_cast<std::uint8_t>(0x3A + i);  // F1 to F10
  t[69] = 0x53;                                                                  // Num Lock
  t[70] = 0x47;                                                                  // Scroll Lock
  // These fill input codes 71 to 83 in order, so a value inserted or removed shifts the keys after
  // it.
  const std::uint8_t keypad[] = {0x5F, 0x60, 0x61, 0x56, 0x5C, 0x5D, 0x5E, 0x57, 0x59, 0x5A, 0x5B, 0x62, 0x63};
  for (int i = 0; i < 13; ++i) t[71 + i] = keypad[i];
  t[86] = 0x64;
  t[87] = 0x44;   // F11
  t[88] = 0x45;   // F12
  t[96] = 0x58;   // keypad Enter
  t[97] = 0xE4;   // right Ctrl
  t[98] = 0x54;   // keypad /
  t[99] = 0x46;   // Print
  t[100] = 0xE6;  // right Alt
  // These fill input codes 102 to 111; the last one, 0x4C, is Delete, reached from X keycode 119.
  const std::uint8_t navigation[] = {0x4A, 0x52, 0x4B, 0x50, 0x4F, 0x4D, 0x51, 0x4E, 0x49, 0x4C};
  for (int i = 0; i < 10; ++i) t[102 + i] = navigation[i];
  t[117] = 0x67;                                                                  // keypad =
  t[119] = 0x48;                                                                  // Pause
  t[121] = 0x85;                                                                  // keypad ,
  t[125] = 0xE3;                                                                  // left Meta
  t[126] = 0xE7;                                                                  // right Meta
  t[127] = 0x65;                                                                  // Menu
  // The last of these lands on index 194, the end of the 195-entry array. A higher input code
  // needs a larger array.
  for (int i = 0; i < 12; ++i) t[183 + i] = static_cast<std::uint8_t>(0x68 + i);  // F13 to F24
  return t;
}();

}  // namespace

std::optional<std::int64_t> usageForScanCode(quint32 scanCode) {
  // The first test keeps the unsigned subtraction from wrapping for keycodes below 8, such as the
  // 0 of synthetic events. The highest keycode accepted is 202, input code 194. Keycode 38 becomes
  // input code 30, usage 0x04 and finally 0x70004.
  if (scanCode < kXKeycodeOffset || scanCode - kXKeycodeOffset >= kUsageByInputCode.size()) return std::nullopt;
  const std::uint8_t usage = kUsageByInputCode[scanCode - kXKeycodeOffset];
  // Catches gaps inside the table, such as keycode 92, which is input code 84.
  if (usage == 0) return std::nullopt;
  return kKeyboardPage + usage;
}

// Left and right keys fall together into one kind, so a binding does not tell them apart. Caps
// Lock counts as a modifier here as well.
std::optional<KeyboardModifier> modifierOfUsage(std::int64_t usage) {
  switch (usage - kKeyboardPage) {
    case 0xE0:
    case 0xE4:
      return KeyboardModifier::control;
    case 0xE1:
    case 0xE5:
      return KeyboardModifier::shift;
    case 0xE2:
    case 0xE6:
      return KeyboardModifier::alt;
    case 0xE3:
    case 0xE7:
      return KeyboardModifier::meta;
    case 0x39:
      return KeyboardModifier::capsLock;
    default:
      return std::nullopt;
  }
}

std::set<KeyboardModifier> heldModifiers(const std::set<std::int64_t>& heldUsages, Qt::KeyboardModifiers flags,
                                         std::int64_t pressed) {
  std::set<KeyboardModifier> held;
  for (const std::int64_t usage : heldUsages)
    if (auto kind = modifierOfUsage(usage)) held.insert(*kind);
  // The flags add modifiers whose press the caller did not see. Caps Lock has no entry, so it is
  // known from the held keys alone.
  const std::pair<Qt::KeyboardModifier, KeyboardModifier> flagKinds[] = {
      {Qt::AltModifier, KeyboardModifier::alt},
      {Qt::ControlModifier, KeyboardModifier::control},
      {Qt::MetaModifier, KeyboardModifier::meta},
      {Qt::ShiftModifier, KeyboardModifier::shift}};
  for (const auto& [flag, kind] : flagKinds)
    if (flags.testFlag(flag)) held.insert(kind);
  // The whole kind goes, even if its other key is down: with right Ctrl held, pressing left Ctrl
  // gives no modifiers.
  if (auto own = modifierOfUsage(pressed)) held.erase(*own);
  return held;
}

HotKeyVerdict checkHotKey(const HotKeyAction& recorded, const std::vector<HotKeyAction>& stored) {
  // Past this test the recording has a key, so a stored binding without one cannot match below.
  if (!recorded.key || recorded.modifiers.empty()) return HotKeyVerdict::incomplete;
  const bool taken = std::any_of(stored.begin(), stored.end(), [&](const HotKeyAction& bound) {
    // Modifiers are sets, so the order in which they were pressed does not matter. Ctrl+Shift+M
    // conflicts with another action's Shift+Ctrl+M, but not with its Ctrl+M.
    return bound.action != recorded.action && bound.key == recorded.key && bound.modifiers == recorded.modifiers;
  });
  return taken ? HotKeyVerdict::conflict : HotKeyVerdict::store;
}

}  // namespace norvane::config
