/*
 * Turns the tunnel's mode and status into their words and back, through one table of names per
 * enum that serves both directions.
 */
#include "Harlix/tunnel/mode/mode.h"

#include <array>

namespace harlix::tunnel::mode {
namespace {

// A word's position is its enum value: "rule" at index 1 is kRule, so the order here must follow
// the Value enum in the header.
constexpr std::array<std::string_view, 3> kModeNames = {"global", "rule", "direct"};
constexpr std::array<std::string_view, 3> kStatusNames = {"suspend", "inner", "running"};

}  // namespace

std::string TunnelMode::String() const { return constant::EnumName(kModeNames, value, "Unknown"); }

Error TunnelMode::Set(std::string_view text) {
  const auto v = constant::EnumValue(kModeNames, text, true);
  if (!v) return Error::New("invalid mode", ErrorKind::kInvalid);
  value = *v;
  return {};
}

std::string TunnelStatus::String() const { return constant::EnumName(kStatusNames, value, "Unknown"); }

Error TunnelStatus::Set(std::string_view text) {
  const auto v = constant::EnumValue(kStatusNames, text, true);
  if (!v) return Error::New("invalid status", ErrorKind::kInvalid);
  value = *v;
  return {};
}

}  // namespace harlix::tunnel::mode
