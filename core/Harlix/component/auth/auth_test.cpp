#include "Harlix/component/auth/auth.h"

#include <gtest/gtest.h>

namespace harlix::component::auth {
namespace {

TEST(Authenticator, EmptyListMeansNoAuthentication) { EXPECT_EQ(NewAuthenticator({}), nullptr); }

TEST(Authenticator, VerifiesExactPasswordsAndTheLaterOfTwoEntries) {
  auto a = NewAuthenticator({{"alice", "one"}, {"bob", ""}, {"alice", "two"}});
  ASSERT_NE(a, nullptr);
  struct Case {
    const char* user;
    const char* pass;
    bool ok;
  };
  const Case cases[] = {
      {"alice", "two", true}, {"alice", "one", false}, {"alice", "TWO", false}, {"alice", "tw", false},
      {"bob", "", true},      {"bob", "x", false},     {"carol", "", false},    {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a->Verify(c.user, c.pass), c.ok) << c.user << "/" << c.pass;
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob", "alice"}));
}

TEST(Authenticator, AlwaysValidAcceptsAnything) {
  EXPECT_TRUE(AlwaysValid()->Verify("who", "ever"));
  EXPECT_TRUE(AlwaysValid()->Users().empty());
}

}  // namespace
}  // namespace harlix::component::auth
