/*
 * Tests the channel at three points: the line that reports a new connection, the check that a path
 * lies inside a folder, and a settings patch sent through the action table. The first compares two
 * ways of encoding the same record, so neither needs an expected text written out here. The second
 * builds a small tree with symbolic links in the temporary folder and judges a table of paths
 * against it. The third drives the handlers by method name as the app would, and reads the outcome
 * from the engine's settings; its steps build on one another, so their order matters.
 */
#include "Harlix/hub/channel/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/path.h"
#include "Harlix/hub/channel/internal.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/statistic/tracker_json.h"

namespace harlix::hub::channel {
namespace {

namespace fs = std::filesystem;

// The "request" line made without a JSON tree is the one the tree makes,
// byte for byte: escapes, texts beyond ASCII, numbers, missing parts, and a
// text that is no UTF-8 (both then give the same error record).
TEST(RequestLineTest, SameBytesAsTheTree) {
  // Builds new metadata on every call, because the cases edit it through the shared pointer and
  // one object for all would carry an edit into the next case.
  auto full = [] {
    auto m = std::make_shared<constant::Metadata>();
    m->type = constant::Type::kSOCKS5;
    m->src_ip = *netip::Addr::Parse("127.0.0.1");
    m->dst_ip = *netip::Addr::Parse("2001:db8::1");
    m->src_port = 40000;
    m->dst_port = 443;
    m->in_ip = *netip::Addr::Parse("127.0.0.1");
    m->in_port = 7890;
    m->in_name = "mixed";
    m->host = "example.org";
    m->src_geo_ip = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"CN", "US"});
    m->dst_ip_asn = "13335 Cloudflare";
    // The largest 32-bit unsigned value: a writer that formatted it as signed would print -1 and
    // the lines would differ.
    m->uid = 4294967295u;
    m->dscp = 46;
    m->remote_dst = "93.184.216.34";
    return m;
  };
  struct Case {
    const char* name;
    std::function<void(tunnel::statistic::TrackerInfo&)> change;
    bool without_tree = true;  // the line is written straight, not by the tree's way
  };
  const Case cases[] = {
      {"plain", [](auto&) {}},
      {"escapes and UTF-8",
       [](auto& i) {
         // Bytes 0x01 and 0x1f must be escaped in JSON while 0x7f need not be, and the last three
         // characters are UTF-8 sequences of two, three and four bytes.
         i.metadata->host = "a\"b\\c/d\te\x01\x1f\x7f \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80";
         i.metadata->process = "line\nbreak\rback\bform\f";
         i.rule_payload = "quote\"";
       }},
      {"no metadata", [](auto& i) { i.metadata = nullptr; }},
      {"empty lists and texts",
       [](auto& i) {
         // A list that is present but empty, unlike the one full() leaves unset for the other
         // cases.
         i.metadata->dst_geo_ip = std::make_shared<const std::vector<std::string>>();
         i.chain = {};
         i.rule.clear();
       }},
      {"no UTF-8 where the tree takes text as it is", [](auto& i) { i.metadata->src_ip_asn = "\xff\xfe"; }, false},
      {"no UTF-8 in a chain name",
       [](auto& i) {
         // The byte 0xc3 opens a two-byte sequence that the text ends before completing.
         i.chain = {"DIRECT", "g\xc3"};
       },
       false},
      {"no UTF-8 in a geo code",
       [](auto& i) {
         // The byte 0x80 can only continue a sequence, so it is invalid on its own.
         i.metadata->dst_geo_ip = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"\x80"});
       },
       false},
  };
  for (const Case& c : cases) {
    tunnel::statistic::TrackerInfo info;
    info.metadata = full();
    // 2 to the power 40 is 1099511627776, which does not fit in 32 bits.
    info.upload_total = 1ll << 40;
    info.download_total = 7;
    info.start = std::chrono::system_clock::now();
    info.chain = {"DIRECT", "sel"};
    info.rule = "Match";
    c.change(info);
    EXPECT_EQ(RequestLine(info), EncodeLine("", "message", Message("request", Json(info)), 0)) << c.name;
    std::string direct;
    // RequestLine falls back to the tree when AppendJSON refuses a record, so equal lines alone
    // would not show which way was taken.
    EXPECT_EQ(tunnel::statistic::AppendJSON(direct, info), c.without_tree) << c.name;
  }
}

