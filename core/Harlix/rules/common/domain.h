// Rule kinds that look at the connection's host name: exact name, suffix,
// keyword, regular expression and glob pattern. Host names compare without
// regard to letter case.
#pragma once

#include <memory>
#include <string_view>

#include "Harlix/rules/common/base.h"
#include "Harlix/rules/common/regex.h"

namespace harlix::rules::common {

// DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD: the payload lower-cased and in its
// ASCII (Punycode) form. They read the sniffed host when there is one.
RulePtr NewDomain(std::string_view domain, std::string_view adapter);
RulePtr NewDomainSuffix(std::string_view suffix, std::string_view adapter);
RulePtr NewDomainKeyword(std::string_view keyword, std::string_view adapter);
// DOMAIN-REGEX: the expression compiler's error on failure.
Result<RulePtr> NewDomainRegex(std::string_view regex, std::string_view adapter);
// DOMAIN-WILDCARD: the pattern lower-cased; reads Host only, never the
// sniffed host.
RulePtr NewDomainWildcard(std::string_view pattern, std::string_view adapter);

}  // namespace harlix::rules::common
