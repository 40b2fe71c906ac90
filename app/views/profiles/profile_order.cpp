/*
 * Reorders profile lists in memory, either by shifting one entry in place or by building a new
 * list from copies.
 */
#include "app/views/profiles/profile_order.h"

#include <algorithm>
#include <set>

namespace norvane::profiles {

void moveEntry(std::vector<Profile>& list, int from, int to) {
  const int size = static_cast<int>(list.size());
  if (from < 0 || from >= size) return;
  to = std::clamp(to, 0, size);
  // The slot after the moved entry shifts down by one once it is taken out.
  if (from < to) --to;
  // In A B C D, moving 0 to slot 3 lowers the slot to 2 and gives B C A D; slots 0 and 1 both
  // leave A in place.
  Profile moved = std::move(list[static_cast<std::size_t>(from)]);
  list.erase(list.begin() + from);
  list.insert(list.begin() + to, std::move(moved));
}

std::vector<Profile> applyOrder(const std::vector<Profile>& stored, const std::vector<std::string>& orderedIds) {
  std::vector<Profile> result;
  result.reserve(stored.size());
  std::set<std::string> placed;
  for (const auto& id : orderedIds) {
    // A repeated id counts at its first position only.
    if (placed.contains(id)) continue;
    const auto it = std::find_if(stored.begin(), stored.end(), [&](const Profile& p) { return p.id == id; });
    if (it == stored.end()) continue;
    result.push_back(*it);
    placed.insert(id);
  }
  for (const auto& profile : stored) {
    if (!placed.contains(profile.id)) result.push_back(profile);
  }
  return result;
}

}  // namespace norvane::profiles
