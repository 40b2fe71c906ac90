/*
 * Tests the geo front against list and database files in a test home: selector parsing, sharing of
 * builds, file checks with a fake downloader, and rebuilds. Settings, caches and the download
 * service belong to the whole process, so the fixture resets them before each test, and a test
 * that needs a file read again clears the caches itself. How often something was built or fetched
 * is read from the captured log lines and from the downloader's call count.
 */
#include "Harlix/component/geodata/geodata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/component/geodata/geodatatest/geodatatest.h"
#include "Harlix/component/geodata/settings.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/path.h"
#include "Harlix/log/logtest/log_lines.h"

namespace harlix::component::geodata {
namespace {

namespace gt = geodatatest;
namespace fs = std::filesystem;

netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

using Downloader = std::function<Error(const std::string& url, const std::string& path)>;

// Puts `d` in force as the engine's geo download service (none: downloads
// fail).
void UseDownloader(Downloader d) {
  constant::EngineServices services = *constant::Services();
  services.download_geo_file = std::move(d);
  constant::PublishServices(std::move(services));
}

class Geo : public ::testing::Test {
 protected:
  // The caches are cleared because a cache key carries no trace of the loader, matcher kind or
  // file behind its matcher; without that, a test could get results of the one before.
  void SetUp() override {
    ASSERT_TRUE(gt::WriteLists(gt::TestHome()));
    settings::Engine().SetLoader("memconservative");
    settings::Engine().SetSiteMatcher("succinct");
    settings::Engine().SetGeodataMode(false);
    UseDownloader(nullptr);
    ClearGeoSiteCache();
    ClearGeoIPCache();
  }
  // The installed function may point to a FakeDownloads local to the test body, which is gone by
  // now.
  void TearDown() override { UseDownloader(nullptr); }
};

TEST_F(Geo, Settings) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "memc" is an alias, while the unknown "typo" is kept as written and makes trouble only when a
  // load looks for that loader.
  for (const Case& c : std::vector<Case>{{"memc", "memconservative"}, {"standard", "standard"}, {"typo", "typo"}}) {
    settings::Engine().SetLoader(c.in);
    EXPECT_EQ(LoaderName(), c.want);
  }
  // Names compare with letter case: "MPH" is not "mph" and falls back to "succinct", as the empty
  // name does.
  for (const Case& c : std::vector<Case>{{"mph", "mph"}, {"hybrid", "mph"}, {"", "succinct"}, {"MPH", "succinct"}}) {
    settings::Engine().SetSiteMatcher(c.in);
    EXPECT_EQ(SiteMatcher(), c.want);
  }
  settings::Engine().SetMmdbUrl("http://127.0.0.1:1/x.mmdb");
  EXPECT_EQ(MmdbUrl(), "http://127.0.0.1:1/x.mmdb");
}

TEST_F(Geo, GeoSiteSpecsInBothMatcherKinds) {
  for (const char* kind : {"succinct", "mph"}) {
    settings::Engine().SetSiteMatcher(kind);
    // The kind is not in the cache key, so without this the second round would test the matchers
    // of the first.
    ClearGeoSiteCache();
    log::logtest::LogLines lines;
    struct Case {
      const char* selector;
      const char* name;
      bool want;
    };
    // The order matters: "cn@" comes first, so its build writes the warning about the empty
    // attribute list. After a plain "cn" it would find the matcher cached under "cn" and write
    // nothing.
    for (const Case& c : std::vector<Case>{{"cn@", "full.cn", true},
                                           {"cn", "a.example.cn", true},
                                           {"!CN", "a.example.cn", false},
                                           {"!cn", "other.org", true},
                                           {"cn", "full.cn", true},
                                           {"cn", "x.full.cn", false},
                                           {"cn", "mycnkw.org", true},
                                           {"cn", "re12.cn", true},
                                           {"Category-Ads@ADS@ads", "x.ads.example", true},
                                           {"category-ads@ads", "track.example", false},
                                           {"category-ads@ads", "plain.example", false},
                                           {"category-ads", "plain.example", true},
                                           {"cn@nothing", "full.cn", false}}) {
      auto m = LoadGeoSiteMatcher(c.selector);
      ASSERT_TRUE(m) << kind << " " << c.selector << ": " << m.error().Text();
      EXPECT_EQ((*m)->ApplyDomain(c.name), c.want) << kind << " " << c.selector << " " << c.name;
    }
    lines.Drain();
    // "cn@", "cn", "!CN" and "!cn" share one build (the warning comes from
    // that build); the list "cn" is read once for every attribute filter.
    EXPECT_EQ(lines.Count("Load GeoSite rule: cn"), 2) << kind;  // "cn" and "cn@nothing"
    EXPECT_EQ(lines.Count("Load GeoSite rule: category-ads@ads,ads"), 1) << kind;
    EXPECT_EQ(lines.Count("Load GeoSite rule: category-ads@ads"), 2) << kind;  // also a prefix of the key above
    EXPECT_EQ(lines.Count("empty attribute list: cn@"), 1) << kind;
    EXPECT_EQ(lines.Count("attribute match no rule: geosite: cn@nothing"), 1) << kind;
    EXPECT_EQ((*LoadGeoSiteMatcher("cn@nothing"))->Count(), 0) << kind;
    EXPECT_EQ((*LoadGeoSiteMatcher("!cn"))->Count(), 4) << kind;
  }
  struct Bad {
    const char* selector;
    std::string want;
  };
  // The text in the message is lowered but not trimmed, so " @Ads" shows two spaces after the
  // colon. "!" is tested again after the sign is stripped and gives the same error as the empty
  // selector.
  for (const Bad& b : std::vector<Bad>{
           {"", "country code could not be empty"},
           {"!", "country code could not be empty"},
           {"@ads", "empty listname in rule: @ads"},
           {" @Ads", "empty listname in rule:  @ads"},
           {"xx", "failed to decode geodata file: GeoSite.dat, base error: list xx not found in GeoSite.dat"}}) {
    auto m = LoadGeoSiteMatcher(b.selector);
    ASSERT_FALSE(m) << b.selector;
    EXPECT_EQ(m.error().Text(), b.want);
  }
}

TEST_F(Geo, ConcurrentCallersShareOneBuild) {
  log::logtest::LogLines lines;
  constexpr int kCallers = 8;
  // Sized in advance, so each thread writes its own element and no lock is needed.
  std::vector<router::DomainMatcherPtr> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&got, i] { got[i] = *LoadGeoSiteMatcher("category-ads"); });
  }
  for (auto& t : threads) t.join();
  // Compares pointers: the callers must hold the same matcher object, not merely equal ones.
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
  EXPECT_EQ(*LoadGeoSiteMatcher("Category-Ads"), got[0]);
  lines.Drain();
  EXPECT_EQ(lines.Count("Load GeoSite rule: category-ads"), 1);
  // After a clear the next request builds anew; matchers handed out stay usable.
  ClearGeoSiteCache();
  // `got` still owns the old matcher, so its address cannot be reused and a different pointer
  // proves a new build.
  EXPECT_NE(*LoadGeoSiteMatcher("category-ads"), got[0]);
  EXPECT_TRUE(got[0]->ApplyDomain("plain.example"));
}

