/*
 * Exercises the settings texts, padding rules, record headers and handshakes of VLESS encryption,
 * the last over loopback connections. A handshake test usually builds a Pairing, which parses both
 * texts and puts the server instance behind EchoServer, then calls RoundTrip to send a payload and
 * collect the echo, the error and the bytes the client wrote. The server's view of the same
 * connection arrives through the locked ServerLog, so an error can be checked on both sides.
 * Tickets live on in the client and server instances between round trips, so the order of
 * connections within a test decides whether a handshake is full or resumed.
 */
#include "Harlix/transport/vless/encryption/encryption.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/vmess/base64.h"
#include "Harlix/transport/vmess/loop_server_test_util.h"

namespace harlix::transport::vless::encryption {
namespace {

using namespace std::chrono_literals;
using vmess::testutil::DialLoopback;
using vmess::testutil::LoopServer;
using vmess::testutil::ReadN;
namespace mlkem = component::tls::mlkem;

std::string B64(ByteView b) { return vmess::Base64RawURL(std::as_bytes(b)); }

// Both halves of one hop's key in text form. Keeping them together lets a test build matching
// settings, or put the wrong half into one, as the decryption case with a client key does.
struct Keys {
  std::string server;  // private key or seed, as the decryption setting names it
  std::string client;  // public key, as the encryption setting names it
};

Keys X25519Key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  Bytes priv(32), pub(32);
  // OpenSSL reads this as the buffer's capacity and writes back the key's size. Both raw X25519
  // keys are 32 bytes, so the value still fits for the second call.
  std::size_t len = 32;
  EVP_PKEY_get_raw_private_key(k, priv.data(), &len);
  EVP_PKEY_get_raw_public_key(k, pub.data(), &len);
  EVP_PKEY_free(k);
  return {B64(priv), B64(pub)};
}

Keys MlKemKey() {
  // An ML-KEM-768 private key is expanded from a 64-byte seed, so the seed alone serves as the
  // server's text. The client's text is the 1184-byte encapsulation key computed from it.
  const Bytes seed = component::tls::RandomBytes(64);
  return {B64(seed), B64(mlkem::DecapsulationKey::FromSeed(seed)->EncapsulationKey())};
}

// Success becomes an empty string, so a table row can hold one expected text for accepted and
// refused settings alike.
std::string Text(Result<std::shared_ptr<ClientInstance>> r) { return r ? "" : r.error().Text(); }
std::string Text(Result<std::shared_ptr<ServerInstance>> r) { return r ? "" : r.error().Text(); }

TEST(VlessEncryptionSettings, ClientAndServerTexts) {
  const Keys x = X25519Key();
  const Keys m = MlKemKey();
  // 33 bytes encode to 44 characters. That is too long to pass for a padding item, so the part is
  // taken as a key and refused for its decoded size.
  const std::string key33 = B64(Bytes(33, 1));
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Refusals come in two forms. A text with a wrong shape, mode, round-trip word or key size is
  // quoted back whole; one that splits properly but holds unusable values gets "failed to use
  // encryption: " in front of the inner error.
  const std::vector<Case> client = {
      {"mlkem768x25519plus.native.0rtt." + x.client, ""},
      {"mlkem768x25519plus.random.1rtt." + m.client + "." + x.client + ".100-35-35.75-0-111", ""},
      {"mlkem768x25519plus.xorpub.0rtt", "invaild vless encryption value: mlkem768x25519plus.xorpub.0rtt"},
      {"mlkem768x25519plus.other.0rtt." + x.client,
       "invaild vless encryption value: mlkem768x25519plus.other.0rtt." + x.client},
      {"mlkem768x25519plus.native.2rtt." + x.client,
       "invaild vless encryption value: mlkem768x25519plus.native.2rtt." + x.client},
      {"mlkem768x25519plus.native.0rtt." + key33,
       "invaild vless encryption value: mlkem768x25519plus.native.0rtt." + key33},
      {"mlkem768x25519plus.native.0rtt.100-35-35", "failed to use encryption: empty nfsPKeysBytes"},
      // 19 characters: a padding item, not a key.
      {"mlkem768x25519plus.native.0rtt." + x.client + ".abcdefghijklmnopqrs",
       "failed to use encryption: invalid padding lenth/gap parameter: abcdefghijklmnopqrs"},
      {"mlkem768x25519plus.native.0rtt." + x.client + ".99-35-35",
       "failed to use encryption: first padding length must not be smaller than 35"},
  };
  for (const Case& c : client) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(NewClient(c.text)), c.error);
  }
  // Switched off is not an error: the result is a success that holds a null pointer. A caller has
  // to test the result first and the pointer after it.
  for (const char* off : {"", "none"}) {
    auto none = NewClient(off);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    auto none_server = NewServer(off);
    ASSERT_TRUE(none_server);
    EXPECT_EQ(*none_server, nullptr);
  }

  // The lifetime may be one number or a range, with or without the "s". A client key fails as a
  // server key because its 1184 bytes are neither a 32-byte X25519 key nor a 64-byte seed.
  const std::vector<Case> server = {
      {"mlkem768x25519plus.native.600s." + x.server, ""},
      {"mlkem768x25519plus.native.600." + x.server, ""},
      {"mlkem768x25519plus.random.300-600s." + m.server + "." + x.server, ""},
      {"mlkem768x25519plus.native.0s." + m.server, ""},
      {"mlkem768x25519plus.native.x-600." + x.server,
       "invaild vless decryption value: mlkem768x25519plus.native.x-600." + x.server},
      {"mlkem768x25519plus.native.600s." + m.client,
       "invaild vless decryption value: mlkem768x25519plus.native.600s." + m.client},
      {"mlkem768x25519plus.native.70000s." + x.server, "failed to use decryption: ticket lifetime above 65535 seconds"},
      {"mlkem768x25519plus.native.600s", "invaild vless decryption value: mlkem768x25519plus.native.600s"},
  };
  for (const Case& c : server) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(NewServer(c.text)), c.error);
  }
}

