/*
 * Runs whole configurations through ApplyConfig and checks what the process then holds: the
 * settings snapshot, the installed resolvers, the tunnel's groups and the log lines. The cases
 * share one home folder, one tunnel state and the cache file, and nothing is reset between them,
 * so a case applies the configuration it depends on before it looks. MustParse turns YAML into a
 * configuration and Selected reads back a group's choice. Provider loads outlive the apply that
 * starts them, so the case about them has to wait for their results.
 */
#include "Harlix/hub/executor/executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Harlix/component/profile/cachefile/cachefile.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/path.h"
#include "Harlix/log/logtest/log_lines.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/state.h"

namespace harlix::hub::executor {
namespace {

namespace fs = std::filesystem;

// One home folder for the whole program: the engine keeps the first one.
const fs::path& Home() {
  // The initialiser runs on the first call only, so the home folder is set once. The process id in
  // the name keeps test programs running side by side out of each other's files.
  static const fs::path home = [] {
    fs::path dir = fs::temp_directory_path() / ("executor_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    constant::Paths().SetHomeDir(dir.string());
    return dir;
  }();
  return home;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller reads it. Text already in the file is replaced.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A document that does not parse fails the test without ending it: the caller goes on with a
// default configuration.
config::Config MustParse(const std::string& document) {
  auto cfg = config::Parse(document);
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Text());
  return cfg ? std::move(*cfg) : config::Config{};
}

// The tunnel state the configurations are applied to, put in force as the
// engine's for the whole program.
tunnel::State& TheState() {
  // Publishing replaces the whole services record, so this starts from a copy of the one in force
  // and keeps what RouteWith leaves alone.
  static const tunnel::StatePtr state = [] {
    auto s = std::make_shared<tunnel::State>();
    constant::EngineServices services = *constant::Services();
    tunnel::RouteWith(services, s);
    constant::PublishServices(std::move(services));
    return s;
  }();
  return *state;
}
// Calls TheState during static initialisation, before the tests run, because ApplyConfig
// dereferences the published tunnel_state even in a case that never calls TheState itself.
[[maybe_unused]] const bool kStateInForce = (TheState(), true);

// Finds the choice by text search in the group's JSON; the key with its opening quote is 7
// characters long. With the key at 10 and the value REJECT, the value starts at 17 and its closing
// quote is at 23, so 23 - 10 - 7 = 6 characters are taken. A group without the key gives "", and
// an unknown group name makes at() throw.
std::string Selected(const std::string& group) {
  auto proxies = TheState().Proxies();
  auto text = proxies->at(group)->MarshalJSON();
  auto at = text->find("\"now\":\"");
  return at == std::string::npos ? "" : text->substr(at + 7, text->find('"', at + 7) - at - 7);
}

TEST(ReadConfigTest, ReportsMissingEmptyAndContent) {
  const fs::path dir = Home();
  EXPECT_EQ(readConfig((dir / "none.yaml").string()).error().Text(),
            "open " + (dir / "none.yaml").string() + ": no such file or directory");
  WriteFile(dir / "empty.yaml", "");
  // Reading an empty file succeeds; it is readConfig's own check that turns it into an error.
  EXPECT_EQ(readConfig((dir / "empty.yaml").string()).error().Text(),
            "configuration file " + (dir / "empty.yaml").string() + " is empty");
  WriteFile(dir / "some.yaml", "mode: global\n");
  EXPECT_EQ(*readConfig((dir / "some.yaml").string()), "mode: global\n");
  auto parsed = ParseWithPath((dir / "some.yaml").string());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->General.Mode, tunnel::mode::TunnelMode::kGlobal);
}

TEST(NTPAddressTest, BracketsAddressesWithColons) {
  struct Case {
    const char* server;
    std::int64_t port;
    const char* want;
  };
  // Without the brackets, the port of 2001:db8::1 could not be told from one more group of the
  // address.
  for (const Case& c : {Case{"time.apple.com", 123, "time.apple.com:123"},
                        Case{"2001:db8::1", 123, "[2001:db8::1]:123"}, Case{"192.0.2.1", 1123, "192.0.2.1:1123"}}) {
    EXPECT_EQ(NTPAddress(c.server, c.port), c.want);
  }
}

TEST(ApplyConfigTest, UsersSwitchAuthenticationAndLogOnlyWhenSet) {
  Home();
  log::logtest::LogLines lines;
  testing::RunTask(ApplyConfig(MustParse("authentication: [\"u:p\"]\n")));
  EXPECT_EQ(lines.Count("Authentication of local server updated"), 1);
  testing::RunTask(ApplyConfig(MustParse("mode: rule\n")));
  // The count runs over both applies. Without users, updateUsers clears the authenticator and
  // returns before it logs, so the 1 from the first apply stands.
  EXPECT_EQ(lines.Count("Authentication of local server updated"), 1);
  EXPECT_EQ(TheState().Status(), tunnel::mode::TunnelStatus::kRunning);
}

// The whole configuration reaches readers as one snapshot: one publication
// per apply, holding every section's settings at once.
TEST(ApplyConfigTest, PublishesOneSnapshotWithEverySection) {
  Home();
  const std::string document =
      "log-level: warning\nmode: global\nipv6: true\ntcp-concurrent: true\n"
      "experimental: {dialer-ip4p-convert: true}\nprofile: {store-selected: false}\n"
      "dns: {enable: true, use-system-hosts: true, nameserver: [127.0.0.1]}\n"
      "sniffer: {enable: true, sniff: {HTTP: {ports: [80]}}}\n";
  // The second round applies an equal document and must still publish exactly once, so an
  // unchanged configuration is not skipped.
  for (int round = 0; round < 2; ++round) {
    const std::uint64_t before = component::settings::Engine().Publications();
    testing::RunTask(ApplyConfig(MustParse(document)));
    EXPECT_EQ(component::settings::Engine().Publications(), before + 1) << round;
    const component::settings::SnapshotPtr s = component::settings::Engine().Load();
    EXPECT_EQ(s->LogLevel, log::LogLevel::kWarning);
    EXPECT_EQ(s->Mode, tunnel::mode::TunnelMode::kGlobal);
    // The document's ipv6 switch is held inverted in the snapshot, so true there reads as false
    // here.
    EXPECT_FALSE(s->DisableIPv6);
    EXPECT_TRUE(s->TCPConcurrent);
    EXPECT_TRUE(s->IP4PEnable);
    EXPECT_FALSE(s->StoreSelected);
    EXPECT_TRUE(s->UseSystemHosts);
    EXPECT_TRUE(s->Sniffing);
  }
  const std::uint64_t before = component::settings::Engine().Publications();
  testing::RunTask(ApplyConfig(MustParse("mode: rule\n")));
  EXPECT_EQ(component::settings::Engine().Publications(), before + 1);
  const component::settings::SnapshotPtr s = component::settings::Engine().Load();
  // Settings the new document leaves out go back to their defaults instead of keeping the last
  // round's values. UseSystemHosts is different: ApplyConfig writes it only when DNS is enabled.
  EXPECT_EQ(s->LogLevel, log::LogLevel::kInfo);
  EXPECT_FALSE(s->IP4PEnable);
  EXPECT_TRUE(s->StoreSelected);
  EXPECT_FALSE(s->Sniffing);
}

// The experimental QUIC switches are settings: a configuration without them
// clears what the one before set.
TEST(ApplyConfigTest, QuicSwitchesFollowEachConfiguration) {
  Home();
  struct Case {
    const char* experimental;
    bool gso_off, ecn_off;
  };
  // The order matters, since each case starts from what the one before left: the second must clear
  // the GSO switch set by the first, the third must turn ECN back on, and the fourth must clear
  // GSO again.
  for (const Case& c : {Case{"{quic-disable-gso: true, quic-disable-ecn: true}", true, true},
                        Case{"{}", false, true},  // ECN stays off by default
                        Case{"{quic-disable-gso: true, quic-disable-ecn: false}", true, false},
                        Case{"{quic-disable-ecn: false}", false, false}}) {
    testing::RunTask(ApplyConfig(MustParse(std::string("experimental: ") + c.experimental + "\n")));
    const component::settings::SnapshotPtr s = component::settings::Engine().Load();
    EXPECT_EQ(s->QUICDisableGSO, c.gso_off) << c.experimental;
    EXPECT_EQ(s->QUICDisableECN, c.ecn_off) << c.experimental;
  }
}

TEST(ApplyConfigTest, DnsSectionInstallsAndRemovesResolvers) {
  Home();
  testing::RunTask(ApplyConfig(MustParse("dns:\n  enable: true\n  nameserver: [127.0.0.1]\n")));
  EXPECT_NE(component::resolver::DefaultResolver.load(), nullptr);
  EXPECT_NE(component::resolver::DefaultService.load(), nullptr);
  // The first apply has filled the slots, so the null checks below show that a disabled section
  // empties them rather than leaving the old resolvers in place.
  testing::RunTask(ApplyConfig(MustParse("dns:\n  enable: false\n")));
  EXPECT_EQ(component::resolver::DefaultResolver.load(), nullptr);
  EXPECT_EQ(component::resolver::DefaultHostMapper.load(), nullptr);
}

TEST(ApplyConfigTest, StoredSelectionsComeBackOnlyWhenStoreSelectedIsOn) {
  Home();
  // The choice is in the cache before either apply. With the switch off the group still serves its
  // first member, DIRECT, so the REJECT seen after the second apply comes from the stored entry.
  component::profile::cachefile::Cache().SetSelected("sel", "REJECT");
  const std::string groups = "proxy-groups:\n  - {name: sel, type: select, proxies: [DIRECT, REJECT]}\n";
  testing::RunTask(ApplyConfig(MustParse("profile: {store-selected: false}\n" + groups)));
  EXPECT_EQ(Selected("sel"), "DIRECT");
  testing::RunTask(ApplyConfig(MustParse("profile: {store-selected: true}\n" + groups)));
  EXPECT_EQ(Selected("sel"), "REJECT");
}

TEST(ApplyConfigTest, LoadedHookTellsEachProvidersOutcome) {
  const fs::path dir = Home();
  WriteFile(dir / "good.yaml", "proxies:\n  - {name: g1, type: http, server: 127.0.0.1, port: 1}\n");
  std::mutex mu;
  std::map<std::string, std::string> outcome;  // name to error text ("" when loaded)
  // Declared after mu and outcome, which its hook captures by reference, so it is destroyed before
  // them.
  const constant::ServicesOverride observed([&](constant::EngineServices& s) {
    s.provider_loaded = [&](const std::string& name, const Error& err) {
      std::lock_guard lk(mu);
      outcome[name] = err ? err.Text() : "";
    };
  });
  log::logtest::LogLines lines;
  testing::RunTask(
      ApplyConfig(MustParse("proxy-providers:\n"
                            "  good: {type: file, path: ./good.yaml}\n"
                            "  bad: {type: file, path: ./missing.yaml}\n")));
  // A load logs its warning before it calls the hook, so this line alone does not prove that the
  // outcome has been recorded; the loop below polls for both names, for about 2 seconds (100
  // rounds of 20 ms).
  EXPECT_NE(lines.WaitFor("initial proxy provider bad error"), "");
  for (int i = 0; i < 100; ++i) {
    {
      // The lock is held for the check only and released before the sleep, otherwise the hook
      // could hardly get in to record an outcome.
      std::lock_guard lk(mu);
      if (outcome.count("good") && outcome.count("bad")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lk(mu);
  // Has to stop the test on failure: operator[] would insert an empty text for a missing name, and
  // for "good" that would pass as a successful load.
  ASSERT_TRUE(outcome.count("good") && outcome.count("bad"));
  EXPECT_EQ(outcome["good"], "");
  EXPECT_NE(outcome["bad"].find("missing.yaml"), std::string::npos) << outcome["bad"];
}

TEST(PatchSelectionsTest, ForcesHandSwitchableGroupsOnly) {
  Home();
  testing::RunTask(
      ApplyConfig(MustParse("proxy-groups:\n  - {name: sel, type: select, proxies: [DIRECT, REJECT]}\n"
                            "  - {name: lb, type: load-balance, proxies: [DIRECT, REJECT]}\n")));
  // PatchSelections walks the proxies and looks each name up in the selections, so "ghost", which
  // no proxy bears, is never reached, and "lb" is passed over because its adapter is not a
  // SelectAble.
  PatchSelections(*TheState().Proxies(), {{"sel", "REJECT"}, {"lb", "REJECT"}, {"ghost", "DIRECT"}});
  EXPECT_EQ(Selected("sel"), "REJECT");
  // A name that is no member is taken as it is; the group then serves its
  // first member.
  PatchSelections(*TheState().Proxies(), {{"sel", "not-a-member"}});
  EXPECT_EQ(Selected("sel"), "DIRECT");
}

}  // namespace
}  // namespace harlix::hub::executor