TEST_F(Geo, GeoIPSpecs) {
  log::logtest::LogLines lines;
  auto cn = LoadGeoIPMatcher("CN");
  ASSERT_TRUE(cn) << cn.error().Text();
  EXPECT_TRUE((*cn)->Match(IP("1.200.0.1")));
  EXPECT_TRUE((*cn)->Match(IP("2001:db8::5")));
  EXPECT_FALSE((*cn)->Match(IP("9.9.9.9")));  // in the later "cn" entry only
  auto not_cn = LoadGeoIPMatcher("!cn");
  EXPECT_FALSE((*not_cn)->Match(IP("1.200.0.1")));
  EXPECT_TRUE((*not_cn)->Match(IP("8.8.8.8")));
  EXPECT_EQ((*not_cn)->Count(), 2);
  auto us = LoadGeoIPMatcher("us");  // reverse_match changes nothing
  EXPECT_TRUE((*us)->Match(IP("8.8.8.8")));
  lines.Drain();
  EXPECT_EQ(lines.Count("Load GeoIP rule: cn"), 1);

  EXPECT_EQ(LoadGeoIPMatcher("").error().Text(), "country code could not be empty");
  // Unlike in a GeoSite selector, "!" passes the empty test and reaches the loader with an empty
  // code, hence the two spaces.
  EXPECT_EQ(LoadGeoIPMatcher("!").error().Text(),
            "failed to decode geodata file: GeoIP.dat, base error: country code  not found in GeoIP.dat");
  EXPECT_EQ(LoadGeoIPMatcher("bad").error().Text().rfind("error when loading GeoIP: invalid IP: ", 0), 0u);
  EXPECT_NE(lines.WaitFor("Load GeoIP rule: bad"), "");  // the warning after the failed build

  // The standard loader answers in its own words; an unknown loader fails
  // every load.
  settings::Engine().SetLoader("standard");
  // The code must be one not loaded before: a cached matcher would be returned without asking a
  // loader.
  EXPECT_EQ(LoadGeoIPMatcher("zz").error().Text(), "country zz not found");
  settings::Engine().SetLoader("typo");
  EXPECT_EQ(LoadGeoIPMatcher("yy").error().Text(), "unable to locate GeoData loader typo");
}