TEST(InsideFolderTest, JudgesResolvedPaths) {
  // The process id keeps test runs at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("inside_folder_" + std::to_string(::getpid()));
  const fs::path home = root / "home";
  fs::create_directories(home / "sub");
  fs::create_directories(root / "outside");
  fs::create_symlink(root / "outside", home / "link");
  fs::create_symlink(home, root / "home-alias");

  struct Case {
    fs::path path;
    bool inside;
  };
  const Case cases[] = {
      {home / "file", true},
      {home / "sub", true},
      {home / "sub" / "deeper" / "missing", false},  // parent does not exist
      {home / "link", true},                         // the link itself lives in home
      {home / "link" / "x", false},                  // but leads outside
      {home / ".." / "outside" / "x", false},
      {home, false},
      {home / ".", false},
      {root / "outside" / "x", false},
      {root / "home-alias" / "file", true},  // another way into home
      {root / "homework", false},            // a sibling sharing the prefix
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(InsideFolder(home.string(), c.path.string()), c.inside) << c.path;
  // The home folder itself may be given through a link.
  EXPECT_TRUE(InsideFolder((root / "home-alias").string(), (home / "file").string()));
  // Removes the links themselves without following them.
  fs::remove_all(root);
}

// A patch of many settings reaches readers as one snapshot holding all of
// them, with the port listeners off and on; one that does not decode
// publishes nothing.
TEST(UpdateConfigTest, PublishesOneSnapshot) {
  const fs::path home = fs::temp_directory_path() / ("update_config_" + std::to_string(::getpid()));
  fs::create_directories(home);
  constant::Paths().SetHomeDir(home.string());
  std::ofstream(home / "config.yaml") << "mode: rule\nlog-level: info\n";
  // Declared before the override, whose callback captures it by reference, so it is destroyed
  // after it.
  const auto state = std::make_shared<tunnel::State>();
  const constant::ServicesOverride services([&](constant::EngineServices& s) { tunnel::RouteWith(s, state); });
  // Runs a handler to its end and returns only the reply's data, not its code. The request travels
  // as a JSON string holding the document's text, not as a parsed object. The method must be in
  // the tables, since the handler found is called unchecked.
  auto run = [](const char* method, const std::string& data) {
    return testing::RunTask(FindAction(method)(Json(data))).data;
  };
  EXPECT_EQ(run("setupConfig", "{}"), "");
  for (const char* listening : {"stopListener", "startListener"}) {
    run(listening, "");
    // Read after the listener action, so that whatever that action publishes is not counted.
    const std::uint64_t before = component::settings::Engine().Publications();
    EXPECT_EQ(run("updateConfig", R"({"mode":"Global","log-level":"debug","ipv6":true,"sniffing":true,)"
                                  R"("tcp-concurrent":true,"unified-delay":true,"find-process-mode":"off"})"),
              "");
    // Seven settings changed, yet the count may rise by one only.
    EXPECT_EQ(component::settings::Engine().Publications(), before + 1) << listening;
    const component::settings::SnapshotPtr s = component::settings::Engine().Load();
    EXPECT_EQ(s->Mode, tunnel::mode::TunnelMode::kGlobal);
    EXPECT_EQ(s->LogLevel, constant::LogLevel::kDebug);
    // The request says ipv6 and the snapshot keeps the opposite sense, so true becomes false here.
    EXPECT_FALSE(s->DisableIPv6);
    EXPECT_TRUE(s->Sniffing);
    EXPECT_TRUE(s->TCPConcurrent);
    EXPECT_TRUE(s->UnifiedDelay);
    EXPECT_EQ(s->FindProcessMode, component::process::FindProcessMode::kOff);
    // The log level is the part that must be refused; the unchanged count then shows that the mode
    // beside it was not published either.
    EXPECT_NE(run("updateConfig", R"({"mode":"direct","log-level":"loud"})"), "");
    EXPECT_EQ(component::settings::Engine().Publications(), before + 1);
    // Sets the configuration up again before the next pass sends the same patch.
    EXPECT_EQ(run("setupConfig", "{}"), "");
  }
  run("stopListener", "");
  fs::remove_all(home);
}

}  // namespace
}  // namespace harlix::hub::channel
