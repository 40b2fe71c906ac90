/*
 * Checks the DNS message codec against bytes written out by hand and messages built in code. Round
 * trips go through Pack and Unpack and compare whole records; the malformed cases go straight to
 * Unpack and look for a fragment of the error text. Hand-written messages start with the twelve
 * bytes of Header, so the first name sits at offset 12, which the compression pointers count on.
 * The truncation tests use ManyRecords, whose records all pack to one size.
 */
#include "Harlix/dns/msg/msg.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace harlix::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

netip::Addr IP(const char* s) { return *netip::Addr::Parse(s); }

// A header with the given counts.
Bytes Header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  // Id 0x1234, then the flags response, recursion desired and recursion available. Only the answer
  // count fills both its bytes, so the other counts must stay below 256.
  return {0x12,
          0x34,
          0x81,
          0x80,
          0,
          static_cast<std::uint8_t>(qd),
          static_cast<std::uint8_t>(an >> 8),
          static_cast<std::uint8_t>(an),
          0,
          static_cast<std::uint8_t>(ns),
          0,
          static_cast<std::uint8_t>(ar)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// www.example.org. as wire labels.
const Bytes kWwwExampleOrg = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0};

// Repeats owner names, mixes case and puts an option in the OPT record, so one round trip covers
// names, typed data and options.
Msg Sample() {
  Msg m = Msg::Query("www.Example.org", type::kA);
  m.response = true;
  m.recursion_available = true;
  m.answer.push_back(NewCNAME("www.Example.org.", 300, "edge.example.org"));
  m.answer.push_back(NewA("edge.example.org.", 60, IP("192.0.2.1")));
  m.answer.push_back(NewAAAA("edge.example.org.", 60, IP("2001:db8::1")));
  m.ns.push_back(NewTXT("example.org.", 10, {"v=1", "second"}));
  RR opt = NewOPT(4096);
  opt.options.push_back(EdnsOption{kEdns0Subnet, {0, 1, 24, 0, 198, 51, 100}});
  m.extra.push_back(opt);
  return m;
}

TEST(Msg, PacksAndReadsBackEveryField) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    Msg m = Sample();
    m.compress = compress;
    auto wire = m.Pack();
    ASSERT_TRUE(wire) << wire.error().Text();
    auto back = Msg::Unpack(*wire);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->id, m.id);
    EXPECT_TRUE(back->response && back->recursion_desired && back->recursion_available);
    EXPECT_EQ(back->question, m.question);
    EXPECT_EQ(back->answer, m.answer);
    EXPECT_EQ(back->ns, m.ns);
    EXPECT_EQ(back->extra, m.extra);
    EXPECT_EQ(back->answer[0].Target(), "edge.example.org.");
    EXPECT_EQ(back->answer[2].Address(), IP("2001:db8::1"));
  }
  Msg plain = Sample(), packed = Sample();
  packed.compress = true;
  EXPECT_LT(packed.Pack()->size(), plain.Pack()->size());
}

TEST(Msg, ExpandsCompressedNamesInsideRecordData) {
  // www.example.org. CNAME edge + pointer to "example.org." at offset 16.
  const Bytes wire = Cat({Header(1, 1),
                          kWwwExampleOrg,
                          {0, 5, 0, 1},
                          {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 7, 4, 'e', 'd', 'g', 'e', 0xC0, 16}});
  // The owner 0xC0 12 points at the question name. Data length 7 counts the packed form: five
  // bytes for the label edge, two for the pointer.
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->answer.size(), 1u);
  EXPECT_EQ(m->answer[0].name, "www.example.org.");
  EXPECT_EQ(m->answer[0].Target(), "edge.example.org.");
  // The record no longer points into the message it came from.
  Msg alone;
  alone.answer = m->answer;
  auto again = Msg::Unpack(*alone.Pack());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answer[0].Target(), "edge.example.org.");
}

