/*
 * Gives the sniffers their shared error values, an error that says how many bytes are needed, and
 * a default for an empty port list.
 */
#include "Harlix/component/sniffer/base.h"

#include "Harlix/common/errors/format.h"

namespace harlix::component::sniffer {

// The function-local static is built on the first call and then shared, so the returned reference
// stays valid.
#define HARLIX_SNIFF_ERROR(Name, text)                            \
  const Error& Name() {                                           \
    static const Error e = Error::New(text, ErrorKind::kInvalid); \
    return e;                                                     \
  }
HARLIX_SNIFF_ERROR(ErrNoClue, "not enough information for making a decision")
HARLIX_SNIFF_ERROR(ErrNoHttpMethod, "not an HTTP method")
HARLIX_SNIFF_ERROR(ErrHostIsIP, "host is ip")
HARLIX_SNIFF_ERROR(ErrNotTLS, "not TLS header")
HARLIX_SNIFF_ERROR(ErrNotClientHello, "not client hello")
#undef HARLIX_SNIFF_ERROR

Error NeedAtLeastData(std::size_t length, Error err) {
  std::string text = Sprintf("%v, need at least length: %d", err, length);
  return Error::WithDetail<NeedAtLeast>(std::move(text), std::make_shared<NeedAtLeast>(NeedAtLeast{length, err}),
                                        ErrorKind::kInvalid);
}

PortRanges PortsOr(PortRanges ports, std::uint16_t port) {
  // An empty list would match each port, so {} with 443 becomes the single range 443 to 443.
  if (ports.empty()) ports.push_back({port, port});
  return ports;
}

}  // namespace harlix::component::sniffer
