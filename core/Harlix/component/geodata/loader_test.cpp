/*
 * Runs both loaders on generated list files in the test home folder, then feeds handmade bytes
 * straight to the scanner. The fixture writes the lists once before its first test; tests that
 * need damaged or short-lived files add them beside the lists under names of their own. The
 * failure cases pin the exact error wording of each loader, which differs even where the cause is
 * the same.
 */
#include "Harlix/component/geodata/loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Harlix/component/geodata/geodatatest/geodatatest.h"
#include "Harlix/component/geodata/memconservative/decode.h"
#include "Harlix/component/geodata/memconservative/memconservative.h"
#include "Harlix/component/geodata/standard/standard.h"
#include "Harlix/log/logtest/log_lines.h"

namespace harlix::component::geodata {
namespace {

namespace gt = geodatatest;

class Loaders : public ::testing::Test {
 protected:
  // The lists go into the home folder itself because the tests load them by bare file name.
  static void SetUpTestSuite() { ASSERT_TRUE(gt::WriteLists(gt::TestHome())); }
};

std::vector<std::string> Values(const std::vector<router::Domain>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.value());
  return out;
}

// Values of the first CN entry in file order; the comparison is ordered, so a loader that sorted
// or merged entries would fail.
const std::vector<std::string> kCN = {"example.cn", "full.cn", "cnkw", "^re[0-9]+\\.cn$"};

TEST_F(Loaders, BothFindTheFirstEntryOfACodeIgnoringCase) {
  for (const char* name : {"standard", "memconservative"}) {
    for (const char* code : {"cn", "CN", "Cn"}) {
      auto l = GetGeoDataLoader(name);
      ASSERT_TRUE(l);
      auto site = (*l)->LoadSiteByPath("GeoSite.dat", code);
      ASSERT_TRUE(site) << name << " " << site.error().Text();
      EXPECT_EQ(Values(*site), kCN) << name << " " << code;
      auto ip = (*l)->LoadIPByPath("GeoIP.dat", code);
      ASSERT_TRUE(ip) << name << " " << ip.error().Text();
      ASSERT_EQ(ip->size(), 2u) << name;
      EXPECT_EQ((*ip)[0].ip(), std::string("\x01\x02\x03\x04", 4));
      EXPECT_EQ((*ip)[0].prefix(), 8u);
    }
  }
  auto l = GetGeoDataLoader("nope");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "unable to locate GeoData loader nope");
}

TEST_F(Loaders, FailuresInEachLoadersWords) {
  const std::string whole = gt::ReadAll(gt::HomeFile("GeoSite.dat"));
  // Inside the wanted entry (the second one), and inside the first entry
  // after its code, where the scanner only seeks.
  const std::size_t cn_entry = whole.find("CN") - 2;
  // The code's tag and length byte stand before "CN", so cn_entry is where the entry's content
  // begins. Ten bytes of it stay: four for the code field and six of what follows. The scanner
  // finds the code, then cannot read the full entry, and the whole read it falls back to fails to
  // parse.
  gt::WriteAll(gt::HomeFile("cut-inside.dat"), whole.substr(0, cn_entry + 10));
  // Here the scanner reads a code that does not match and finds the skip longer than what is left,
  // which counts as the end of the list and not as damage.
  gt::WriteAll(gt::HomeFile("cut-skipped.dat"), whole.substr(0, 12));

  struct Case {
    const char* loader;
    const char* file;
    const char* code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"standard", "GeoSite.dat", "xx", "list xx not found"},
      {"memconservative", "GeoSite.dat", "xx",
       "failed to decode geodata file: GeoSite.dat, base error: list xx not found in GeoSite.dat"},
      {"standard", "empty.dat", "cn", "list cn not found"},
      {"memconservative", "empty.dat", "cn",
       "failed to decode geodata file: empty.dat, base error: list cn not found in empty.dat"},
      {"memconservative", "cut-skipped.dat", "cn",
       "failed to decode geodata file: cut-skipped.dat, base error: list cn not found in cut-skipped.dat"},
      {"memconservative", "cut-inside.dat", "cn",
       "failed to decode geodata file: cut-inside.dat, base error: proto: cannot parse invalid wire-format data"},
      {"standard", "cut-inside.dat", "cn", "proto: cannot parse invalid wire-format data"},
      {"standard", "missing.dat", "cn", "failed to open file: missing.dat, base error: open "},
      {"memconservative", "missing.dat", "cn",
       "failed to decode geodata file: missing.dat, base error: failed to open file: " + gt::HomeFile("missing.dat")},
  };
  for (const Case& c : cases) {
    auto r = (*GetGeoDataLoader(c.loader))->LoadSiteByPath(c.file, c.code);
    ASSERT_FALSE(r) << c.loader << " " << c.file;
    // Only the start is compared, since the texts for a missing file go on with a path and the
    // system's own message.
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << c.loader << " " << c.file;
  }
  auto ip = (*GetGeoDataLoader("memconservative"))->LoadIPByPath("GeoIP.dat", "xx");
  EXPECT_EQ(ip.error().Text(),
            "failed to decode geodata file: GeoIP.dat, base error: country code xx not found in GeoIP.dat");
  EXPECT_EQ((*GetGeoDataLoader("standard"))->LoadIPByPath("GeoIP.dat", "xx").error().Text(), "country xx not found");
}

