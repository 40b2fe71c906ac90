#include "Harlix/listener/auth/auth.h"

namespace harlix::listener::auth {
namespace {

using component::auth::AuthenticatorPtr;

class Store final : public AuthStore {
 public:
  explicit Store(AuthenticatorPtr a) { Store::SetAuthenticator(std::move(a)); }
  AuthenticatorPtr Authenticator() const override {
    auto box = current_.LoadBox();
    return box ? *box : nullptr;
  }
  void SetAuthenticator(AuthenticatorPtr a) override {
    current_.StoreBox(std::make_shared<const AuthenticatorPtr>(std::move(a)));
  }

 private:
  common::atomic::SharedValue<AuthenticatorPtr> current_;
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
