/*
 * Produces follow-up states for the bounded histories of AppState, and finds the navigation
 * position and the layout. The with-methods copy the whole state and replace one list in the copy
 * with the result of appended, leaving the original unchanged.
 */
#include "app/models/view_state.h"

namespace norvane {
namespace {

template <class T>
std::vector<T> appended(const std::vector<T>& list, T item, std::size_t capacity) {
  std::vector<T> out;
  // With capacity 30, a list of 30 keeps its newest 29 and a list of 29 keeps all, so both end up
  // with 30. The capacity must be at least 1, or the subtraction would wrap.
  const std::size_t keep = list.size() + 1 > capacity ? capacity - 1 : list.size();
  out.reserve(keep + 1);
  out.insert(out.end(), list.end() - static_cast<std::ptrdiff_t>(keep), list.end());
  out.push_back(std::move(item));
  return out;
}

}  // namespace

AppState AppState::withRequest(TrackerInfo request) const {
  return copyWith(*this, [&](AppState& s) { s.requests = appended(requests, std::move(request), kMaxRequests); });
}

AppState AppState::withLog(Log log) const {
  return copyWith(*this, [&](AppState& s) { s.logs = appended(logs, std::move(log), kMaxLogs); });
}

AppState AppState::withTraffic(Traffic traffic) const {
  return copyWith(*this, [&](AppState& s) { s.traffics = appended(traffics, traffic, kMaxTraffics); });
}

int NavigationState::currentIndex() const {
  // Runs backwards so that the last of several matching labels wins.
  for (int i = static_cast<int>(navigationItems.size()) - 1; i >= 0; --i) {
    if (navigationItems[static_cast<std::size_t>(i)].label == pageLabel) return i;
  }
  return 0;
}

ViewMode viewModeForWidth(double contentWidth) {
  if (contentWidth <= 600) return ViewMode::mobile;
  if (contentWidth <= 840) return ViewMode::laptop;
  return ViewMode::desktop;
}

}  // namespace norvane
