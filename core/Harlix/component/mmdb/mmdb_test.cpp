/*
 * Tests the readers on MaxMind's sample databases, on databases written for the test and on
 * deliberately broken files. The reader and Verify tests open files by path and share no reader.
 * The two Instances tests use the process-wide readers, so the order of replacing a file, calling
 * Reload and asking again is what they check. Both end by removing their databases and reloading,
 * so that no reader or failure reaches a later test.
 */
#include "Harlix/component/mmdb/mmdb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Harlix/common/netip/addr.h"
#include "Harlix/component/geodata/geodatatest/geodatatest.h"
#include "Harlix/log/logtest/log_lines.h"

namespace harlix::component::mmdb {
namespace {

namespace gt = geodata::geodatatest;

// The raw form that lookups take: 32 bits give 4 bytes, 128 bits give 16. Parse is dereferenced
// unchecked, so only valid literals may be passed.
std::vector<std::uint8_t> Bytes(std::string_view ip) {
  auto a = *netip::Addr::Parse(ip);
  return std::vector<std::uint8_t>(a.data(), a.data() + a.BitLen() / 8);
}

using Codes = std::vector<std::string>;

TEST(IPReader, MaxMindCountryDatabase) {
  auto r = IPReader::Open(gt::MaxMindFile("GeoIP2-Country-Test.mmdb"));
  ASSERT_TRUE(r) << r.error().Text();
  // "GeoIP2-Country" is not one of the two specially named types, so it falls to the country kind.
  EXPECT_EQ((*r)->Kind(), IPKind::kCountry);
  EXPECT_EQ((*r)->DatabaseType(), "GeoIP2-Country");
  // As GeoIP2-Country-Test.json records them, codes lower-cased.
  struct Case {
    const char* ip;
    Codes want;
  };
  // The last two addresses expect an empty list, which is how a lookup without a code answers; it
  // is not an error.
  for (const Case& c : std::vector<Case>{{"81.2.69.142", {"gb"}},
                                         {"81.2.69.160", {"gb"}},
                                         {"216.160.83.58", {"us"}},
                                         {"89.160.20.112", {"se"}},
                                         {"67.43.156.1", {"bt"}},
                                         {"2001:218::1", {"jp"}},
                                         {"2001:220::1", {"kr"}},
                                         {"10.0.0.1", {}},
                                         {"::1", {}}}) {
    EXPECT_EQ((*r)->LookupCode(Bytes(c.ip)), c.want) << c.ip;
  }
  EXPECT_EQ((*r)->LookupCode(std::vector<std::uint8_t>{1, 2, 3}), Codes{});  // neither 4 nor 16 bytes
}

TEST(IPReader, OwnDatabaseKinds) {
  const std::string dir = gt::TestHome() + "/own";
  std::filesystem::create_directories(dir);
  // These databases are generated on the spot, so without the generator the whole test is skipped,
  // not failed.
  if (!gt::WriteOwnDatabases(dir)) GTEST_SKIP() << "needs Debian's libmaxmind-db-writer-perl";
  struct Case {
    const char* file;
    IPKind kind;
    const char* ip;
    Codes want;
  };
  // The upper-case "CN" shows that this kind is not lower-cased, unlike the country kind. In the
  // list kind a bare text and an array both come back as a list, {"us"} and {"cn", "hk"}.
  for (const Case& c : std::vector<Case>{
           {"sing.mmdb", IPKind::kSingleCode, "1.2.3.4", {"cn"}},
           {"sing.mmdb", IPKind::kSingleCode, "2001:db8::1", {"CN"}},  // as stored
           {"sing.mmdb", IPKind::kSingleCode, "5.6.7.8", {}},          // an empty text
           {"sing.mmdb", IPKind::kSingleCode, "8.8.8.8", {}},
           {"codelist.mmdb", IPKind::kCodeList, "1.2.3.4", {"cn", "hk"}},
           {"codelist.mmdb", IPKind::kCodeList, "5.6.7.8", {"us"}},
           {"codelist.mmdb", IPKind::kCodeList, "9.9.9.9", {}},
           {"codelist.mmdb", IPKind::kCodeList, "7.7.7.7", {"jp", "kr"}},  // other elements skipped
           {"codelist.mmdb", IPKind::kCodeList, "8.8.8.8", {}},
       }) {
    auto r = IPReader::Open(dir + "/" + c.file);
    ASSERT_TRUE(r) << c.file << ": " << r.error().Text();
    EXPECT_EQ((*r)->Kind(), c.kind) << c.file;
    EXPECT_EQ((*r)->LookupCode(Bytes(c.ip)), c.want) << c.file << " " << c.ip;
  }
}

TEST(ASNReader, NumbersAndOrganisationsByDatabaseType) {
  const std::string dir = gt::TestHome() + "/own";
  std::filesystem::create_directories(dir);
  // Without the generator only the ipinfo cases drop out; the sample database cases still run.
  const bool own = gt::WriteOwnDatabases(dir);
  struct Case {
    std::string file;
    const char* ip;
    std::string number, organisation;
  };
  std::vector<Case> cases = {
      // As GeoLite2-ASN-Test.json records them.
      {gt::MaxMindFile("GeoLite2-ASN-Test.mmdb"), "1.128.0.1", "1221", "Telstra Pty Ltd"},
      {gt::MaxMindFile("GeoLite2-ASN-Test.mmdb"), "12.81.92.7", "7018", "AT&T Services"},
      {gt::MaxMindFile("GeoLite2-ASN-Test.mmdb"), "12.81.96.1", "7018", ""},
      {gt::MaxMindFile("GeoLite2-ASN-Test.mmdb"), "2600:7000::1", "6939", "Hurricane Electric, Inc."},
      {gt::MaxMindFile("GeoLite2-ASN-Test.mmdb"), "8.8.8.8", "0", ""},
  };
  if (own) {
    cases.push_back({dir + "/ipinfo.mmdb", "1.1.1.1", "13335", "Cloudflare, Inc."});
    cases.push_back({dir + "/ipinfo.mmdb", "2.2.2.2", "", "Short"});  // "asn" shorter than two letters
    cases.push_back({dir + "/ipinfo.mmdb", "3.3.3.3", "", ""});
  }
  for (const Case& c : cases) {
    auto r = ASNReader::Open(c.file);
    ASSERT_TRUE(r) << c.file;
    EXPECT_EQ((*r)->LookupASN(Bytes(c.ip)), std::make_pair(c.number, c.organisation)) << c.file << " " << c.ip;
  }

  // A database that is not of an ASN type answers nothing and says so at
  // every lookup.
  log::logtest::LogLines lines;
  auto city = ASNReader::Open(gt::MaxMindFile("GeoIP2-City-Test.mmdb"));
  ASSERT_TRUE(city);
  // The pair is two empty texts, so even the "0" of an ASN database without a record is absent.
  EXPECT_EQ((*city)->LookupASN(Bytes("81.2.69.142")), std::make_pair(std::string(), std::string()));
  EXPECT_EQ((*city)->LookupASN(Bytes("81.2.69.142")), std::make_pair(std::string(), std::string()));
  ASSERT_NE(lines.WaitFor("Unsupported ASN type: GeoIP2-City"), "");
  ASSERT_NE(lines.WaitFor("Unsupported ASN type: GeoIP2-City"), "");
}

TEST(Verify, OpensOnlySoundDatabases) {
  const std::string good = gt::MaxMindFile("GeoIP2-Country-Test.mmdb");
  const std::string db = gt::ReadAll(good);
  const std::string dir = gt::TestHome() + "/verify";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::string content;
    bool want;
  };
  // A MaxMind DB keeps its metadata at the end of the file, so both cuts damage it: the first half
  // lacks it altogether, and 40 bytes less leave it incomplete. The full copy shows that writing
  // the file through the helper does not itself break it.
  for (const Case& c : std::vector<Case>{{"text", "not a database\n", false},
                                         {"empty", "", false},
                                         {"head", db.substr(0, db.size() / 2), false},
                                         {"tail-cut", db.substr(0, db.size() - 40), false},
                                         {"garbage", std::string(4096, '\xab'), false},
                                         {"copy", db, true}}) {
    gt::WriteAll(dir + "/" + c.name, c.content);
    EXPECT_EQ(Verify(dir + "/" + c.name), c.want) << c.name;
  }
  EXPECT_FALSE(Verify(dir + "/missing"));
  EXPECT_TRUE(Verify(good));

