/*
 * Builds the closed error on the first call; later calls share it.
 */
#include "Harlix/common/observable/observable.h"

namespace harlix::common::observable {

const Error& ErrObservableClosed() {
  static const Error err = Error::New("observable is closed", ErrorKind::kClosed);
  return err;
}

}  // namespace harlix::common::observable
