// The VMess server's request reading against the client codec: the header
// round trip, the clock and replay checks, and users keyed by id.
#include "Harlix/transport/vmessclient/server.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"

namespace harlix::transport::vmessclient {
namespace {

using shadowsocks::testing::RecordConn;
using Clock = std::chrono::system_clock;

// In the test below this id is registered without alternate ids and kOtherId with 4, so only the
// latter may use the legacy header.
constexpr const char* kId = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kOtherId = "0f0e0d0c-0b0a-4908-8706-050403020100";
// A fixed clock makes the edges of the 120 s window exact and keeps the test independent of the
// real time.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1700000000));

// Encodes a header as the client does with its clock at `at`. Key and IV are random, so two calls
// give different requests; a replay has to reuse the returned bytes.
std::string Request(const char* id, Clock::time_point at, const char* security = "aes-128-gcm", int alter_id = 0) {
  ClientOptions o;
  o.now = [at] { return at; };
  auto client = Client::New(id, security, alter_id, o);
  EXPECT_TRUE(client.has_value());
  SessionKeys keys;
  RandomBytes(keys.request_key);
  RandomBytes(keys.request_iv);
  keys.response_v = 9;
  auto h = EncodeRequestHeader(**client, keys, RequestOption((*client)->security(), o), kCommandTCP,
                               net::SocketAddr("tcp", "example.org", 443));
  EXPECT_TRUE(h.has_value());
  return std::string(h->begin(), h->end());
}

// Runs the server's reader over the bytes to its end. `conn` has to outlive the task, which holds
// only a reference to it.
Result<ServerRequest> Read(UserSet& users, const std::string& bytes) {
  auto conn = std::make_shared<RecordConn>(bytes, 7);
  return testing::RunTask(ReadServerRequest(*conn, users));
}

TEST(VmessServerRequest, UsersClockAndReplays) {
  // One set serves all cases, so ids accepted earlier stay remembered. Two users share a name to
  // show that the id alone tells them apart.
  UserSet users({{"alice", kId, 0}, {"alice", kOtherId, 4}, {"", "a plain word", 0}}, [] { return kNow; });
  const std::string replayed = Request(kId, kNow);
  // The first use must succeed and come before the table, or the "replayed" case would be accepted
  // as new.
  ASSERT_TRUE(Read(users, replayed).has_value());
  const struct {
    const char* name;
    std::string bytes;
    std::string user_or_error;
  } cases[] = {
      {"second user of the same name", Request(kOtherId, kNow), "alice"},
      {"a word is its version-5 id", Request("a plain word", kNow + std::chrono::seconds(119)), ""},
      {"replayed", replayed, "invalid user"},
      {"clock too far behind", Request(kId, kNow - std::chrono::seconds(121)), "invalid user"},
      {"clock too far ahead", Request(kId, kNow + std::chrono::seconds(121)), "invalid user"},
      {"unknown id", Request("00000000-0000-0000-0000-000000000009", kNow), "invalid user"},
      // The legacy header, for the user with alternate ids only. Its time
      // stamp is drawn within 30 s of the client's clock.
      {"legacy header", Request(kOtherId, kNow, "aes-128-gcm", 4), "alice"},
      {"legacy header without alternate ids", Request(kId, kNow, "aes-128-gcm", 4), "invalid user"},
      {"legacy header, clock far off", Request(kOtherId, kNow + std::chrono::seconds(200), "aes-128-gcm", 4),
       "invalid user"},
      {"legacy header, AES-CFB body", Request(kOtherId, kNow, "aes-128-cfb", 4),
       "vmess: aes-128-cfb with the legacy header is not served"},
  };
  // Offsets of 119 s pass and 121 s fail, on either side of the limit. The legacy case uses 200 s
  // because its stamp may be drawn 30 s off: 170 s is still outside.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Read(users, c.bytes);
    // One column holds either outcome: the user's name when the request is accepted, else the
    // error text. The empty string is the name of the user registered by a plain word.
    EXPECT_EQ(req ? req->user : req.error().Text(), c.user_or_error);
    if (req) {
      EXPECT_EQ(req->destination.String(), "example.org:443");
      EXPECT_EQ(req->session.command, kCommandTCP);
      EXPECT_EQ(req->session.keys.response_v, 9);
    }
  }
}

}  // namespace
}  // namespace harlix::transport::vmessclient