  // A damaged search tree with sound metadata opens; lookups answer
  // something or nothing, and never crash.
  std::string damaged = db;
  // Only the first half is overwritten, so the metadata at the end survives and the open succeeds.
  // The bytes follow a fixed pattern, 7, 138, 13 and so on modulo 256, so each run meets the same
  // damage.
  for (std::size_t i = 0; i < damaged.size() / 2; ++i) damaged[i] = static_cast<char>(i * 131 + 7);
  gt::WriteAll(dir + "/damaged", damaged);
  auto r = IPReader::Open(dir + "/damaged");
  ASSERT_TRUE(r);
  // The answers are dropped on purpose, as no particular code can be expected from a damaged tree.
  for (const char* ip : {"81.2.69.142", "2001:218::1", "8.8.8.8", "255.255.255.255"}) (*r)->LookupCode(Bytes(ip));
}

TEST(Instances, SharedReopenedAfterReloadAndAnErrorWhenMissing) {
  const std::string home = gt::TestHome();
  std::filesystem::copy_file(gt::MaxMindFile("GeoIP2-Country-Test.mmdb"), home + "/Country.mmdb",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(gt::MaxMindFile("GeoLite2-ASN-Test.mmdb"), home + "/ASN.mmdb",
                             std::filesystem::copy_options::overwrite_existing);
  auto first = *IPInstance();
  // Equal pointers prove that the second call got the same reader and not a second open.
  EXPECT_EQ(first, *IPInstance());
  EXPECT_EQ(first->LookupCode(Bytes("81.2.69.142")), Codes{"gb"});
  EXPECT_EQ((*ASNInstance())->LookupASN(Bytes("1.128.0.1")).first, "1221");

  // After a reload the file is opened again; the reader handed out before
  // stays usable (a new file is moved into place, as the updater does).
  std::filesystem::copy_file(gt::MaxMindFile("GeoLite2-ASN-Test.mmdb"), home + "/Country.mmdb.new");
  std::filesystem::rename(home + "/Country.mmdb.new", home + "/Country.mmdb");
  ReloadIP();
  auto second = *IPInstance();
  // `first` is still held here, so the new reader cannot have been given its address and the
  // comparison is sound.
  EXPECT_NE(first, second);
  EXPECT_EQ(second->DatabaseType(), "GeoLite2-ASN");
  // Still answers "gb", which the ASN file now at that path could not give.
  EXPECT_EQ(first->LookupCode(Bytes("81.2.69.142")), Codes{"gb"});

  std::filesystem::remove(home + "/ASN.mmdb");
  // Needed because the open reader would otherwise be returned without a look at the file.
  ReloadASN();
  // A database that does not open is the caller's error, and the process
  // goes on; once a sound file is back, the next call opens it.
  auto missing = ASNInstance();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("Can't load ASN: ")) << missing.error().Text();
  // No Reload from here on: the failure was kept for a missing file, and a file that now exists
  // has another stamp, so it is tried and fails afresh.
  gt::WriteAll(home + "/ASN.mmdb", "not a database");
  EXPECT_FALSE(ASNInstance());
  // The size changes from 14 bytes to that of a real database, so the kept failure no longer
  // applies and the open is tried again.
  std::filesystem::copy_file(gt::MaxMindFile("GeoLite2-ASN-Test.mmdb"), home + "/ASN.mmdb",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(ASNInstance());
  std::filesystem::remove(home + "/ASN.mmdb");
  ReloadASN();
  std::filesystem::remove(home + "/Country.mmdb");
  ReloadIP();
}

TEST(Instances, ABrokenDatabaseIsOpenedAgainOnlyOnceItsFileChanged) {
  const std::string home = gt::TestHome();
  gt::WriteAll(home + "/ASN.mmdb", "not a database");
  // Clears whatever an earlier call kept, so that the first call below must open the broken file.
  ReloadASN();
  log::logtest::LogLines lines;
  // Every lookup of a rule asks for the reader: the broken file is tried once.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(ASNInstance());
  // The first call opens, logs and keeps the failure with the file's stamp; the other four find
  // the same stamp and return the kept error without logging.
  EXPECT_EQ(lines.Count("Can't load ASN: "), 1);
  std::filesystem::copy_file(gt::MaxMindFile("GeoLite2-ASN-Test.mmdb"), home + "/ASN.mmdb.new");
  std::filesystem::rename(home + "/ASN.mmdb.new", home + "/ASN.mmdb");
  // The moved file differs from the broken one in inode and size, which is enough for a new
  // attempt without a Reload.
  ASSERT_TRUE(ASNInstance());
  std::filesystem::remove(home + "/ASN.mmdb");
  ReloadASN();
}

}  // namespace
}  // namespace harlix::component::mmdb
