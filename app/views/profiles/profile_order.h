// The order of the profile list: moving one entry the way a reorderable list
// reports it, and laying a chosen order over the list as it is stored now.
#pragma once

#include <string>
#include <vector>

#include "app/models/profile.h"

namespace norvane::profiles {

// Moves the entry at `from` to the drop slot `to`, a slot counted as the
// list was before the move (0 … size). Slots outside the list are clamped;
// a `from` outside the list changes nothing.
void moveEntry(std::vector<Profile>& list, int from, int to);

// The stored list in the order of `orderedIds`: each profile as it is
// stored now (an update made meanwhile is kept), profiles deleted meanwhile
// left out, profiles added meanwhile appended in their stored order.
std::vector<Profile> applyOrder(const std::vector<Profile>& stored, const std::vector<std::string>& orderedIds);

}  // namespace norvane::profiles
