// Our client against our server on loopback, over the real QUIC stack.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/quic/errors.h"
#include "Harlix/transport/quic/quic_testing.h"
#include "Harlix/transport/tuic/client.h"
#include "Harlix/transport/tuic/pool.h"
#include "Harlix/transport/tuic/server.h"
#include "Harlix/transport/tuic/session.h"

namespace harlix::transport::tuic {
namespace {

using harlix::testing::RunTask;
using namespace std::chrono_literals;

// The one version-5 user. The server reports users in this same text form, which the stream test
// compares.
constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// What the server handed to the engine.
struct Seen {
  // The server's handler writes the fields and the test body reads them, so both take this lock.
  std::mutex mu;
  std::vector<std::uint8_t> target;
  std::string user;
};

// Echoes a stream back until its end.
Task<void> Echo(net::NetConnPtr c) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    // The end of the stream and an error look the same here: both end the loop and close the echo
    // side.
    if (!n) break;
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
  c->Close();
}

// Echoes a datagram to its sender, with the destination as the source.
Task<void> EchoPacket(constant::UDPPacketPtr p, net::SocketAddr from) {
  // The packet is dropped last, after WriteBack is done with it.
  std::vector<std::byte> copy(p->Data().begin(), p->Data().end());
  (void)co_await p->WriteBack(copy, from);
  p->Drop();
}

// Runs one server per test and builds clients for it. StartServer has to come before Dialer, which
// copies the address the server got; server_streams_ has to be set before StartServer, which
// copies it into the options.
class TuicTest : public quic::testing::CertFixture {
 protected:
  void StartServer(std::vector<std::string> tokens, std::map<std::string, std::string> users) {
    auto opt = std::make_shared<ServerOption>();
    opt->tls = Server({"h3"});
    opt->quic.enable_datagrams = true;
    opt->quic.max_incoming_streams = server_streams_;
    opt->max_udp_relay_packet_size = 1373;
    for (const auto& t : tokens) opt->tokens.push_back(GenTKN(t));
    for (const auto& [id, pw] : users) opt->users[*common::utils::ParseUUID(id)] = pw;
    // The handlers capture the shared state, not the fixture, so one that still runs after the
    // test ends touches nothing destroyed.
    auto seen = seen_;
    opt->handle_tcp = [seen](net::NetConnPtr c, std::vector<std::uint8_t> target, std::string user) {
      {
        std::lock_guard lk(seen->mu);
        seen->target = std::move(target);
        seen->user = std::move(user);
      }
      harlix::testing::Spawn(Echo(std::move(c)));
      return Error();
    };
    auto held = held_;
    opt->handle_udp = [held](std::vector<std::uint8_t> target, constant::UDPPacketPtr p, std::string) {
      // The first packet goes into the one-place queue for the test to pick up. With the queue
      // full or closed TrySend refuses, and `p`, passed by copy, is still there to be echoed.
      if (held->TrySend(p)) return Error();
      // Back from the address the client sent to (an IPv4 SOCKS address).
      netip::AddrPort from(netip::Addr::From4({target[1], target[2], target[3], target[4]}),
                           static_cast<std::uint16_t>(target[5] << 8 | target[6]));
      harlix::testing::Spawn(EchoPacket(std::move(p), net::SocketAddr("udp", from)));
      return Error();
    };
    auto udp = Udp();
    addr_ = udp->LocalAddr();
    auto s = tuic::Server::New(opt, udp);
    // A fatal assertion here leaves only this helper, not the test, so server_ can still be null
    // when TearDown runs.
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
    // Serve gives a Task<Error> while the spawned task returns nothing, so a small coroutine
    // awaits it and drops the result. TearDown's Close is what ends it.
    harlix::testing::Spawn([](Task<Error> serve) -> Task<void> { (void)co_await std::move(serve); }(server_->Serve()));
  }
  void TearDown() override {
    if (server_) server_->Close();
  }