TEST(VlessEncryptionSettings, RelaysLengthFollowsTheHopKeys) {
  const Keys x = X25519Key(), m = MlKemKey();
  struct Case {
    std::vector<std::string> keys;
    std::size_t length;
  };
  // Each hop counts its key material plus a 32-byte hash, and the last hop's hash is taken off
  // again: 64 - 32 = 32, 1120 - 32 = 1088, and 64 + 1120 - 32 = 1152.
  for (const Case& c : {Case{{x.client}, 32}, Case{{m.client}, 1088}, Case{{x.client, m.client}, 1152}}) {
    std::string text = "mlkem768x25519plus.native.0rtt";
    for (const auto& k : c.keys) text += "." + k;
    auto client = NewClient(text);
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_EQ((*client)->RelaysLength(), c.length);
  }
}

TEST(VlessEncryptionPadding, ItemsAndLimits) {
  struct Case {
    const char* text;
    std::string error;
  };
  // The smallest first length, 35, is an 18-byte sealed length plus one zero byte and its 16-byte
  // tag. The largest total, 65553, is 18 plus 65535, the most a two-byte length can tell. The
  // middle item is a gap and does not count, so 35 + 65518 just fits and 35 + 65519 is one too
  // many.
  const Case cases[] = {
      {"100-35-35", ""},
      {"99-35-35", "first padding length must not be smaller than 35"},
      {"100-34-50", "first padding length must not be smaller than 35"},
      {"100-35-35.75-0-111.100-65518-65518", ""},
      {"100-35-35.75-0-111.100-65519-65519", "total padding length must not be larger than 65553"},
      {"100-35", "invalid padding lenth/gap parameter: 100-35"},
      {"100--35-35", "invalid padding lenth/gap parameter: 100--35-35"},
      {"100-35-x", "strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<PaddingItem> lengths, gaps;
    Error e = ParsePadding(c.text, lengths, gaps);
    EXPECT_EQ(e ? e.Text() : "", c.error);
  }
  // Items alternate between length and gap, starting with a length, so three items give two
  // lengths and one gap. Equal bounds fix a value, as with 40 and 7; otherwise the upper bound is
  // excluded and 50-60 yields 50 to 59.
  std::vector<PaddingItem> lengths, gaps;
  ASSERT_FALSE(ParsePadding("100-40-40.100-7-7.100-50-60", lengths, gaps));
  ASSERT_EQ(lengths.size(), 2u);
  ASSERT_EQ(gaps.size(), 1u);
  const Padding p = CreatPadding(lengths, gaps);
  EXPECT_EQ(p.lengths[0], 40);
  EXPECT_GE(p.lengths[1], 50);
  EXPECT_LT(p.lengths[1], 60);
  EXPECT_EQ(p.total, p.lengths[0] + p.lengths[1]);
  EXPECT_EQ(p.gaps, std::vector<std::chrono::milliseconds>{7ms});
  // The defaults: 111 to 1110 bytes first, then maybe up to 3332 more.
  for (int i = 0; i < 50; ++i) {
    // Two empty lists select the defaults. The draws are random, hence the repetition and the
    // checks on ranges, not on values.
    const Padding d = CreatPadding({}, {});
    ASSERT_EQ(d.lengths.size(), 2u);
    EXPECT_GE(d.lengths[0], 111);
    EXPECT_LT(d.lengths[0], 1111);
    EXPECT_LT(d.lengths[1], 3333);
  }
  // Equal bounds return that value. Bounds in the wrong order are swapped, and the larger one
  // stays excluded, so (9, 3) yields 3 to 8.
  EXPECT_EQ(RandBetween(5, 5), 5);
  for (int i = 0; i < 100; ++i) {
    const auto v = RandBetween(9, 3);
    EXPECT_GE(v, 3);
    EXPECT_LE(v, 8);
  }
}

TEST(VlessEncryptionRecords, HeaderBounds) {
  struct Case {
    std::size_t length;
    bool valid;
  };
  // The length in a header includes the 16-byte tag, so 17 is the shortest record that carries
  // data. A length out of range is still returned next to the error, which is why it is compared
  // in all four cases.
  for (const Case& c : {Case{16, false}, Case{17, true}, Case{17000, true}, Case{17001, false}}) {
    std::uint8_t h[5];
    EncodeHeader(h, c.length);
    auto [length, err] = DecodeHeader(h);
    EXPECT_EQ(!err, c.valid) << c.length;
    EXPECT_EQ(length, c.length);
  }
  // The third byte is 1 where a record has 3. Unlike a length out of range, a wrong prefix gives
  // length 0, and the error lists the five bytes in decimal.
  const std::uint8_t bad[5] = {23, 3, 1, 0, 100};
  auto [length, err] = DecodeHeader(bad);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(err.Text(), "invalid header: [23 3 1 0 100]");
}

// A connection that keeps every byte written through it.
class Recording final : public net::PassThroughConn {
 public:
  using PassThroughConn::PassThroughConn;
  // The bytes are noted before they are passed on, so they are kept even if the write fails. The
  // inner block releases the lock first; it is not held while the write is pending.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    {
      std::lock_guard lk(mu);
      written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    }
    return PassThroughConn::Write(buf);
  }
  // Guards `written`, which RoundTrip copies under the same lock.
  std::mutex mu;
  std::string written;
};

