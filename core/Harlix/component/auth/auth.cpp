#include "Harlix/component/auth/auth.h"

#include <openssl/crypto.h>

#include <unordered_map>

namespace harlix::component::auth {
namespace {

class InMemoryAuthenticator final : public Authenticator {
 public:
  explicit InMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.user] = u.pass;
      usernames_.push_back(u.user);
    }
  }

  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(std::string(user));
    if (it == storage_.end() || it->second.size() != pass.size()) return false;
    // Compared in constant time, so the answer's timing tells nothing of
    // how much of a guess was right.
    return pass.empty() || CRYPTO_memcmp(it->second.data(), pass.data(), pass.size()) == 0;
  }
  const std::vector<std::string>& Users() const override { return usernames_; }

 private:
  std::unordered_map<std::string, std::string> storage_;
  std::vector<std::string> usernames_;
};

class AlwaysValidAuthenticator final : public Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return true; }
  const std::vector<std::string>& Users() const override { return users_; }

 private:
  std::vector<std::string> users_;
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<InMemoryAuthenticator>(users);
}

const AuthenticatorPtr& AlwaysValid() {
  static const AuthenticatorPtr always = std::make_shared<AlwaysValidAuthenticator>();
  return always;
}

}  // namespace harlix::component::auth