  // `secret` is the token for version 4 and the password of kUser for version 5.
  ClientOptionPtr Option(std::uint8_t ver, std::string secret, bool native = true, std::int64_t streams = 90) {
    auto o = std::make_shared<ClientOption>();
    o->ver = ver;
    o->tls = Client({"h3"});
    o->quic.enable_datagrams = true;
    o->native_udp = native;
    o->max_open_streams = streams;
    // For version 4 this equals the server's 1373 and is the hard limit the oversize test probes;
    // for version 5 it is the size above which a Packet is split.
    o->max_udp_relay_packet_size = ver == kVer5 ? kMaxFragmentPayloadV5 : 1373;
    if (ver == kVer4) {
      o->token = GenTKN(secret);
    } else {
      o->uuid = *common::utils::ParseUUID(kUser);
      o->password = std::move(secret);
    }
    return o;
  }
  DialFunc Dialer() {
    auto addr = addr_;
    return [addr](ContextPtr) -> Task<Result<std::pair<net::NetPacketConnPtr, net::SocketAddr>>> {
      // Each dial gets a fresh socket, so clients in one test do not share a port.
      co_return std::pair<net::NetPacketConnPtr, net::SocketAddr>(Udp(), addr);
    };
  }
  static constant::Metadata Dest() {
    constant::Metadata m;
    m.dst_ip = netip::Addr::From4({10, 0, 0, 1});
    m.dst_port = 80;
    return m;
  }
  static Task<Result<std::vector<std::byte>>> RoundTrip(net::NetConnPtr c, std::vector<std::byte> data) {
    auto w = co_await c->Write(data);
    if (!w) co_return Fail(w.error());
    // Sized to the sent data, so ReadFull returns only once the whole echo is back or the stream
    // fails.
    std::vector<std::byte> got(data.size());
    if (Error e = co_await net::ReadFull(*c, got)) co_return Fail(e);
    co_return got;
  }
  static Task<Result<std::vector<std::byte>>> UdpRoundTrip(net::packet::EnhancePacketConnPtr pc,
                                                           std::vector<std::byte> data) {
    const net::SocketAddr to("udp", netip::AddrPort(netip::Addr::From4({10, 0, 0, 1}), 53));
    // A lost datagram then fails the test after five seconds and does not hang it.
    pc->SetReadDeadline(RuntimeNow() + 5s);
    auto w = co_await pc->WriteTo(data, to);
    if (!w) co_return Fail(w.error());
    // Above the largest payload tested, 65535, so a reply cannot be cut by the buffer.
    std::vector<std::byte> buf(70000);
    auto r = co_await pc->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    if (r->second.String() != "10.0.0.1:53") co_return Fail(Error::New("reply from " + r->second.String()));
    buf.resize(r->first);
    co_return buf;
  }

  std::uint64_t server_streams_ = 100;
  // Packets the server handed over, kept instead of echoed while it has room.
  std::shared_ptr<Chan<constant::UDPPacketPtr>> held_ = std::make_shared<Chan<constant::UDPPacketPtr>>(1);
  // Closing the queue makes each later TrySend fail, which turns the handler into an echo. It must
  // be called before the first datagram, or that one is held and its reply never comes.
  void EchoPackets() { held_->Close(); }
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<tuic::Server> server_;
  net::SocketAddr addr_;
};

TEST_F(TuicTest, StreamsOfBothVersionsOnOneSocket) {
  StartServer({"tok-a", "tok-b"}, {{std::string(kUser), "pw"}});
  struct Case {
    std::uint8_t ver;
    std::string secret;
    std::string user;
    bool fast_open;
  };
  // The version-5 row expects the user's id and the version-4 rows an empty user, as a token names
  // nobody. Both tokens are used, so the second one in the list is matched too.
  const Case cases[] = {
      {kVer5, "pw", std::string(kUser), false}, {kVer4, "tok-b", "", false}, {kVer4, "tok-a", "", true}};
  for (const Case& c : cases) {
    // Option returns a pointer to const, so a copy is made to change fast_open.
    auto option = std::make_shared<ClientOption>(*Option(c.ver, c.secret));
    option->fast_open = c.fast_open;
    auto client = std::make_shared<tuic::Client>(option, false, Dialer());
    auto conn = RunTask(client->DialContext(Context::Background(), Dest()));
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    // Echo reads at most 65536 bytes at a time, so 300000 bytes take at least five rounds and test
    // order as well as content.
    const auto data = quic::testing::Pattern(300000, c.ver);
    auto got = RunTask(RoundTrip(*conn, data));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, data);
    std::lock_guard lk(seen_->mu);
    EXPECT_EQ(seen_->target, (std::vector<std::uint8_t>{1, 10, 0, 0, 1, 0, 80}));
    EXPECT_EQ(seen_->user, c.user);
    (*conn)->Close();
  }
}

