// Text helpers of the rule kinds: Unicode lower case and case-insensitive
// comparison of UTF-8 text, host-name comparisons that ignore ASCII case, and
// the Punycode form of internationalised domain names.
#pragma once

#include <string>
#include <string_view>

namespace harlix::rules::common {

// Every character in its Unicode lower (or upper) case form; bytes that are
// not valid UTF-8 stay as they are.
std::string ToLowerUnicode(std::string_view s);
std::string ToUpperUnicode(std::string_view s);
// Equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Host comparisons against a lower-case pattern, ignoring ASCII case of the
// host: host names are case-insensitive.
bool HostEquals(std::string_view host, std::string_view lower);
bool HostHasSuffix(std::string_view host, std::string_view lower_suffix);
bool HostContains(std::string_view host, std::string_view lower_keyword);

// The ASCII form of a domain name: each label with non-ASCII characters
// becomes "xn--" and its Punycode, without mapping or validation. A label
// that is not valid UTF-8 is kept as it is.
std::string ToASCII(std::string_view domain);

}  // namespace harlix::rules::common
