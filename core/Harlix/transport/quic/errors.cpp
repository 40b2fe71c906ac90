/*
 * Turns connection failures into Error values. Conditions without data are function-local statics,
 * built at the first call and returned by reference from then on. Failures with data are built per
 * call, pairing a readable text with a shared immutable detail struct.
 */
#include "Harlix/transport/quic/errors.h"

#include <gnutls/gnutls.h>

#include <memory>

#include "Harlix/common/errors/format.h"

namespace harlix::transport::quic {

const Error& ErrStreamLimit() {
  static const Error e = Error::New("too many open streams");
  return e;
}

const Error& ErrIdleTimeout() {
  static const Error e = Error::New("timeout: no recent network activity", ErrorKind::kTimeout);
  return e;
}

const Error& ErrHandshakeTimeout() {
  static const Error e = Error::New("timeout: handshake did not complete in time", ErrorKind::kTimeout);
  return e;
}

const Error& ErrStatelessReset() {
  static const Error e = Error::New("received a stateless reset", ErrorKind::kReset);
  return e;
}

const Error& ErrDatagramsDisabled() {
  static const Error e = Error::New("datagram support disabled", ErrorKind::kUnsupported);
  return e;
}

Error DatagramTooLargeError(size_t max_size) {
  return Error::WithDetail(Sprintf("DATAGRAM frame too large (maximum %d bytes)", max_size),
                           std::make_shared<const DatagramTooLarge>(DatagramTooLarge{max_size}));
}

Error CloseError(CloseInfo info) {
  const char* who = info.remote ? "remote" : "local";
  std::string text;
  // Application codes have their own number space, so they are handled before the alert range is
  // tried: transport code 0x128 is read as alert 0x28 (40), while application code 0x128 is
  // printed as it stands.
  if (info.application) {
    text = Sprintf("Application error 0x%x (%s)", info.code, who);
  } else if (info.code >= 0x100 && info.code <= 0x1ff) {
    // A TLS alert carried as a transport error.
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(info.code - 0x100));
    text = Sprintf("TLS handshake failed: %s (%s)", alert ? alert : "alert", who);
  } else {
    text = Sprintf("transport error 0x%x (%s)", info.code, who);
  }
  if (!info.reason.empty()) text += ": " + info.reason;
  const ErrorKind kind = info.remote ? ErrorKind::kReset : ErrorKind::kClosed;
  // The detail takes over `info` last, because the text and the kind above still read its fields.
  return Error::WithDetail(std::move(text), std::make_shared<const CloseInfo>(std::move(info)), kind);
}

}  // namespace harlix::transport::quic