TEST_F(TuicTest, DatagramsInBothModesIncludingFragments) {
  StartServer({"tok"}, {{std::string(kUser), "pw"}});
  EchoPackets();
  struct Case {
    std::uint8_t ver;
    bool native;
    size_t size;
  };
  // The version-5 native rows run from a single datagram up to 65535 bytes in many fragments.
  // Version 4 does not fragment, so its native row stays below 1373 and its 5000 bytes go in quic
  // mode, on a stream.
  const Case cases[] = {{kVer5, true, 100},   {kVer5, true, 1170}, {kVer5, true, 3000}, {kVer5, false, 3000},
                        {kVer5, true, 65535}, {kVer4, true, 1000}, {kVer4, false, 5000}};
  for (const Case& c : cases) {
    auto client =
        std::make_shared<tuic::Client>(Option(c.ver, c.ver == kVer5 ? "pw" : "tok", c.native), true, Dialer());
    auto pc = RunTask(client->ListenPacket(Context::Background()));
    ASSERT_TRUE(pc.has_value()) << pc.error().Text();
    const auto data = quic::testing::Pattern(c.size, 3);
    auto got = RunTask(UdpRoundTrip(*pc, data));
    ASSERT_TRUE(got.has_value()) << got.error().Text() << " v" << int(c.ver) << " size " << c.size;
    EXPECT_EQ(*got, data) << "v" << int(c.ver) << " native " << c.native << " size " << c.size;
    (*pc)->Close();
  }
}

TEST_F(TuicTest, RepliesAfterTheClientDissociatedAreRefused) {
  StartServer({}, {{std::string(kUser), "pw"}});
  auto client = std::make_shared<tuic::Client>(Option(kVer5, "pw"), true, Dialer());
  auto pc = RunTask(client->ListenPacket(Context::Background()));
  ASSERT_TRUE(pc.has_value()) << pc.error().Text();
  const net::SocketAddr to("udp", netip::AddrPort(netip::Addr::From4({10, 0, 0, 1}), 53));
  ASSERT_TRUE(RunTask((*pc)->WriteTo(quic::testing::Pattern(10, 1), to)).has_value());
  // EchoPackets was not called, so the server's handler left the packet in the queue. Holding it
  // lets the test reply both before and after the client closes.
  auto packet = RunTask(held_->Recv(RuntimeNow() + 5s));
  ASSERT_TRUE(packet.has_value());
  EXPECT_TRUE(RunTask((*packet)->WriteBack(quic::testing::Pattern(5, 2), to)).has_value());
  (*pc)->Close();  // sends the Dissociate
  // Starts as a success so that the loop runs at least once.
  Result<size_t> late = 0;
  // The Dissociate arrives some time after Close, so the reply is tried again every 20 ms, for
  // about 2 s of waiting at most, until the server refuses it.
  for (int i = 0; i < 100 && late.has_value(); ++i) {
    RunTask(Sleep(20ms));
    late = RunTask((*packet)->WriteBack(quic::testing::Pattern(5, 2), to));
  }
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "use of closed network connection");
}

