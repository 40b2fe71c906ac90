/*
 * Checks that a store from NewAuthStore hands back the authenticator it was given, that Nil()
 * stays empty when one is set, and that Default() is another store.
 */
#include "Harlix/listener/auth/auth.h"

#include <gtest/gtest.h>

namespace harlix::listener::auth {
namespace {

TEST(AuthStore, OwnStoreSwapsAndNilStoreStaysEmpty) {
  auto users = component::auth::NewAuthenticator({{"u", "p"}});
  auto own = NewAuthStore(nullptr);
  EXPECT_EQ(own->Authenticator(), nullptr);
  own->SetAuthenticator(users);
  EXPECT_EQ(own->Authenticator(), users);
  Nil()->SetAuthenticator(users);
  EXPECT_EQ(Nil()->Authenticator(), nullptr);
  EXPECT_NE(Default(), Nil());
}

}  // namespace
}  // namespace harlix::listener::auth
