// User tables that the local proxy servers check credentials against: the
// in-memory table built from the configured users, and the always-valid
// table a SOCKS5 server without users runs for a client that can only
// authenticate.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace harlix::component::auth {

// A user table. Never changed once built, so any number of tasks may use
// one at the same time.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // True when `user` is known and `pass` is exactly its password.
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
  // The configured user names in their given order, duplicates included.
  virtual const std::vector<std::string>& Users() const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

struct AuthUser {
  std::string user;
  std::string pass;
};

// Null (no authentication) for an empty list; otherwise a table where a
// later entry of the same name replaces the earlier password.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

// Accepts any user name and password; lists no users.
const AuthenticatorPtr& AlwaysValid();

}  // namespace harlix::component::auth