TEST_F(TuicTest, OversizedDatagramsAreRefusedUnsent) {
  StartServer({"tok"}, {});
  auto client = std::make_shared<tuic::Client>(Option(kVer4, "tok"), true, Dialer());
  auto pc = RunTask(client->ListenPacket(Context::Background()));
  ASSERT_TRUE(pc.has_value()) << pc.error().Text();
  const net::SocketAddr to("udp", netip::AddrPort(netip::Addr::From4({10, 0, 0, 1}), 53));
  // Version 4 does not fragment: above the relay size is an error.
  auto big = RunTask((*pc)->WriteTo(quic::testing::Pattern(1374, 1), to));
  ASSERT_FALSE(big.has_value());
  ASSERT_TRUE(big.error().Detail<quic::DatagramTooLarge>());
  // 1374 is one byte over the limit of 1373, and the error tells the caller which size would fit.
  EXPECT_EQ(big.error().Detail<quic::DatagramTooLarge>()->max_size, 1373u);
  auto huge = RunTask((*pc)->WriteTo(std::vector<std::byte>(65536), to));
  ASSERT_FALSE(huge.has_value());
  // The limit reported is 65535 and not 1373: a payload whose length does not fit 16 bits is
  // refused on that ground, whatever the relay size is.
  EXPECT_EQ(huge.error().Detail<quic::DatagramTooLarge>()->max_size, 65535u);
}

TEST_F(TuicTest, AWrongPasswordIsClosedAndLaterRequestsFailAtOnce) {
  StartServer({}, {{std::string(kUser), "pw"}});
  auto client = std::make_shared<tuic::Client>(Option(kVer5, "wrong"), false, Dialer());
  auto conn = RunTask(client->DialContext(Context::Background(), Dest()));
  // The dial succeeds despite the wrong password, because version 5 neither waits for the login
  // nor for an answer to Connect. The rejection appears on the first exchange.
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto got = RunTask(RoundTrip(*conn, quic::testing::Pattern(10, 1)));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsClosedWithCode(got.error(), kCodeAuthFailed)) << got.error().Text();
  EXPECT_NE(got.error().Text().find("AuthenticationFailed"), std::string::npos) << got.error().Text();
  (*conn)->Close();
  // The second dial must find the ended connection still in place and return its error. Dialing
  // anew would succeed at first, as the first dial did, and fail the check below.
  const TimePoint start = RuntimeNow();
  auto again = RunTask(client->DialContext(Context::Background(), Dest()));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsClosedWithCode(again.error(), kCodeAuthFailed)) << again.error().Text();
  EXPECT_LT(RuntimeNow() - start, 1s);
}

TEST_F(TuicTest, AClientThatNeverAuthenticatesIsClosedAfterTheTimeOut) {
  StartServer({}, {{std::string(kUser), "pw"}});
  // Dials QUIC directly, without a Client, so no Authenticate is ever sent.
  auto c = RunTask(quic::Dial(Udp(), addr_, Client({"h3"}), {}, nullptr));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  const TimePoint start = RuntimeNow();
  // The five seconds only bound the test. The server opens no stream, so the wait should end when
  // it closes the connection.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto s = RunTask((*c)->AcceptStream(ctx.get()));
  cancel();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(IsClosedWithCode(s.error(), kCodeAuthTimeout)) << s.error().Text();
  // The lower bound shows that the server gave the client time and did not close it at once.
  EXPECT_GE(RuntimeNow() - start, 800ms);
}

