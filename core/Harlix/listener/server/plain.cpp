/*
 * Wraps a SpreadListener, keeping its bound address from construction on and sharing one closed
 * flag between Close, Drain and the destructor.
 */
#include "Harlix/listener/server/plain.h"

namespace harlix::listener::server {

PlainListener::PlainListener(std::unique_ptr<common::socket::SpreadListener> l, std::string raw)
    : listener_(std::move(l)), raw_(std::move(raw)), bound_(listener_->Addr().String()) {}

PlainListener::~PlainListener() { Close(); }

Error PlainListener::Close() {
  // The listener is closed at most once, so destruction after Close or Drain does nothing here.
  if (std::exchange(closed_, true)) return {};
  return listener_->Close();
}

int PlainListener::Serving() const { return listener_->Serving(); }

Error PlainListener::Drain() {
  closed_ = true;
  return listener_->Drain();
}

}  // namespace harlix::listener::server
