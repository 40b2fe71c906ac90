/*
 * Converts the process lookup mode between its stored value and its text. Set accepts just the
 * three words that String can return, so text written by one reads back through the other.
 */
#include "Harlix/component/process/find_process_mode.h"

namespace harlix::component::process {

std::string FindProcessMode::String() const {
  switch (value) {
    case kAlways:
      return "always";
    case kOff:
      return "off";
    default:
      return "strict";
  }
}

Error FindProcessMode::Set(std::string_view text) {
  const std::string lower = constant::ToLower(text);
  if (lower == "strict") {
    value = kStrict;
  } else if (lower == "always") {
    value = kAlways;
  } else if (lower == "off") {
    value = kOff;
  } else {
    return Error::New("invalid find process mode", ErrorKind::kInvalid);
  }
  return {};
}

}  // namespace harlix::component::process