TEST_F(TuicTest, TheLimitCountsOpenStreams) {
  StartServer({}, {{std::string(kUser), "pw"}});
  // A limit of 3 admits two streams, because Acquire refuses the request that would bring the
  // count to the limit.
  auto client = std::make_shared<tuic::Client>(Option(kVer5, "pw", true, 3), false, Dialer());
  std::vector<net::NetConnPtr> open;
  for (int i = 0; i < 2; ++i) {
    auto c = RunTask(client->DialContext(Context::Background(), Dest()));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    open.push_back(*c);
  }
  auto third = RunTask(client->DialContext(Context::Background(), Dest()));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), ErrTooManyOpenStreams());
  // A closed stream still counts for a while after its close.
  open.back()->Close();
  // The refused third request left no count behind, and the closed stream keeps its own for the 5
  // s delay, so the two admitted ones are still counted.
  EXPECT_EQ(client->OpenStreams(), 2);
}

TEST_F(TuicTest, AStreamThatCannotOpenKeepsNoCount) {
  // Leaves room for one stream on the server while the client's own limit stays at 90, so the
  // refusal comes from QUIC and not from Acquire.
  server_streams_ = 1;
  StartServer({}, {{std::string(kUser), "pw"}});
  auto client = std::make_shared<tuic::Client>(Option(kVer5, "pw"), false, Dialer());
  auto first = RunTask(client->DialContext(Context::Background(), Dest()));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // Repeated so that a leak would add up: if each failure kept its count, the final value would be
  // 4.
  for (int i = 0; i < 3; ++i) {
    auto refused = RunTask(client->DialContext(Context::Background(), Dest()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), quic::ErrStreamLimit());
  }
  EXPECT_EQ(client->OpenStreams(), 1);
}

// The pool: a client at its limit sends the request to a new client.
TEST_F(TuicTest, PoolMovesToANewClientAtTheLimit) {
  StartServer({}, {{std::string(kUser), "pw"}});
  // With a limit of 2 each client admits a single stream, so three requests that stay open need
  // three clients.
  PoolClient pool(Option(kVer5, "pw", true, 2), Dialer());
  std::vector<net::NetConnPtr> open;
  for (int i = 0; i < 3; ++i) {
    auto c = RunTask(pool.DialContext(Context::Background(), Dest()));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    open.push_back(*c);
  }
  EXPECT_EQ(pool.Clients(false).size(), 3u);
  // DialContext fills only the list for `false`; the one for UDP stays empty.
  EXPECT_EQ(pool.Clients(true).size(), 0u);
}

TEST_F(TuicTest, CongestionControllersByKeyword) {
  StartServer({"tok"}, {});
  auto c = RunTask(quic::Dial(Udp(), addr_, Client({"h3"}), {}, nullptr));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  struct Case {
    const char* keyword;
    int cwnd;
    std::uint64_t initial;  // bytes; 0: the transport's own controller stays
  };
  // The cwnd counts packets of 1280 bytes: bbr_harlix_v2 with 10 starts at 12800. Cubic starts at
  // 32 packets, 40960 bytes, even when given 10. Keywords match exactly, case included, so "BBR"
  // and "bbr2" change nothing and give 0.
  const Case cases[] = {
      {"bbr", 0, 32 * 1280},
      {"bbr_harlix_v2", 10, 10 * 1280},
      {"bbr_harlix_v1", 0, 40960},
      {"cubic", 10, 32 * 1280},
      {"new_reno", 0, 32 * 1280},
      {"BBR", 0, 0},
      {"bbr2", 0, 0},
      {"", 0, 0},
  };
  for (const Case& k : cases) EXPECT_EQ(SetCongestionController(**c, k.keyword, k.cwnd), k.initial) << k.keyword;
  (*c)->CloseWithError(0, "");
}

