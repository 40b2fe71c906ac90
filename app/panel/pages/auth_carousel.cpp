/*
 * Tracks whether the current picture list has been shown or has failed entirely; follow must name
 * the list first, because indexes are checked against its count.
 */
#include "app/panel/pages/auth_carousel.h"

#include <QHash>

namespace norvane::panel {

std::size_t carouselFingerprint(const QStringList& links) {
  std::size_t seed = static_cast<std::size_t>(links.size());
  for (const QString& link : links) seed = qHashMulti(seed, link);
  return seed;
}

bool AuthCarouselMemory::follow(const QStringList& links) {
  const std::size_t fingerprint = carouselFingerprint(links);
  // An unset fingerprint differs from any hash, so even a first empty list counts as a change.
  if (fingerprint_ == fingerprint) return false;
  fingerprint_ = fingerprint;
  count_ = static_cast<int>(links.size());
  failedPictures_.clear();
  ready_ = false;
  failed_ = false;
  return true;
}

bool AuthCarouselMemory::markShown() {
  if (ready_ || failed_) return false;
  ready_ = true;
  return true;
}

bool AuthCarouselMemory::markFailed(int index) {
  if (failed_ || index < 0 || index >= count_ || !failedPictures_.insert(index).second) return false;
  // With three pictures, failures of 0 and 2 stop here; 1 then completes the set.
  if (static_cast<int>(failedPictures_.size()) < count_) return false;
  failed_ = true;
  ready_ = false;
  return true;
}

bool AuthCarouselMemory::retryFailed() {
  if (!failed_) return false;
  failed_ = false;
  ready_ = false;
  failedPictures_.clear();
  return true;
}

}  // namespace norvane::panel