TEST_F(Geo, VerifyComparesTheCurrentNamesExactly) {
  EXPECT_FALSE(Verify("GeoSite.dat"));
  EXPECT_FALSE(Verify("GeoIP.dat"));
  EXPECT_EQ(Verify("Country.mmdb").Text(), "not support name");
  fs::rename(gt::HomeFile("GeoIP.dat"), gt::HomeFile("geoip.dat"));
  constant::Paths().GeoIP();  // finds the file under its new name
  EXPECT_EQ(constant::GeoIPFileName(), "geoip.dat");
  EXPECT_EQ(Verify("GeoIP.dat").Text(), "not support name");
  EXPECT_FALSE(Verify("geoip.dat"));
  fs::rename(gt::HomeFile("geoip.dat"), gt::HomeFile("GeoIP.dat"));
  // Called again for its effect on the current file name, which would otherwise stay "geoip.dat"
  // for the tests that follow.
  constant::Paths().GeoIP();
  // The checks above cached the "cn" matcher; it must go, or Verify would succeed without reading
  // the new file.
  ClearGeoSiteCache();
  gt::WriteAll(gt::HomeFile("GeoSite.dat"), gt::ReadAll(gt::HomeFile("nocn-site.dat")));
  EXPECT_EQ(Verify("GeoSite.dat").Text(),
            "failed to decode geodata file: GeoSite.dat, base error: list cn not found in GeoSite.dat");
}

// A downloader that writes given contents and counts its calls.
struct FakeDownloads {
  std::vector<std::string> contents;  // one per call; the last repeats
  int calls = 0;
  Downloader Fn() {
    return [this](const std::string&, const std::string& path) -> Error {
      // With two contents, calls 0, 1 and 2 give entries 0, 1 and 1. The list must not be empty,
      // since size() - 1 would wrap around.
      const std::string& c = contents[std::min<std::size_t>(calls, contents.size() - 1)];
      ++calls;
      if (c == "fail") return Error::New("connection refused");
      gt::WriteAll(path, c);
      return {};
    };
  }
};

