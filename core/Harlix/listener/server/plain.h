// A TCP address served on every worker with no admission rules of its own:
// the form the redirect and fixed-target tunnel listeners share.
#pragma once

#include <memory>
#include <string>

#include "Harlix/common/socket/spread_listener.h"

namespace harlix::listener::server {

class PlainListener {
 public:
  PlainListener(std::unique_ptr<common::socket::SpreadListener> l, std::string raw);
  virtual ~PlainListener();
  PlainListener(const PlainListener&) = delete;
  PlainListener& operator=(const PlainListener&) = delete;

  // The bound address, "host:port"; still known after Close.
  std::string Address() const { return bound_; }
  // The address it was created with, unchanged.
  const std::string& RawAddress() const { return raw_; }
  // Ends the accept loops; connections already served go on.
  Error Close();
  // Closes and closes every connection it accepted (the engine's shutdown).
  Error Drain();
  // The accepted connections still served.
  int Serving() const;
  void WaitBlocking() { listener_->WaitBlocking(); }

 private:
  std::unique_ptr<common::socket::SpreadListener> listener_;
  std::string raw_, bound_;
  bool closed_ = false;
};

}  // namespace harlix::listener::server
