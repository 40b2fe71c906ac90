// The filter of names that never get a fake address: a blacklist skips the
// names its matchers match, a whitelist every name they do not match.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "Harlix/constant/dns.h"
#include "Harlix/constant/rule.h"

namespace harlix::component::fakeip {

struct Skipper {
  std::vector<std::shared_ptr<const constant::DomainMatcher>> Host;
  constant::FilterMode Mode = constant::FilterMode::kBlackList;

  // `host` without its trailing dot.
  bool ShouldSkipped(std::string_view host) const {
    bool matched = false;
    for (const auto& m : Host) {
      if (m->MatchDomain(host)) {
        matched = true;
        break;
      }
    }
    return Mode == constant::FilterMode::kWhiteList ? !matched : matched;
  }
};

}  // namespace harlix::component::fakeip
