// Hot-key capture: X keycodes to physical keys, the modifiers held with a
// key, and which recorded bindings may be stored.
#include "app/views/config/hot_key_capture.h"

#include <gtest/gtest.h>

namespace norvane::config {
namespace {

constexpr std::int64_t kPage = 0x70000;

TEST(HotKeyCapture, XKeycodesBecomeTheirPhysicalKeys) {
  const struct {
    quint32 keycode;
    std::optional<std::int64_t> usage;
  } cases[] = {
      {38, kPage + 0x04},   // A
      {24, kPage + 0x14},   // Q
      {58, kPage + 0x10},   // M
      {10, kPage + 0x1E},   // 1
      {19, kPage + 0x27},   // 0
      {9, kPage + 0x29},    // Escape
      {37, kPage + 0xE0},   // left Ctrl
      {105, kPage + 0xE4},  // right Ctrl
      {133, kPage + 0xE3},  // left Meta
      {66, kPage + 0x39},   // Caps Lock
      {67, kPage + 0x3A},   // F1
      {96, kPage + 0x45},   // F12
      {191, kPage + 0x68},  // F13
      {119, kPage + 0x4C},  // Delete
      {0, std::nullopt},    // synthetic events carry no keycode
      {8, std::nullopt},   {92, std::nullopt}, {255, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usageForScanCode(c.keycode), c.usage) << c.keycode;
}

TEST(HotKeyCapture, ModifiersHeldWithTheKeyLeaveOutThePressedKeysOwnKind) {
  using M = KeyboardModifier;
  const struct {
    std::set<std::int64_t> held;
    Qt::KeyboardModifiers flags;
    std::int64_t pressed;
    std::set<M> modifiers;
  } cases[] = {
      {{kPage + 0xE3, kPage + 0xE1}, {}, kPage + 0x0E, {M::meta, M::shift}},
      {{}, Qt::ControlModifier | Qt::AltModifier, kPage + 0x04, {M::alt, M::control}},
      {{kPage + 0x39}, {}, kPage + 0x04, {M::capsLock}},
      // Meta alone records the Meta key without modifiers; Shift after K replaces K.
      {{}, Qt::MetaModifier, kPage + 0xE3, {}},
      {{kPage + 0xE3, kPage + 0x0E}, Qt::MetaModifier, kPage + 0xE1, {M::meta}},
      {{kPage + 0xE4}, Qt::ControlModifier, kPage + 0xE0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(heldModifiers(c.held, c.flags, c.pressed), c.modifiers) << c.pressed;
}

TEST(HotKeyCapture, OnlyAFreeWholeCombinationIsStored) {
  using M = KeyboardModifier;
  const auto binding = [](HotAction action, std::optional<std::int64_t> key, std::set<M> modifiers) {
    HotKeyAction b;
    b.action = action;
    b.key = key;
    b.modifiers = std::move(modifiers);
    return b;
  };
  const std::vector<HotKeyAction> stored = {binding(HotAction::mode, kPage + 0x10, {M::control, M::shift}),
                                            binding(HotAction::view, std::nullopt, {})};
  const struct {
    HotKeyAction recorded;
    HotKeyVerdict verdict;
  } cases[] = {
      {binding(HotAction::start, std::nullopt, {}), HotKeyVerdict::incomplete},
      {binding(HotAction::start, kPage + 0x04, {}), HotKeyVerdict::incomplete},
      {binding(HotAction::start, kPage + 0x10, {M::shift, M::control}), HotKeyVerdict::conflict},
      // The action's own binding confirmed again.
      {binding(HotAction::mode, kPage + 0x10, {M::control, M::shift}), HotKeyVerdict::store},
      {binding(HotAction::start, kPage + 0x10, {M::control}), HotKeyVerdict::store},
      {binding(HotAction::start, kPage + 0x11, {M::control, M::shift}), HotKeyVerdict::store},
  };
  for (const auto& c : cases) EXPECT_EQ(checkHotKey(c.recorded, stored), c.verdict);
}

}  // namespace
}  // namespace norvane::config
