/*
 * Holds the current authenticator in a slot that can be replaced while connections read it, and
 * offers one shared store for the process and one that never authenticates.
 */
#include "Harlix/listener/auth/auth.h"

#include "Harlix/common/atomic/spread_slot.h"

namespace harlix::listener::auth {
namespace {

using component::auth::AuthenticatorPtr;

class Store final : public AuthStore {
 public:
  // The qualified name makes this a plain call, not a virtual one, during construction.
  explicit Store(AuthenticatorPtr a) { Store::SetAuthenticator(std::move(a)); }
  // Counted on the reading thread's lane, not on the authenticator.
  AuthenticatorPtr Authenticator() const override {
    auto box = current_.load();
    // The result points at the authenticator but shares ownership of its box, so a table stays
    // valid for its reader after a replacement.
    return box && *box ? AuthenticatorPtr(box, box->get()) : nullptr;
  }
  void SetAuthenticator(AuthenticatorPtr a) override {
    // Each change stores a new box and never alters the old one, which readers may still hold.
    current_.store(std::make_shared<const AuthenticatorPtr>(std::move(a)));
  }

 private:
  // Read on each connection of every listener that checks users.
  common::atomic::SpreadSlot<const AuthenticatorPtr> current_;
};

class NilStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

}  // namespace

AuthStorePtr NewAuthStore(AuthenticatorPtr a) { return std::make_shared<Store>(std::move(a)); }

const AuthStorePtr& Default() {
  static const AuthStorePtr store = NewAuthStore(nullptr);
  return store;
}

const AuthStorePtr& Nil() {
  static const AuthStorePtr store = std::make_shared<NilStore>();
  return store;
}

}  // namespace harlix::listener::auth
