// Which pages the app offers and where each is shown: the mobile bottom
// bar, the desktop side rail or the list of further tools.
#pragma once

#include <vector>

#include "app/models/view_state.h"

namespace norvane {

struct NavigationInputs {
  bool hasProxies = false;  // after start-up: groups exist; before: a profile exists
  bool openConnections = false;
  bool openLogs = false;
  bool openProfiles = false;
  bool openProxies = false;
  bool openRequests = false;
};

class Navigation {
 public:
  static Navigation& instance();

  // The nine pages in page order; an item without modes is shown nowhere.
  std::vector<NavigationItem> getItems(const NavigationInputs& inputs) const;
};

}  // namespace norvane
