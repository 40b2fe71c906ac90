// The filter of names that never get a fake address: a blacklist skips the
// names its matchers match, a whitelist every name they do not match.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "Harlix/constant/rule.h"

namespace harlix::component::fakeip {

enum class FilterMode { kBlacklist = 0, kWhitelist = 1 };

struct Skipper {
  std::vector<std::shared_ptr<const constant::DomainMatcher>> Host;
  FilterMode Mode = FilterMode::kBlacklist;

  // `host` without its trailing dot.
  bool ShouldSkipped(std::string_view host) const {
    bool matched = false;
    for (const auto& m : Host) {
      if (m->MatchDomain(host)) {
        matched = true;
        break;
      }
    }
    return Mode == FilterMode::kWhitelist ? !matched : matched;
  }
};

}  // namespace harlix::component::fakeip
