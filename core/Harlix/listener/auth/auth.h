// Auth stores: where a local proxy server takes the user table for each new
// connection from. The global store follows the configuration's top-level
// users, a listener with its own users has its own store, and the no-auth
// store never asks for credentials.
#pragma once

#include <memory>

#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/component/auth/auth.h"

namespace harlix::listener::auth {

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // The current table; null means no authentication.
  virtual component::auth::AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(component::auth::AuthenticatorPtr a) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// A store holding `a`; readers see the old table or the new one whole.
AuthStorePtr NewAuthStore(component::auth::AuthenticatorPtr a);

// The process-wide store the control plane fills at every apply.
const AuthStorePtr& Default();
// Always answers null; SetAuthenticator does nothing.
const AuthStorePtr& Nil();

}  // namespace harlix::listener::auth