TEST(Msg, KeepsOddBytesOfLabelsThroughPresentationForm) {
  // The first label holds a dot and a space, the second a lone backslash. Dot and backslash get a
  // backslash in front and the space becomes its decimal code, so the dots left bare are the label
  // separators. Packing must undo this byte for byte.
  const Bytes wire = Cat({Header(1, 0), {3, 'a', '.', ' ', 1, '\\', 0}, {0, 16, 0, 3}});
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->question[0].name, "a\\.\\032.\\\\.");
  EXPECT_EQ(m->question[0].String(), ";a\\.\\032.\\\\.\tCH\t TXT");
  EXPECT_EQ(*m->Pack(), wire);
}

TEST(Msg, RefusesMalformedInput) {
  Bytes long_name;
  // Five labels of 64 bytes, length byte included, plus the root make 321 bytes, though each label
  // is legal by itself.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.push_back(0);
  // The wanted text pins which check stops each case. The ring has a pointer at offset 14 to 16
  // and one at 16 back to 12. The CNAME's name is wholly present in the message, but its data
  // length of 2 ends before the name does.
  const struct {
    const char* name;
    Bytes wire;
    const char* want;
  } cases[] = {
      {"empty", {}, "shorter than a header"},
      {"short header", {0x12, 0x34, 0x01}, "shorter than a header"},
      {"question cut", Cat({Header(1, 0), {3, 'w', 'w'}}), "section counts exceed"},
      {"question without type", Cat({Header(1, 0), kWwwExampleOrg}), "overflow unpacking question"},
      {"pointer to itself", Cat({Header(1, 0), {0xC0, 12, 0, 1, 0, 1}}), "too many compression pointers"},
      {"two pointers in a ring", Cat({Header(1, 0), {1, 'a', 0xC0, 16, 0xC0, 12, 0, 1}}), "too many compression"},
      {"pointer past the end", Cat({Header(1, 0), {0xC0, 200, 0, 1, 0, 1}}), "buffer size too small for name"},
      {"oversized counts", Cat({Header(1, 65535), kWwwExampleOrg, {0, 1, 0, 1}}), "section counts exceed"},
      {"name over 255 bytes", Cat({Header(1, 0), long_name, {0, 1, 0, 1}}), "exceeded 255"},
      {"reserved label type", Cat({Header(1, 0), {0x40, 'a', 0, 0, 1, 0, 1}}), "bad label type"},
      {"record data past the end", Cat({Header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 40, 1, 2, 3, 4}}),
       "overflow unpacking resource record"},
      {"OPT option cut", Cat({Header(0, 0, 0, 1), {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 5, 0, 8, 0, 9, 1}}),
       "bad EDNS0 option"},
      {"CNAME name past its data", Cat({Header(0, 1), {0, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 3, 'a', 'b', 'c', 0}}),
       "runs past"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Msg::Unpack(c.wire);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().Text().find(c.want), std::string::npos) << m.error().Text();
  }
}

TEST(Msg, RefusesToPackNamesOutsideTheLimits) {
  // In turn: a label one byte over the limit of 63, an empty label in the middle, and a decimal
  // escape too large for a byte. Query accepts them; Pack has to refuse.
  for (const std::string& name : {std::string(64, 'a') + ".org.", std::string("a..b."), std::string("a\\999.b.")}) {
    Msg m = Msg::Query(name, type::kA);
    EXPECT_FALSE(m.Pack()) << name;
  }
  std::string n;
  while (n.size() < 260) n += "abcdefghi.";  // 26 labels: 261 bytes on the wire
  EXPECT_FALSE(Msg::Query(n, type::kA).Pack());
}

// A compressed answer of `count` A records for one name.
Msg ManyRecords(int count) {
  // The index becomes the last address byte, so up to 256 records stay distinct. Compressed,
  // header and question take 34 bytes and each record 16: a two-byte owner pointer, ten fixed
  // bytes and the address.
  Msg m = Msg::Query("many.example.org", type::kA);
  m.response = true;
  m.compress = true;
  for (int i = 0; i < count; ++i)
    m.answer.push_back(NewA("many.example.org.", 60, netip::Addr::From4({10, 0, 0, static_cast<std::uint8_t>(i)})));
  return m;
}