TEST_F(Geo, ListFilesAreDownloadedVerifiedAndReplacedOnce) {
  const std::string good = gt::ReadAll(gt::HomeFile("GeoSite.dat"));
  const std::string no_cn = gt::ReadAll(gt::HomeFile("nocn-site.dat"));
  struct Case {
    const char* name;
    bool present;
    std::string initial;
    std::vector<std::string> downloads;
    int want_calls;
    std::string want_error;
    std::vector<std::string> want_logs;
  };
  // Trace of the second case: the file is missing, the first call writes a list without "cn", the
  // check fails, the second call writes the same content and is accepted unchecked, hence two
  // calls and no error.
  const std::vector<Case> cases = {
      {"missing, downloaded",
       false,
       "",
       {good},
       1,
       "",
       {"Can't find GeoSite.dat, start download", "Download GeoSite.dat finish"}},
      // A broken download is replaced once and not checked again.
      {"missing, broken download",
       false,
       "",
       {no_cn},
       2,
       "",
       {"GeoSite.dat invalid, remove and download: failed to decode geodata file"}},
      {"present and sound", true, good, {"fail"}, 0, "", {}},
      {"present without cn", true, no_cn, {no_cn}, 1, "", {"GeoSite.dat invalid, remove and download: "}},
      {"download fails", false, "", {"fail"}, 1, "can't download GeoSite.dat: connection refused", {}},
      {"second download fails", true, no_cn, {"fail"}, 1, "can't download GeoSite.dat: connection refused", {}},
  };
  for (const Case& c : cases) {
    // Without this the check could be answered by the "cn" matcher of the previous case.
    ClearGeoSiteCache();
    fs::remove(gt::HomeFile("GeoSite.dat"));
    if (c.present) gt::WriteAll(gt::HomeFile("GeoSite.dat"), c.initial);
    FakeDownloads d{c.downloads};
    UseDownloader(d.Fn());
    log::logtest::LogLines lines;
    // A new object has verified nothing yet; Files() would carry its state from case to case.
    GeoFiles files;
    Error err = files.InitGeoSite();
    EXPECT_EQ(err ? err.Text() : "", c.want_error) << c.name;
    EXPECT_EQ(d.calls, c.want_calls) << c.name;
    for (const std::string& l : c.want_logs) EXPECT_NE(lines.WaitFor(l), "") << c.name << ": " << l;
    // A failed download deletes nothing the user had, a broken file too.
    if (err && c.present) {
      EXPECT_EQ(gt::ReadAll(gt::HomeFile("GeoSite.dat")), c.initial) << c.name;
    }
    if (!err) {
      // Verified once per process: a later call neither checks nor downloads.
      fs::remove(gt::HomeFile("GeoSite.dat"));
      gt::WriteAll(gt::HomeFile("GeoSite.dat"), no_cn);
      // Makes the test strict: a check now would have to read the file without "cn" and fail, and
      // so raise the call count or give an error.
      ClearGeoSiteCache();
      EXPECT_FALSE(files.InitGeoSite()) << c.name;
      EXPECT_EQ(d.calls, c.want_calls) << c.name;
    }
  }
  EXPECT_TRUE(GeoSiteEnable());
  // Also drops the pointer to the last round's `d`, which no longer exists.
  UseDownloader(nullptr);
  fs::remove(gt::HomeFile("GeoSite.dat"));
  GeoFiles files;
  EXPECT_EQ(files.InitGeoSite().Text(), "can't download GeoSite.dat: geodata download not available");
}

