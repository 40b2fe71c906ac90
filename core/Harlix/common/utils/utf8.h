// Texts from outside made fit for JSON and the UI: every byte that does not
// start a well-formed UTF-8 sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace harlix::common::utils {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUTF8(std::string_view s);

// `s` with each byte that starts no well-formed sequence replaced by U+FFFD;
// valid text comes back unchanged.
std::string ValidUTF8(std::string_view s);

// The same in place; cheap when the text is already valid.
void MakeValidUTF8(std::string& s);

}  // namespace harlix::common::utils