// HKDF-Expand-Label of TLS 1.3 (RFC 8446, 7.1) with OpenSSL's HKDF.
std::vector<std::uint8_t> ExpandLabel(const EVP_MD* md, const std::vector<std::uint8_t>& secret, std::string_view label,
                                      const std::vector<std::uint8_t>& context, size_t len) {
  // The info is the output length in two bytes, then the label and the context, each behind a
  // one-byte length. For "exporter", 32 bytes and a SHA-256 context it starts 0x00 0x20 0x0e,
  // since "tls13 exporter" has 14 characters, and the context follows behind 0x20.
  std::vector<std::uint8_t> info;
  info.push_back(static_cast<std::uint8_t>(len >> 8));
  info.push_back(static_cast<std::uint8_t>(len));
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  std::vector<std::uint8_t> out(len);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(ctx);
  // The secret is already a pseudorandom key from the TLS key schedule, so HKDF's extract step is
  // left out.
  EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY);
  EVP_PKEY_CTX_set_hkdf_md(ctx, md);
  EVP_PKEY_CTX_set1_hkdf_key(ctx, secret.data(), static_cast<int>(secret.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size()));
  // Holds the room in `out` on the way in and the bytes written on the way out.
  size_t n = len;
  EVP_PKEY_derive(ctx, out.data(), &n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

std::vector<std::uint8_t> Digest(const EVP_MD* md, std::string_view data) {
  // The size follows the hash: 32 bytes for SHA-256, 48 for SHA-384.
  std::vector<std::uint8_t> out(EVP_MD_size(md));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// The version-5 token against the exporter computed here from the session's
// exporter secret, which the TLS library writes to the key log.
TEST_F(TuicTest, TokenIsTheTlsExporterOutput) {
  // The TLS library reads the variable once, when it starts: the test's
  // own run (see CMakeLists.txt) sets it.
  const char* keylog = std::getenv("SSLKEYLOGFILE");
  // Without a key log there is no secret to compute from, so the test is skipped and not failed.
  if (!keylog) GTEST_SKIP() << "SSLKEYLOGFILE is not set";
  StartServer({}, {{std::string(kUser), "pw"}});
  auto c = RunTask(quic::Dial(Udp(), addr_, Client({"h3"}), {}, nullptr));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  const auto uuid = *common::utils::ParseUUID(kUser);
  auto token = GenToken(**c, uuid, "pw");
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  (*c)->CloseWithError(0, "");

  std::ifstream in(keylog);
  std::string line, secret_hex;
  while (std::getline(in, line)) {
    // A key log line holds a label, the client random and the secret, so the secret is what
    // follows the last space. Later lines replace earlier ones, because other connections may have
    // logged to the same file before this one.
    if (line.rfind("EXPORTER_SECRET ", 0) == 0) secret_hex = line.substr(line.rfind(' ') + 1);
  }
  if (secret_hex.empty()) GTEST_SKIP() << "the TLS library wrote no key log";
  std::vector<std::uint8_t> secret;
  // Two hex characters make one byte; the i + 1 test keeps a stray last character from being read
  // as a pair.
  for (size_t i = 0; i + 1 < secret_hex.size(); i += 2) {
    secret.push_back(static_cast<std::uint8_t>(std::stoi(secret_hex.substr(i, 2), nullptr, 16)));
  }
  // The exporter secret is as long as the cipher suite's hash, so its length tells which one was
  // agreed: 48 bytes mean SHA-384.
  const EVP_MD* md = secret.size() == 48 ? EVP_sha384() : EVP_sha256();
  // The label is the UUID's 16 raw bytes, not its text. They may include zeros, so the length is
  // given.
  const std::string_view label(reinterpret_cast<const char*>(uuid.bytes.data()), 16);
  // The exporter works in two steps: the first binds the secret to the label, the second expands
  // it with the password's hash as context to the 32 bytes of the token.
  const auto derived = ExpandLabel(md, secret, label, Digest(md, ""), secret.size());
  const auto want = ExpandLabel(md, derived, "exporter", Digest(md, "pw"), 32);
  EXPECT_EQ(std::vector<std::uint8_t>(token->begin(), token->end()), want);
  // Another password gives another token.
  EXPECT_NE(ExpandLabel(md, derived, "exporter", Digest(md, "px"), 32), want);
}

}  // namespace
}  // namespace harlix::transport::tuic