TEST_F(Geo, GeoIPSourcesFollowTheMode) {
  const std::string db = gt::ReadAll(gt::MaxMindFile("GeoIP2-Country-Test.mmdb"));
  const std::string asn = gt::ReadAll(gt::MaxMindFile("GeoLite2-ASN-Test.mmdb"));
  GeoFiles files;
  // Database mode: a missing database is downloaded without a finish line,
  // then opened to check it.
  fs::remove(gt::HomeFile("Country.mmdb"));
  // The first download is garbage and fails the check; the second is the real database, so two
  // calls are expected below.
  FakeDownloads d{{"garbage", db}};
  UseDownloader(d.Fn());
  {
    log::logtest::LogLines lines;
    EXPECT_FALSE(files.InitGeoIP());
    EXPECT_NE(lines.WaitFor("Can't find MMDB, start download"), "");
    EXPECT_NE(lines.WaitFor("MMDB invalid, remove and download"), "");
    lines.Drain();
    // The match is by letter case: "start download" and "remove and download" do not count, but a
    // line like "Download ... finish" would.
    EXPECT_EQ(lines.Count("Download"), 0);
  }
  EXPECT_EQ(d.calls, 2);
  EXPECT_TRUE(GeoIpEnable());
  // Once verified, a freshly downloaded database is not checked again.
  fs::remove(gt::HomeFile("geoip.harlixdb"));
  FakeDownloads later{{"garbage"}};
  UseDownloader(later.Fn());
  // Same `files` object: the state is still 2, so the download is accepted without a check and the
  // garbage stays.
  EXPECT_FALSE(files.InitGeoIP());
  EXPECT_EQ(later.calls, 1);
  EXPECT_EQ(gt::ReadAll(gt::HomeFile("geoip.harlixdb")), "garbage");
  fs::remove(gt::HomeFile("geoip.harlixdb"));

  // Geodata mode checks the list file, the other source.
  settings::Engine().SetGeodataMode(true);
  gt::WriteAll(gt::HomeFile("GeoIP.dat"), gt::ReadAll(gt::HomeFile("nocn-ip.dat")));
  FakeDownloads lists{{"fail"}};
  UseDownloader(lists.Fn());
  EXPECT_EQ(files.InitGeoIP().Text(), "can't download GeoIP.dat: connection refused");
  ASSERT_TRUE(gt::WriteLists(gt::TestHome()));
  ClearGeoIPCache();
  // The failing downloader is still installed, so success shows that the restored list passed
  // without a download.
  EXPECT_FALSE(files.InitGeoIP());
  settings::Engine().SetGeodataMode(false);

  // ASN: missing, downloaded, checked.
  fs::remove(gt::HomeFile("ASN.mmdb"));
  FakeDownloads asn_d{{asn}};
  UseDownloader(asn_d.Fn());
  log::logtest::LogLines lines;
  EXPECT_FALSE(files.InitASN());
  EXPECT_NE(lines.WaitFor("Download ASN.mmdb finish"), "");
  EXPECT_TRUE(ASNEnable());
  fs::remove(gt::HomeFile("ASN.mmdb"));
  // The garbage fails the check and the replacement fails too; "ASN" without ".mmdb" in the error
  // marks the second download.
  FakeDownloads bad_asn{{"garbage", "fail"}};
  UseDownloader(bad_asn.Fn());
  GeoFiles fresh;
  EXPECT_EQ(fresh.InitASN().Text(), "can't download ASN: connection refused");
  fs::remove(gt::HomeFile("ASN.mmdb"));
}

// After a list file is replaced, every selector loaded so far is built from
// the new file before the caches are published: a match then needs no file.
TEST_F(Geo, RebuildBuildsTheUsedSelectorsFromTheNewFile) {
  ASSERT_TRUE(LoadGeoSiteMatcher("google"));
  // Recorded as "cn", without the sign; the new file has "google" but no "cn", so this one will
  // fail in the rebuild.
  ASSERT_TRUE(LoadGeoSiteMatcher("!cn"));
  ASSERT_TRUE(LoadGeoIPMatcher("!CN"));
  const std::uint64_t site_generation = GeoSiteCacheGeneration();
  const std::uint64_t ip_generation = GeoIPCacheGeneration();
  gt::WriteAll(gt::HomeFile("GeoSite.dat"), gt::ReadAll(gt::HomeFile("nocn-site.dat")));
  RebuildGeoSiteCache();
  RebuildGeoIPCache();
  EXPECT_GT(GeoSiteCacheGeneration(), site_generation);
  EXPECT_GT(GeoIPCacheGeneration(), ip_generation);

  // With both files out of reach, a load can succeed only from the rebuilt caches.
  fs::rename(gt::HomeFile("GeoSite.dat"), gt::HomeFile("GeoSite.away"));
  fs::rename(gt::HomeFile("GeoIP.dat"), gt::HomeFile("GeoIP.away"));
  auto google = LoadGeoSiteMatcher("google");
  ASSERT_TRUE(google) << google.error().Text();
  EXPECT_TRUE((*google)->ApplyDomain("www.google.com"));
  // Loaded before as "!CN", which was recorded as "cn", so the plain form is ready too.
  auto cn_ip = LoadGeoIPMatcher("cn");
  ASSERT_TRUE(cn_ip) << cn_ip.error().Text();
  EXPECT_TRUE((*cn_ip)->Match(IP("1.200.0.1")));
  EXPECT_FALSE(LoadGeoSiteMatcher("cn"));  // the new file has no such list
  fs::rename(gt::HomeFile("GeoSite.away"), gt::HomeFile("GeoSite.dat"));
  fs::rename(gt::HomeFile("GeoIP.away"), gt::HomeFile("GeoIP.dat"));
}

}  // namespace
}  // namespace harlix::component::geodata
