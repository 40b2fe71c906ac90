// What every brand panel of the sign-in family knows about the carousel's
// current picture list for the whole run: whether one of its pictures has
// been on screen (ready) and whether all of them failed. A new list (other
// links, count or order) starts both afresh.
#pragma once

#include <QStringList>
#include <cstddef>
#include <optional>
#include <set>

namespace norvane::panel {

// An order-sensitive hash of the picture links.
std::size_t carouselFingerprint(const QStringList& links);

class AuthCarouselMemory {
 public:
  // The list now shown; a list with another fingerprint clears every mark.
  // Answers whether anything changed.
  bool follow(const QStringList& links);
  // A picture of the list was on screen.
  bool markShown();
  // Picture `index` could not be fetched or decoded; once every picture
  // failed, the carousel is given up for this list.
  bool markFailed(int index);
  // A new sign-in page tries a failed list again.
  bool retryFailed();

  bool ready() const { return ready_; }
  bool failed() const { return failed_; }

 private:
  std::optional<std::size_t> fingerprint_;
  int count_ = 0;
  std::set<int> failedPictures_;
  bool ready_ = false;
  bool failed_ = false;
};

}  // namespace norvane::panel