TEST(Msg, TruncatesLikeAServerOverUdp) {
  // Header, question and OPT record take 45 bytes, which leaves 467 of 512: room for 29 records of
  // 16 bytes. A thirtieth would make 525.
  Msg m = ManyRecords(100);
  m.extra.push_back(NewOPT(1232));

  Msg small = m;
  small.Truncate(512);
  auto wire = small.Pack();
  ASSERT_TRUE(wire);
  EXPECT_LE(wire->size(), 512u);
  EXPECT_TRUE(small.truncated);
  EXPECT_GT(small.answer.size(), 20u);
  EXPECT_LT(small.answer.size(), 100u);
  ASSERT_NE(small.IsEdns0(), nullptr);
  // One more record would not have fitted.
  Msg more = m;
  more.answer.assign(m.answer.begin(), m.answer.begin() + static_cast<std::ptrdiff_t>(small.answer.size() + 1));
  EXPECT_GT(more.Pack()->size(), 512u);

  Msg whole = m;
  whole.Truncate(65535);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.answer.size(), 100u);
}

// The first of several OPT records carries options: what is left after the
// cut fits with it counted, and one OPT record stays (a message carries one).
TEST(Msg, TruncationCountsTheOptRecordAndKeepsOnlyOne) {
  // With a bare OPT record the 25 answers would take 445 bytes and fit. The option raises the
  // first OPT record from 11 to 111 bytes, so answers must go until 22 are left, at 497 bytes.
  Msg m = ManyRecords(25);
  RR with_options = NewOPT(1232);
  with_options.options.push_back({65001, std::vector<std::uint8_t>(96)});
  m.extra.push_back(with_options);
  m.extra.push_back(NewOPT(1232));
  ASSERT_GT(m.Pack()->size(), 512u);

  m.Truncate(512);
  EXPECT_TRUE(m.truncated);
  // A failed Pack counts as 513 bytes and so fails this check too.
  EXPECT_LE(m.Pack().value_or(std::vector<std::uint8_t>(513)).size(), 512u);
  EXPECT_GT(m.answer.size(), 0u);
  ASSERT_EQ(m.extra.size(), 1u);
  EXPECT_EQ(m.extra.front().options.size(), 1u);
}

TEST(Msg, CarriesTheExtendedResponseCodeInTheOptRecord) {
  Msg m = Msg::Query("x.org", type::kA);
  m.extra.push_back(NewOPT(1232));
  // The header has four bits for the code, so 16 leaves 0 there and the 1 above them travels in
  // the OPT record's TTL.
  m.rcode = 16;  // BADVERS
  auto back = Msg::Unpack(*m.Pack());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rcode, 16);
  EXPECT_EQ(back->IsEdns0()->rclass, 1232);
}

TEST(Msg, ReplyKeepsIdQuestionAndQueryFlags) {
  Msg q = Msg::Query("x.org", type::kAAAA);
  q.checking_disabled = true;
  Msg r = ReplyTo(q, rcode::kServerFailure);
  EXPECT_EQ(r.id, q.id);
  EXPECT_TRUE(r.response && r.recursion_desired && r.checking_disabled);
  EXPECT_FALSE(r.authoritative || r.recursion_available);
  EXPECT_EQ(r.question, q.question);
  EXPECT_EQ(r.rcode, rcode::kServerFailure);
  EXPECT_EQ(RcodeString(r.rcode), "SERVFAIL");
  EXPECT_EQ(TypeString(type::kHTTPS), "HTTPS");
  EXPECT_EQ(TypeString(99), "TYPE99");
}

TEST(Msg, IdsKeepChangingAcrossRandomBlocks) {
  // 2000 ids span several of the blocks they are cut from; a repeated or
  // stuck block would show as few distinct values.
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(NewID());
  // Random 16-bit ids repeat by chance, about 30 times in 2000 draws, so the bound leaves room for
  // that.
  EXPECT_GT(seen.size(), 1900u);
}

}  // namespace
}  // namespace harlix::dns
