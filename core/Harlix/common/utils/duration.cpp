/*
 * Lets a count from 0 to `max` pass, both ends included, and otherwise returns a kInvalid error:
 * with a `max` of 8784, 8784 passes while 8785 and -1 fail.
 */
#include "Harlix/common/utils/duration.h"

#include "Harlix/common/errors/format.h"

namespace harlix::common::utils {

Error CheckDuration(std::string_view key, std::int64_t count, std::int64_t max, std::string_view unit) {
  if (count >= 0 && count <= max) return {};
  return ErrorfKind(ErrorKind::kInvalid, "%s: %d %s is out of range (0 to %d)", key, count, unit, max);
}

}  // namespace harlix::common::utils
