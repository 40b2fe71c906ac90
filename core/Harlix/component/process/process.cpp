#include "Harlix/component/process/process.h"

namespace harlix::component::process {

const Error& ErrNotFound() {
  static const Error e = Error::New("process not found", ErrorKind::kNotFound);
  return e;
}

const Error& ErrInvalidNetwork() {
  static const Error e = Error::New("invalid network", ErrorKind::kInvalid);
  return e;
}

Result<std::string> FindPackageName(const constant::Metadata&) {
  return Fail(Error::New("not support on this platform", ErrorKind::kUnsupported));
}

}  // namespace harlix::component::process