TEST_F(Loaders, FilesTheScannerCannotWalkFallBackToAWholeRead) {
  // Set up before the load, because the warning is logged during it.
  log::logtest::LogLines lines;
  auto site = (*GetGeoDataLoader("memconservative"))->LoadSiteByPath("nocode-site.dat", "cn");
  ASSERT_TRUE(site) << site.error().Text();
  EXPECT_EQ(Values(*site), kCN);
  // The right values alone would not tell which way they were read; this warning is logged only on
  // the fallback.
  EXPECT_NE(lines.WaitFor("failed to decode geosite file: nocode-site.dat, fallback to the original ReadFile method"),
            "");
}

TEST_F(Loaders, BytesAndTheMemoryConservingCache) {
  const std::string whole = gt::ReadAll(gt::HomeFile("GeoSite.dat"));
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
  auto std_loader = *GetGeoDataLoader("standard");
  auto site = std_loader->LoadSiteByBytes(bytes, "category-ads");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->size(), 3u);
  auto memc = *GetGeoDataLoader("memconservative");
  EXPECT_EQ(memc->LoadSiteByBytes(bytes, "cn").error().Text(), "memConservative do not support LoadSiteByBytes");
  EXPECT_EQ(memc->LoadIPByBytes(bytes, "cn").error().Text(), "memConservative do not support LoadIPByBytes");

  // One loader object keeps what it decoded, keyed ignoring case: the
  // second load does not read the file.
  std::filesystem::copy_file(gt::HomeFile("GeoSite.dat"), gt::HomeFile("once.dat"));
  ASSERT_TRUE(memc->LoadSiteByPath("once.dat", "CN"));
  // Only the copy is removed, so GeoSite.dat stays for the other tests. With the file gone, the
  // next load can succeed only from the cache.
  std::filesystem::remove(gt::HomeFile("once.dat"));
  auto again = memc->LoadSiteByPath("once.dat", "cn");
  ASSERT_TRUE(again);
  EXPECT_EQ(Values(*again), kCN);
  // A new loader starts with an empty cache, has to open the file and fails.
  EXPECT_FALSE((*GetGeoDataLoader("memconservative"))->LoadSiteByPath("once.dat", "cn"));
}

TEST(Scanner, HostileLengthsEndTheWalk) {
  using namespace memconservative;
  struct Case {
    const char* name;
    std::string data;
    Error want;
  };
  // In "code beyond entry" the entry claims 1 byte, but tag, length byte and code need 1 + 1 + 5 =
  // 7. "huge entry" claims 2^63 - 1 bytes; its code "x" does not match, and the skip is far beyond
  // the end. "huge wanted entry" claims 2^32 - 1 bytes and does match, so the length is checked
  // against the 4 bytes left before a buffer is made.
  const std::vector<Case> cases = {
      {"wrong entry tag", std::string("\x12\x03\x0a\x01x", 5), ErrInvalidGeodataFile()},
      {"wrong code tag", std::string("\x0a\x03\x12\x01x", 5), ErrInvalidGeodataFile()},
      {"endless varint", "\x0a" + std::string(20, '\xff'), ErrInvalidVarint()},
      // A code longer than its entry would seek backwards for ever.
      {"code beyond entry", std::string("\x0a\x01\x0a\x05xxxxx", 9), ErrInvalidGeodataFile()},
      {"huge entry", std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x0a\x01x", 13), ErrCodeNotFound()},
      {"huge wanted entry", std::string("\x0a\xff\xff\xff\xff\x0f\x0a\x02", 8) + "cn", ErrFailedToReadExpected()},
      {"cut code",
       std::string("\x0a\x05\x0a\x03"
                   "c",
                   5),
       ErrFailedToReadExpected()},
      {"empty", "", ErrCodeNotFound()},
  };
  for (const Case& c : cases) {
    MemoryStream s(c.data);
    auto r = EmitBytes(s, "cn");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().Text();
  }
  // The first entry is 2 bytes long with an empty code, the smallest that passes the length check
  // (0 + 1 + 1 = 2), and leaves nothing to skip. The second matches, and its 4 content bytes come
  // back without the entry's own tag and length. The literal is split before "CN" because C is a
  // hex digit and would be read as part of the \x02 escape.
  const std::string ok(
      "\x0a\x02\x0a\x00\x0a\x04\x0a\x02"
      "CN",
      10);
  MemoryStream s(ok);
  auto r = EmitBytes(s, "cn");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string("\x0a\x02"
                            "CN",
                            4));
}

}  // namespace
}  // namespace harlix::component::geodata
