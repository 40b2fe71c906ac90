/*
 * Publishes a sample record and reads it back, both through GetGeneral and through the accessors
 * the components use. The fixture saves and restores the engine's process-wide settings around
 * each test. The last test checks that a temporary update stays on its own thread, survives in a
 * request context taken from it, and ends without log lines.
 */
#include "Harlix/config/running_general.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/dialer/options.h"
#include "Harlix/component/geodata/settings.h"
#include "Harlix/component/http/request.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/log/logtest/log_lines.h"
#include "Harlix/tunnel/state.h"

namespace harlix::config {
namespace {

// The loader and matcher are given as aliases on purpose, because they read back under other
// names. The concurrency switch and the non-zero mark are what make updateGeneral log.
General Sample() {
  General g;
  g.Mode = tunnel::mode::TunnelMode::kGlobal;
  g.FindProcessMode = component::process::FindProcessMode::kAlways;
  g.IPv6 = true;
  g.TCPConcurrent = true;
  g.KeepAliveIdle = 30;
  g.KeepAliveInterval = 10;
  g.UnifiedDelay = true;
  g.Interface = "eth3";
  g.RoutingMark = 255;
  g.GeodataMode = true;
  g.GeodataLoader = "memc";
  g.GeositeMatcher = "hybrid";
  g.GeoXUrl = {"a", "b", "c", "d"};
  g.GlobalUA = "ua/1";
  g.ETagSupport = false;
  g.GlobalClientFingerprint = "firefox";
  return g;
}

// The engine's settings are the process's: each test leaves them as it found
// them for the tests after it.
class RunningGeneral : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetGeneral(); }
  // Restores what PutGeneral covers, without log lines. Ports, LAN access and the bind address are
  // not written back, so a test that changes them needs its own cleanup.
  void TearDown() override { updateGeneral(saved_, false); }

 private:
  General saved_;
};

TEST_F(RunningGeneral, PutsEverySettingIntoForceAndReadsItBack) {
  // Created before the update, so that it is listening when the lines are logged.
  log::logtest::LogLines lines;
  updateGeneral(Sample(), true);
  General got = GetGeneral();
  EXPECT_EQ(got.Mode, tunnel::mode::TunnelMode::kGlobal);
  EXPECT_EQ(tunnel::Mode(), tunnel::mode::TunnelMode::kGlobal);
  EXPECT_EQ(got.FindProcessMode, component::process::FindProcessMode::kAlways);
  EXPECT_TRUE(got.IPv6);
  EXPECT_TRUE(component::dialer::GetTcpConcurrent());
  EXPECT_EQ(got.KeepAliveIdle, 30);
  EXPECT_EQ(got.KeepAliveInterval, 10);
  EXPECT_TRUE(got.UnifiedDelay);
  EXPECT_EQ(component::dialer::DefaultInterfaceName(), "eth3");
  EXPECT_EQ(got.RoutingMark, 255);
  // The sample's "memc" and "hybrid" come back in their normalised spelling, so a General is not
  // always read back exactly as it was put in.
  EXPECT_EQ(got.GeodataLoader, "memconservative");
  EXPECT_EQ(got.GeositeMatcher, "mph");
  EXPECT_EQ(got.GeoXUrl, (GeoXUrl{"a", "b", "c", "d"}));
  EXPECT_EQ(got.GlobalUA, "ua/1");
  EXPECT_FALSE(got.ETagSupport);
  EXPECT_EQ(got.GlobalClientFingerprint, "firefox");
  EXPECT_NE(lines.WaitFor("Use tcp concurrent"), "");
  EXPECT_NE(lines.WaitFor("Use routing mark: 0xff"), "");
}

TEST_F(RunningGeneral, SiteMatcherAndLoaderTexts) {
  // Matchers other than "hybrid" and "mph" fall back to "succinct", the empty one included,
  // whereas an unknown loader name passes through unchanged.
  struct Case {
    std::string matcher, loader, want_matcher, want_loader;
  } cases[] = {
      {"hybrid", "memc", "mph", "memconservative"},
      {"mph", "standard", "mph", "standard"},
      {"xyz", "memconservative", "succinct", "memconservative"},
      {"", "other", "succinct", "other"},
  };
  for (const auto& c : cases) {
    General g = Sample();
    g.GeositeMatcher = c.matcher;
    g.GeodataLoader = c.loader;
    updateGeneral(g, false);
    // Read where the geo loads read them.
    EXPECT_EQ(component::geodata::SiteMatcher(), c.want_matcher) << c.matcher;
    EXPECT_EQ(component::geodata::LoaderName(), c.want_loader) << c.loader;
  }
}

TEST_F(RunningGeneral, TemporaryUpdateActsOnTheParsingThreadAloneAndIsUndoneWithoutLogLines) {
  General before = Sample();
  // These two are off here and on in the temporary record, so an announcement by the temporary
  // update would be noticed.
  before.TCPConcurrent = false;
  before.RoutingMark = 0;
  updateGeneral(before, false);
  // The whole record as text, so the comparisons below cover every field GeneralJSON prints.
  const std::string published = GeneralJSON(GetGeneral());
  auto elsewhere = [] {
    std::string out;
    // The thread is joined before out is returned, so the read is complete and needs no lock.
    std::thread([&] { out = GeneralJSON(GetGeneral()); }).join();
    return out;
  };

  log::logtest::LogLines lines;
  General next = Sample();
  next.Mode = tunnel::mode::TunnelMode::kDirect;
  next.RoutingMark = 4096;
  next.GlobalUA = "parse/1";
  next.IPv6 = false;
  auto undo = temporaryUpdateGeneral(next);
  // The parse reads the document's settings ...
  EXPECT_EQ(tunnel::Mode(), tunnel::mode::TunnelMode::kDirect);
  EXPECT_EQ(component::dialer::DefaultRoutingMark(), 4096);
  EXPECT_EQ(component::http::UA(), "parse/1");
  // ... and so do the requests it starts on a worker ...
  auto carried = component::settings::WithCurrent(Context::Background());
  EXPECT_EQ(component::settings::Current(carried)->GlobalUA, "parse/1");
  // ... while every other thread (live traffic) keeps the published ones.
  EXPECT_EQ(elsewhere(), published);
  undo();
  undo();  // a second call changes nothing
  EXPECT_EQ(GeneralJSON(GetGeneral()), published);
  // The context holds on to the snapshot it was given, so the undo does not change settings under
  // a request already started.
  EXPECT_EQ(component::settings::Current(carried)->GlobalUA, "parse/1");  // what a started request took
  // Both announcements start with "Use ", so zero covers the two of them, for the temporary update
  // and for the undo.
  EXPECT_EQ(lines.Count("Use "), 0);
}

}  // namespace
}  // namespace harlix::config