// The records of a byte stream: header lengths in order.
std::vector<std::size_t> RecordLengths(const std::string& wire, std::size_t skip) {
  std::vector<std::size_t> out;
  for (std::size_t at = skip; at + 5 <= wire.size();) {
    // The length is big-endian in bytes 3 and 4 of the header: 32 and 16 give 32 * 256 + 16 =
    // 8208, which is 8192 bytes of data and a tag. The next header is then 5 + 8208 bytes further
    // on. Fewer than five bytes at the end are not counted as a record.
    const std::size_t n = std::size_t(std::uint8_t(wire[at + 3])) << 8 | std::uint8_t(wire[at + 4]);
    out.push_back(n);
    at += 5 + n;
  }
  return out;
}

// What a server saw of its connections.
struct ServerLog {
  std::mutex mu;
  std::vector<std::string> errors;  // one per connection; empty: handshake done
  // How many entries of `errors` Last() has already accounted for.
  std::size_t taken = 0;
  // The outcome of the next connection not asked about yet; a failing
  // handshake may end after its client has already seen the failure.
  std::string Last() {
    // Waits up to 200 times 10 ms, about two seconds, for the server's side to finish.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lk(mu);
        if (errors.size() > taken) {
          // Skips to the newest entry, so outcomes that piled up are not reported one by one. Ask
          // after each connection whose outcome matters: an entry left over would be returned at
          // once in place of the one still to come.
          taken = errors.size();
          return errors.back();
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    // Differs from the empty string, so a server that has reported nothing is not mistaken for a
    // finished handshake.
    return "(none)";
  }
};

// A loopback server running `server`'s handshake and echoing what comes.
std::unique_ptr<LoopServer> EchoServer(std::shared_ptr<ServerInstance> server, std::shared_ptr<ServerLog> log) {
  return std::make_unique<LoopServer>([server, log](net::NetConnPtr c) -> Task<void> {
    // Bounds the handshake and the echo loop, so a peer that falls silent cannot hold the test up
    // for good.
    c->SetDeadline(RuntimeNow() + 10s);
    auto conn = co_await server->Handshake(c);
    {
      // The outcome is logged before anything is echoed, so a client that has its echo finds the
      // entry already there. The block ends the lock before the next co_await.
      std::lock_guard lk(log->mu);
      log->errors.push_back(conn ? "" : conn.error().Text());
    }
    if (conn) {
      std::vector<std::byte> buf(30000);
      for (;;) {
        auto n = co_await (*conn)->Read(buf);
        if (!n || !co_await (*conn)->Write(std::span(buf).first(*n))) break;
      }
    } else {
      // Let the client read what was sent before the end: a close with
      // unread bytes would reset the connection.
      c->CloseWrite();
      // Drains up to 1 MiB, which ends earlier when the client closes or the deadline passes.
      co_await ReadN(*c, std::size_t(1) << 20);
    }
    c->Close();
  });
}

// A server instance behind an echo server on loopback, and a client of it.
struct Pairing {
  // A text that does not parse leaves `loop` null, and the parse error is not kept. Tests must
  // check ok() before port(), which dereferences it.
  Pairing(const std::string& server_text, const std::string& client_text) {
    auto s = NewServer(server_text);
    auto c = NewClient(client_text);
    if (!s || !c) return;
    server = *s;
    client = *c;
    loop = EchoServer(server, log);
  }
  bool ok() const { return loop != nullptr; }
  int port() const { return loop->port(); }
  std::shared_ptr<ServerInstance> server;
  std::shared_ptr<ClientInstance> client;
  std::shared_ptr<ServerLog> log = std::make_shared<ServerLog>();
  // Declared last and so destroyed first, while the instances and the log are still held.
  std::unique_ptr<LoopServer> loop;
};

struct Trip {
  std::string error;
  std::string echoed;
  std::string wire;  // what the client sent
};

// One connection of `client` through the echo server on `port`.
Trip RoundTrip(int port, std::shared_ptr<ClientInstance> client, std::string payload) {
  // The lambda captures nothing and takes its values as parameters: a coroutine copies its
  // parameters into its own frame, while captures stay behind in the closure object.
  return testing::RunTask([](int port, std::shared_ptr<ClientInstance> client, std::string payload) -> Task<Trip> {
    Trip t;
    auto raw = co_await DialLoopback(port);
    if (!raw) co_return Trip{raw.error().Text()};
    (*raw)->SetDeadline(RuntimeNow() + 10s);
    // The recorder sits below the encryption, so it sees the hello and the sealed records as they
    // go onto the wire, not the payload.
    auto recording = std::make_shared<Recording>(*raw);
    auto conn = co_await client->Handshake(recording);
    if (!conn) {
      (*raw)->Close();
      co_return Trip{conn.error().Text()};
    }
    if (auto w = co_await (*conn)->Write(vmess::testutil::Bytes(payload)); !w) {
      t.error = w.error().Text();
    } else {
      std::vector<std::byte> buf(payload.size());
      // Each read is limited to what is still missing, so the echo cannot grow past the payload,
      // however the server cuts its records.
      while (t.echoed.size() < payload.size()) {
        auto n = co_await (*conn)->Read(std::span(buf).first(payload.size() - t.echoed.size()));
        if (!n) {
          t.error = n.error().Text();
          break;
        }
        t.echoed.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    }
    (*raw)->Close();
    std::lock_guard lk(recording->mu);
    t.wire = recording->written;
    co_return t;
  }(port, std::move(client), std::move(payload)));
}

// Sends `bytes` on a new connection to `port`; the first byte that comes
// back, or nothing when the server ends the connection.
std::string SendRaw(int port, std::string bytes) {
  return testing::RunTask([](int port, std::string bytes) -> Task<std::string> {
    auto raw = co_await DialLoopback(port);
    if (!raw) co_return "dial: " + raw.error().Text();
    (*raw)->SetDeadline(RuntimeNow() + 5s);
    // The server may refuse and close at any point of this write, so its result is not looked at;
    // the answer is what counts.
    co_await net::WriteAll(**raw, vmess::testutil::Bytes(bytes));
    std::string back = co_await ReadN(**raw, 1);
    (*raw)->Close();
    co_return back;
  }(port, std::move(bytes)));
}

std::string Payload(std::size_t n) {
  std::string s(n, 0);
  // Multiples of 7 alone would repeat every 256 bytes. The second term shifts the pattern by one
  // every 251 bytes, so byte 8192 is 32 while byte 0 is 0, and swapped or repeated records show up
  // in the comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST(VlessEncryptionHandshake, FullAndResumedOverEveryModeAndHopKind) {
  const Keys x1 = X25519Key(), x2 = X25519Key(), m = MlKemKey();
  // One hop of each kind, then a chain in which each kind is followed by the other, so the masking
  // between hops is covered in both directions.
  const std::vector<std::vector<Keys>> hop_sets = {{x1}, {m}, {x1, m, x2}};
  const std::string payload = Payload(100'000);
  for (const char* mode : {"native", "xorpub", "random"}) {
    for (const auto& hops : hop_sets) {
      std::string server_text = std::string("mlkem768x25519plus.") + mode + ".600s";
      std::string client_text = std::string("mlkem768x25519plus.") + mode + ".0rtt";
      // Both texts must list the hops in the same order, as the server checks the hash in front of
      // each further hop against its own next key.
      for (const Keys& k : hops) {
        server_text += "." + k.server;
        client_text += "." + k.client;
      }
      SCOPED_TRACE(std::string(mode) + " with " + std::to_string(hops.size()) + " hops");
      Pairing s(server_text, client_text);
      ASSERT_TRUE(s.ok());
      // The Pairing is new, so its client holds no ticket yet and this handshake is a full one. It
      // leaves one ticket on each side for the next round trip.
      const Trip full = RoundTrip(s.port(), s.client, payload);
      EXPECT_EQ(full.error, "");
      EXPECT_TRUE(full.echoed == payload) << full.echoed.size() << " bytes came back";
      EXPECT_EQ(s.log->Last(), "");
      EXPECT_TRUE(s.client->HasTicket());
      EXPECT_EQ(s.server->LiveTickets(), 1u);

      const Trip resumed = RoundTrip(s.port(), s.client, payload);
      EXPECT_EQ(resumed.error, "");
      EXPECT_TRUE(resumed.echoed == payload);
      EXPECT_EQ(s.log->Last(), "");
      // No new session: the resumption took the stored one.
      EXPECT_EQ(s.server->LiveTickets(), 1u);
      // R, the hop section, the length block and the ticket, then records.
      const std::size_t hello = 16 + s.client->RelaysLength() + 18 + 32;
      // The hello is 98 bytes for one X25519 hop, 1154 for one ML-KEM hop and 1282 for the chain
      // of three. This check also keeps the substr below within the string.
      ASSERT_GT(resumed.wire.size(), hello + 5);
      const bool masked = std::string(mode) == "random";
      // The first record header is readable in native and xorpub mode and masked in random mode. A
      // masked header could match these three bytes by chance once in 16,777,216 runs.
      EXPECT_EQ(resumed.wire.substr(hello, 3) == "\x17\x03\x03", !masked);
    }
  }
}

TEST(VlessEncryptionHandshake, WritesAreCutIntoRecordsAndShortReadsKeepTheRest) {
  const Keys x = X25519Key();
  Pairing s("mlkem768x25519plus.native.600s." + x.server, "mlkem768x25519plus.native.0rtt." + x.client);
  ASSERT_TRUE(s.ok());
  // The record offsets below need a resumption. A full hello ends in padding of random length, so
  // the records after it would start at a place the test cannot work out.
  ASSERT_EQ(RoundTrip(s.port(), s.client, "x").error, "");  // stores a ticket
  const Trip t = RoundTrip(s.port(), s.client, Payload(20000));
  ASSERT_EQ(t.error, "");
  // The resumption hello goes out in front of the first of three records.
  const std::size_t hello = 16 + 32 + 18 + 32;
  // The hello is 98 bytes here. The 20000 bytes are cut at 8192, which leaves 20000 - 16384 = 3616
  // for the last record, and each record grows by its tag.
  EXPECT_EQ(RecordLengths(t.wire, hello), (std::vector<std::size_t>{8192 + 16, 8192 + 16, 3616 + 16}));

  // A 100-byte record read 10 bytes at a time.
  std::string pieces = testing::RunTask([](int port, std::shared_ptr<ClientInstance> client) -> Task<std::string> {
    auto raw = co_await DialLoopback(port);
    if (!raw) co_return "dial";
    (*raw)->SetDeadline(RuntimeNow() + 10s);
    auto conn = co_await client->Handshake(*raw);
    if (!conn) co_return conn.error().Text();
    const std::string payload = Payload(100);
    co_await (*conn)->Write(vmess::testutil::Bytes(payload));
    std::string got;
    std::vector<std::byte> buf(10);
    // Every read must fill the buffer. What an opened record holds beyond the 10 bytes has to be
    // kept for the next read, or the later rounds would wait or return other bytes.
    for (int i = 0; i < 10; ++i) {
      auto n = co_await (*conn)->Read(buf);
      if (!n || *n != 10) co_return "short read";
      got.append(reinterpret_cast<const char*>(buf.data()), 10);
    }
    (*raw)->Close();
    co_return got == payload ? "ok" : "different bytes";
  }(s.port(), s.client));
  EXPECT_EQ(pieces, "ok");
}

TEST(VlessEncryptionHandshake, OneRttClientsStoreNoTicketAndZeroSecondServersIssueNone) {
  const Keys x = X25519Key();
  struct Case {
    const char* client;
    const char* server;
    bool ticket;
  };
  // A ticket needs both sides. A 1rtt client stores none although the server issues one, and a
  // server with 0s sends a lifetime of zero. The range 300-600s draws 300 to 599 seconds, so that
  // ticket is kept.
  for (const Case& c : {Case{"1rtt", "600s", false}, Case{"0rtt", "0s", false}, Case{"0rtt", "300-600s", true}}) {
    SCOPED_TRACE(std::string(c.client) + " " + c.server);
    Pairing s(std::string("mlkem768x25519plus.native.") + c.server + "." + x.server,
              std::string("mlkem768x25519plus.native.") + c.client + "." + x.client);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(RoundTrip(s.port(), s.client, "abc").echoed, "abc");
    EXPECT_EQ(s.client->HasTicket(), c.ticket);
  }
}

TEST(VlessEncryptionHandshake, ZeroRttRefusedByAServerWithoutTickets) {
  const Keys x = X25519Key();
  // Both servers use the same private key. The ticket hello made after visiting the first
  // therefore opens on the second too, and gets as far as the check on the lifetime setting.
  auto issuing = NewServer("mlkem768x25519plus.native.600s." + x.server);
  auto refusing = NewServer("mlkem768x25519plus.native.0s." + x.server);
  auto client = NewClient("mlkem768x25519plus.native.0rtt." + x.client);
  ASSERT_TRUE(issuing && refusing && client);
  auto log = std::make_shared<ServerLog>();
  auto first = EchoServer(*issuing, log);
  ASSERT_EQ(RoundTrip(first->port(), *client, "abc").echoed, "abc");
  EXPECT_EQ(log->Last(), "");
  auto second = EchoServer(*refusing, log);
  // The client's error text is left open; the exact reason is checked in the server's log.
  EXPECT_NE(RoundTrip(second->port(), *client, "abc").error, "");
  EXPECT_EQ(log->Last(), "0-RTT is not allowed");
}

TEST(VlessEncryptionHandshake, ReplayedAndExpiredTicketsAreRefused) {
  const Keys x = X25519Key();
  Pairing s("mlkem768x25519plus.native.600s." + x.server, "mlkem768x25519plus.native.0rtt." + x.client);
  ASSERT_TRUE(s.ok());
  // The server's clock function reads this during handshakes while the test changes it, so it is
  // atomic and shared with the closure.
  auto server_time = std::make_shared<std::atomic<std::int64_t>>(0);  // seconds ahead of the real clock
  // Moves the server's clock alone. The client goes on treating its ticket as current and still
  // offers it, which the expiry step needs.
  s.server->now = [server_time] {
    return std::chrono::system_clock::now() + std::chrono::seconds(server_time->load());
  };
  ASSERT_EQ(RoundTrip(s.port(), s.client, "abc").echoed, "abc");
  EXPECT_EQ(s.log->Last(), "");
  const Trip resumed = RoundTrip(s.port(), s.client, "abc");
  ASSERT_EQ(resumed.echoed, "abc");
  EXPECT_EQ(s.log->Last(), "");

  // The same resumption hello again.
  const std::string replay = SendRaw(s.port(), resumed.wire);
  EXPECT_EQ(replay, "");
  // The repeated hello carries the same ephemeral key and so leads to the same hop key, which the
  // session has already noted. The server answers with nothing, not even noise.
  EXPECT_EQ(s.log->Last(), "replay detected");

  // Past the ticket's clean-up minute (its lifetime is at most 594 s) the
  // server has dropped it: the client meets noise, drops its ticket and
  // then makes a full handshake.
  *server_time = 600 + 180;
  // 780 seconds is 13 minutes. The ticket's clean-up minute is at most 10 + 2 minutes after the
  // one it was issued in, so it is due whatever second the test began at.
  const Trip expired = RoundTrip(s.port(), s.client, "abc");
  EXPECT_EQ(expired.error, "new handshake needed");
  EXPECT_EQ(s.log->Last(), "expired ticket");
  EXPECT_FALSE(s.client->HasTicket());
  EXPECT_EQ(s.server->LiveTickets(), 0u);
  EXPECT_EQ(RoundTrip(s.port(), s.client, "abc").echoed, "abc");
  EXPECT_EQ(s.server->LiveTickets(), 1u);
  EXPECT_TRUE(s.client->HasTicket());
}

TEST(VlessEncryptionHandshake, TicketStoreIsBounded) {
  const Keys x = X25519Key();
  auto server = NewServer("mlkem768x25519plus.native.600s." + x.server);
  ASSERT_TRUE(server);
  (*server)->max_tickets = 3;
  auto log = std::make_shared<ServerLog>();
  auto loop = EchoServer(*server, log);
  std::vector<std::shared_ptr<ClientInstance>> clients;
  // Each client is new and holds no ticket, so each makes a full handshake and adds a ticket of
  // its own. Reusing one client would resume and leave the store at a single entry.
  for (int i = 0; i < 5; ++i) {
    clients.push_back(*NewClient("mlkem768x25519plus.native.0rtt." + x.client));
    ASSERT_EQ(RoundTrip(loop->port(), clients.back(), "abc").echoed, "abc");
    EXPECT_EQ(log->Last(), "");
  }
  EXPECT_EQ((*server)->LiveTickets(), 3u);
  // The oldest tickets were pushed out; the newest still resume.
  EXPECT_EQ(RoundTrip(loop->port(), clients[0], "abc").error, "new handshake needed");
  // The refused resumption adds no ticket, so it does not push out the one that the last client
  // uses next.
  EXPECT_EQ(log->Last(), "expired ticket");
  EXPECT_EQ(RoundTrip(loop->port(), clients[4], "abc").echoed, "abc");
  EXPECT_EQ(log->Last(), "");
}

TEST(VlessEncryptionHandshake, ChaChaClientIsServedAfterTheServerTriedAes) {
  const Keys x = X25519Key();
  Pairing s("mlkem768x25519plus.random.600s." + x.server, "mlkem768x25519plus.random.0rtt." + x.client);
  ASSERT_TRUE(s.ok());
  // The client now seals with ChaCha20-Poly1305. The server's first try at the length block fails
  // and the second, with the other cipher, succeeds; the full and the resumed handshake both start
  // with that block.
  s.client->use_aes = false;
  const std::string payload = Payload(50'000);
  EXPECT_TRUE(RoundTrip(s.port(), s.client, payload).echoed == payload);
  EXPECT_EQ(s.log->Last(), "");
  EXPECT_TRUE(RoundTrip(s.port(), s.client, payload).echoed == payload);
  EXPECT_EQ(s.log->Last(), "");
}

TEST(VlessEncryptionHandshake, ServerRefusesMalformedHellos) {
  const Keys x = X25519Key(), other = X25519Key(), m = MlKemKey();
  struct Case {
    std::string server, client, error;
  };
  // The expected text is a prefix. The hash error goes on with bytes that differ in each run. With
  // different masking the server sees a scrambled key that fails either for its top bit or at the
  // first sealed block, so that prefix is empty. A wrong X25519 key still agrees on a secret, just
  // another one, and fails at the seal.
  const std::vector<Case> cases = {
      // The second hop's hash does not match the server's second key.
      {"mlkem768x25519plus.native.600s." + x.server + "." + m.server,
       "mlkem768x25519plus.native.0rtt." + x.client + "." + MlKemKey().client, "unexpected hash32: ["},
      // The client's masking differs: the key material does not unmask.
      {"mlkem768x25519plus.native.600s." + x.server, "mlkem768x25519plus.xorpub.0rtt." + x.client, ""},
      {"mlkem768x25519plus.native.600s." + x.server, "mlkem768x25519plus.native.0rtt." + other.client,
       "cipher: message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    Pairing s(c.server, c.client);
    ASSERT_TRUE(s.ok());
    EXPECT_NE(RoundTrip(s.port(), s.client, "abc").echoed, "abc");
    const std::string error = s.log->Last();
    // An empty prefix matches any text, so the presence of an error is checked separately.
    EXPECT_NE(error, "");
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
  }

  // Hand-made hellos for one X25519 hop: a public key with its top bit set,
  // and a length block of 100.
  auto server = NewServer("mlkem768x25519plus.native.600s." + x.server);
  ASSERT_TRUE(server);
  auto log = std::make_shared<ServerLog>();
  auto loop = EchoServer(*server, log);
  // The client's text is the server's public key, from which the hand-made hello derives the
  // secret that the server will reach.
  const auto server_public = vmess::DecodeBase64RawURL(x.client);
  for (bool top_bit : {true, false}) {
    auto eph = component::tls::KeyShare::Generate(component::tls::kX25519);
    Bytes pub = (*eph)->Public();
    const Bytes r = component::tls::RandomBytes(16);
    Bytes hello = r;
    // X25519 ignores this bit when it computes, so the secret agreed below would be unchanged. The
    // refusal comes from the server's explicit check and not from a failed seal.
    if (top_bit) pub[31] |= 0x80;
    hello.insert(hello.end(), pub.begin(), pub.end());
    const auto* sp = reinterpret_cast<const std::uint8_t*>(server_public->data());
    auto secret = (*eph)->Agree(ByteView(sp, 32));
    // Takes the same inputs as the server's handshake Aead, so the length block opens there and
    // its value is what gets judged.
    Aead handshake(r, *secret, true);
    const std::uint8_t length[2] = {0, 100};
    // Two bytes of length and a 16-byte tag. The buffer grows first because Seal writes through a
    // pointer into it, which a later resize could invalidate.
    hello.resize(hello.size() + 18);
    handshake.Seal(ByteView(length, 2), {}, hello.data() + hello.size() - 18);
    SendRaw(loop->port(), std::string(hello.begin(), hello.end()));
    // A length of 100 is neither 32, which announces a ticket, nor at least 1232, the size of a
    // sealed key block, so the server stops there.
    EXPECT_EQ(log->Last(), top_bit ? "the highest bit of the last byte of the peer-sent X25519 public key is not 0"
                                   : "too short length");
  }
}

TEST(VlessEncryptionRecords, RandomModeMasksOnlyHeadersWhateverTheWriteSizes) {
  // Two header-masking connections over one recorded stream: one written
  // whole, one a byte at a time from inside its first header.
  const Bytes key = component::tls::RandomBytes(96), iv = component::tls::RandomBytes(16);
  Bytes stream;
  // With their five-byte headers the records take 25, 22 and 305 bytes, so the headers start at 0,
  // 25 and 47.
  for (std::size_t body : {20, 17, 300}) {
    std::uint8_t h[5];
    EncodeHeader(h, body);
    stream.insert(stream.end(), h, h + 5);
    for (std::size_t i = 0; i < body; ++i) stream.push_back(static_cast<std::uint8_t>(i));
  }
  // Each cut is the stream offset where one write ends, in rising order; the end of the stream is
  // added as the last one.
  auto wire_of = [&](std::vector<std::size_t> cuts) {
    auto sink = std::make_shared<shadowsocks::testing::RecordConn>();
    // The first cipher masks what is written. Nothing is read here, so the one for the other
    // direction is null.
    XorConn x(sink, std::make_unique<Ctr>(key, iv), nullptr, 0, 0);
    std::size_t at = 0;
    cuts.push_back(stream.size());
    for (std::size_t cut : cuts) {
      testing::RunTask(x.Write(std::as_bytes(std::span(stream)).subspan(at, cut - at)));
      at = cut;
    }
    return sink->Written();
  };
  const std::string whole = wire_of({});
  ASSERT_EQ(whole.size(), stream.size());
  // The cuts fall after each of the first four bytes of the first header, one and two bytes into
  // the second and three bytes into the third. The masking must remember its place in a header
  // across writes.
  EXPECT_EQ(wire_of({1, 2, 3, 4, 26, 27, 50}), whole);
  // Bodies unchanged, headers changed.
  EXPECT_EQ(whole.substr(5, 20), std::string(stream.begin() + 5, stream.begin() + 25));
  EXPECT_NE(whole.substr(0, 5), std::string(stream.begin(), stream.begin() + 5));
  // The headers are the plain ones XORed with the key stream.
  Bytes ks(15, 0);
  // XOR over zeros leaves the key stream itself. Fifteen bytes cover three headers, as the bodies
  // use up none of it.
  Ctr(key, iv).Xor(ks.data(), ks.size());
  const std::size_t at[3] = {0, 25, 47};
  for (int h = 0; h < 3; ++h) {
    for (int i = 0; i < 5; ++i) {
      // For the second header's third byte, wire byte 27 is stream byte 27 XOR key stream byte 7.
      EXPECT_EQ(std::uint8_t(whole[at[h] + i]), stream[at[h] + i] ^ ks[h * 5 + i]);
    }
  }
}

}  // namespace
}  // namespace harlix::transport::vless::encryption
