// The mieru entry's checks in their order, the client profile built from
// an entry, and the adapter's address for a port range.
#include "Harlix/adapter/outbound/mieru.h"

#include <gtest/gtest.h>

namespace harlix::adapter::outbound {
namespace {

// An entry that passes the checks with a single port and no range; a test takes a copy and changes
// just what it is about.
MieruOption Sound() {
  MieruOption o;
  o.name = "m";
  o.server = "192.0.2.1";
  o.port = 8964;
  o.transport = "TCP";
  o.username = "u";
  o.password = "p";
  return o;
}

// Breaks a sound entry once per error text. The range cases also zero the port, since the sound
// entry's 8964 together with a range would already fail as both being set.
TEST(MieruOption, ChecksInOrder) {
  struct Case {
    std::function<void(MieruOption&)> change;
    std::string error;
  } cases[] = {
      {[](auto& o) { o.name = ""; }, "name is empty"},
      {[](auto& o) { o.server = ""; }, "server is empty"},
      {[](auto& o) { o.port = 0; }, "either port or port-range must be set"},
      {[](auto& o) { o.port_range = "2090-2099"; }, "port and port-range cannot be set at the same time"},
      {[](auto& o) { o.port = 70000; }, "port must be between 1 and 65535"},
      {[](auto& o) { o.port = 0, o.port_range = "abc"; }, "invalid port-range format"},
      {[](auto& o) { o.port = 0, o.port_range = "0-10"; }, "begin port must be between 1 and 65535"},
      {[](auto& o) { o.port = 0, o.port_range = "10-65536"; }, "end port must be between 1 and 65535"},
      {[](auto& o) { o.port = 0, o.port_range = "2099-2090"; }, "begin port must be less than or equal to end port"},
      {[](auto& o) { o.transport = "tcp"; }, "transport must be TCP"},
      {[](auto& o) { o.username = ""; }, "username is empty"},
      {[](auto& o) { o.password = ""; }, "password is empty"},
      {[](auto& o) { o.multiplexing = "MULTIPLEXING_ULTRA"; }, "invalid multiplexing level: MULTIPLEXING_ULTRA"},
      {[](auto& o) { o.handshake_mode = "HANDSHAKE_FAST"; }, "invalid handshake mode: HANDSHAKE_FAST"},
      // Earlier checks win over later ones.
      {[](auto& o) { o.name = "", o.transport = "UDP"; }, "name is empty"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh entry per case keeps one change from leaking into the next.
    MieruOption o = Sound();
    c.change(o);
    EXPECT_EQ(ValidateMieruOption(o).Text(), c.error);
    auto made = NewMieru(o);
    ASSERT_FALSE(made.has_value());
    // The checks return their text bare; through the constructor it gains two prefixes, the outer
    // one for the build step and the inner one for the validation.
    EXPECT_EQ(made.error().Text(), "failed to build mieru client config: failed to validate mieru option: " + c.error);
  }
}

// Builds two profiles: an address literal with a fixed port, then a host name with a range. The
// server text lands in either ip_address or domain_name, and the other stays empty.
TEST(MieruOption, ClientProfile) {
  auto p = BuildMieruClientConfig(Sound());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->profile_name, "m");
  EXPECT_EQ(p->ip_address, "192.0.2.1");
  EXPECT_EQ(p->domain_name, "");
  ASSERT_EQ(p->port_bindings.size(), 1u);
  EXPECT_EQ(p->port_bindings[0].port, 8964);
  EXPECT_EQ(p->port_bindings[0].protocol, "TCP");
  // Options left empty stay nullopt instead of turning into a level or mode number.
  EXPECT_EQ(p->multiplexing, std::nullopt);
  EXPECT_EQ(p->handshake_mode, std::nullopt);

  MieruOption o = Sound();
  o.server = "mieru.example";
  o.port = 0;
  o.port_range = "2090-2099";
  o.multiplexing = "MULTIPLEXING_HIGH";
  o.handshake_mode = "HANDSHAKE_NO_WAIT";
  p = BuildMieruClientConfig(o);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ip_address, "");
  EXPECT_EQ(p->domain_name, "mieru.example");
  // With a range the single port stays 0 and the range text is passed on unchanged.
  EXPECT_EQ(p->port_bindings[0].port, 0);
  EXPECT_EQ(p->port_bindings[0].port_range, "2090-2099");
  EXPECT_EQ(p->multiplexing, std::optional(4));
  EXPECT_EQ(p->handshake_mode, std::optional(2));

  auto adapter = NewMieru(o);
  ASSERT_TRUE(adapter.has_value());
  // The adapter shows one address, so a range is represented by its begin port: 2090-2099 gives
  // 2090.
  EXPECT_EQ((*adapter)->Addr(), "mieru.example:2090");
  EXPECT_TRUE((*adapter)->SupportUOT());
}

}  // namespace
}  // namespace harlix::adapter::outbound
