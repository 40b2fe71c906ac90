/*
 * Checks how YAML text becomes the raw configuration record and how that record is written back as
 * JSON. Each case passes UnmarshalRawConfig a literal document or a test data file; the cases that
 * read fields first assert that decoding succeeded. Two cases also hold the full RawConfigJSON
 * text against a golden file, so a changed default or key shows up there too. The last case goes
 * the other way and pins the error text of documents that must be refused.
 */
#include "Harlix/config/raw_config.h"

#include <gtest/gtest.h>

#include <string>

#include "Harlix/config/config_test_util.h"

namespace harlix::config {
namespace {

using testing::ExpectGolden;
using testing::ReadTestData;

TEST(UnmarshalRawConfig, EmptyDocumentGivesTheDefaults) {
  // Three spellings of nothing: no text at all, a comment alone, and an explicit YAML null. None
  // of them may count as a wrong kind of document.
  for (const char* doc : {"", "# only a comment\n", "~"}) {
    auto raw = UnmarshalRawConfig(doc);
    ASSERT_TRUE(raw) << raw.error().Text();
    // RawConfig declares no equality operator, so the two records are compared through their JSON
    // text.
    EXPECT_EQ(RawConfigJSON(*raw), RawConfigJSON(DefaultRawConfig())) << doc;
  }
  RawConfig d = DefaultRawConfig();
  EXPECT_EQ(d.GlobalUA, "harlix/1.10.0");
  ASSERT_EQ(d.LanAllowedIPs.size(), 2u);
  EXPECT_EQ(d.LanAllowedIPs[1].String(), "::/0");
  // An absent optional differs from an empty list: it is null in the JSON form.
  EXPECT_FALSE(d.SkipAuthPrefixes.has_value());
  ExpectGolden("empty.golden.json", RawConfigJSON(d));
}

TEST(UnmarshalRawConfig, RealWorldGeneralSection) {
  auto raw = UnmarshalRawConfig(ReadTestData("general.yaml"));
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(raw->MixedPort, 7890);
  EXPECT_EQ(raw->Mode, tunnel::mode::TunnelMode::kRule);
  EXPECT_EQ(raw->LogLevel, log::LogLevel::kWarning);
  EXPECT_EQ(raw->FindProcessMode, component::process::FindProcessMode::kAlways);
  // The conversion goes one way only: a number is accepted for a text key, while the quoted '7890'
  // for `port` is refused below.
  EXPECT_EQ(raw->Secret, "123456") << "a number given for a text keeps its text";
  EXPECT_FALSE(raw->Profile.StoreSelected);
  EXPECT_FALSE(raw->Profile.StoreFakeIP) << "keys left out keep their defaults inside a section";
  EXPECT_EQ(raw->DNS.NameServer.size(), 2u);
  EXPECT_EQ(raw->DNS.EnhancedMode, constant::DNSMode::kFakeIP);
  EXPECT_EQ(raw->Tun.Stack, constant::TUNStack::kSystem);
  ASSERT_EQ(raw->ParsedTunnels.size(), 2u);
  EXPECT_EQ(raw->ParsedTunnels[0].network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(raw->ParsedTunnels[0].proxy, "d1");
  EXPECT_EQ(raw->ParsedTunnels[1].target, "example.com:80");
  EXPECT_EQ(raw->Rule, (std::vector<std::string>{"MATCH,DIRECT"}));
  ExpectGolden("general.golden.json", RawConfigJSON(*raw));
}

TEST(UnmarshalRawConfig, DnsSectionThatOnlyEnablesKeepsTheDefaultServers) {
  auto raw = UnmarshalRawConfig("dns:\n  enable: true\n");
  ASSERT_TRUE(raw);
  // The expected servers come from a fresh RawDNS, so this case follows the defaults when they
  // change.
  RawDNS want;
  EXPECT_TRUE(raw->DNS.Enable);
  EXPECT_EQ(raw->DNS.NameServer, want.NameServer);
  EXPECT_EQ(raw->DNS.DefaultNameserver, want.DefaultNameserver);
}

TEST(UnmarshalRawConfig, GivenListsReplaceTheDefaultWhole) {
  auto raw = UnmarshalRawConfig("lan-allowed-ips: [10.0.0.0/8]\ndns: {nameserver: [1.1.1.1]}\n");
  ASSERT_TRUE(raw);
  // The default holds two prefixes. Appending would give three, and overwriting by position would
  // leave ::/0 as a second entry; one entry proves replacement.
  ASSERT_EQ(raw->LanAllowedIPs.size(), 1u);
  EXPECT_EQ(raw->LanAllowedIPs[0].String(), "10.0.0.0/8");
  EXPECT_EQ(raw->DNS.NameServer, (std::vector<std::string>{"1.1.1.1"}));
}

TEST(UnmarshalRawConfig, EnumerationsIgnoreCase) {
  for (const char* doc : {"mode: Rule", "mode: RULE", "tun: {stack: sYsTeM}", "log-level: DEBUG",
                          "dns: {enhanced-mode: Fake-IP}", "find-process-mode: Off"}) {
    auto raw = UnmarshalRawConfig(doc);
    // The streamed operands are evaluated only when the expectation fails, so error() is read only
    // when there is an error.
    EXPECT_TRUE(raw) << doc << ": " << raw.error().Text();
  }
}

TEST(UnmarshalRawConfig, BadDocumentsFailWithTheDecodersText) {
  struct Case {
    std::string doc;
    std::string want;  // the whole error text, or its start when it ends in "..."
  } cases[] = {
      {"mode: rules", "cannot parse 'mode' as harlix::tunnel::mode::TunnelMode: invalid mode"},
      {"dns: {enhanced-mode: hosts}", "cannot parse 'dns.enhanced-mode' as dns mode: invalid mode"},
      {"log-level: loud", "cannot parse 'log-level' as log level: invalid log-level"},
      {"tun: {stack: kernel}", "cannot parse 'tun.stack' as tun stack: invalid tun stack"},
      {"port: abc", "'port' expected type 'int64', got unconvertible type 'string'"},
      {"port: '7890'", "'port' expected type 'int64', got unconvertible type 'string'"},
      {"allow-lan: 1", "'allow-lan' expected type 'bool', got unconvertible type 'int64'"},
      {"rules: MATCH,DIRECT", "'rules' is not a slice"},
      {"proxies: [1]", "'proxies[0]' expected a map, got 'int64'"},
      {"lan-allowed-ips: [10.0.0.0/33]", "cannot parse 'lan-allowed-ips[0]' as harlix::netip::Prefix: ..."},
      {"dns: {nameserver-policy: [a]}", "pipeline must contain YAML mapping, has list"},
      {"tunnels: [tcp/udp]", "invalid tunnel config tcp/udp"},
      {"tunnels: ['tcp/quic,127.0.0.1:1,127.0.0.1:2']", "invalid tunnel network quic"},
      {"- a\n- b\n", "yaml: cannot unmarshal list into the configuration"},
      {"mixed-port: [", "yaml: line ..."},
  };
  for (const auto& c : cases) {
    auto raw = UnmarshalRawConfig(c.doc);
    // Stops the test at the first document wrongly accepted, since the next step needs an error; a
    // mere text mismatch lets the loop go on.
    ASSERT_FALSE(raw) << c.doc;
    const std::string& got = raw.error().Text();
    if (c.want.ends_with("...")) {
      // Both sides are cut to the expected length without the dots: "yaml: line ..." has 14
      // characters, so the first 11 are compared. A shorter error text is not padded and so fails.
      EXPECT_EQ(got.substr(0, c.want.size() - 3), c.want.substr(0, c.want.size() - 3)) << c.doc;
    } else {
      EXPECT_EQ(got, c.want) << c.doc;
    }
  }
}

}  // namespace
}  // namespace harlix::config
