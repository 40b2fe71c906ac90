/*
 * Converts the TUN stack choice to text and back through one table ordered like the enum.
 */
#include "Harlix/constant/tun.h"

#include <array>

#include "Harlix/constant/enum_text.h"

namespace harlix::constant {
namespace {
constexpr std::array<std::string_view, 3> kTUNStackNames = {"gVisor", "System", "Mixed"};
}  // namespace

std::string TUNStack::String() const { return EnumName(kTUNStackNames, value, "unknown"); }

Result<TUNStack> ParseTUNStack(std::string_view text) {
  // The last argument makes the lookup ignore letter case, so "GVISOR" gives kGvisor.
  if (auto v = EnumValue(kTUNStackNames, text, true)) return TUNStack(*v);
  return Fail(Error::New("invalid tun stack", ErrorKind::kInvalid));
}

}  // namespace harlix::constant
