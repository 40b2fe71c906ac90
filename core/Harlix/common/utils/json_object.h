// Building a large JSON object whose keys are known to be distinct.
#pragma once

#include <utility>

namespace harlix::common::utils {

// A JSON object (of type J, nlohmann's ordered_json, whose object is a
// vector of members) with a member per entry of `entries`, a map whose keys
// are distinct, valued `value_of(entry value)`. Members are appended in the
// map's order without the lookup that setting a key costs: that lookup is a
// linear search, so a list of 100,000 proxies took quadratic time.
template <class J, class M, class F>
J ObjectOfDistinctKeys(const M& entries, F&& value_of) {
  J out = J::object();
  auto& members = out.template get_ref<typename J::object_t&>();
  members.reserve(entries.size());
  for (const auto& [key, value] : entries) members.emplace_back(key, value_of(value));
  return out;
}

}  // namespace harlix::common::utils
