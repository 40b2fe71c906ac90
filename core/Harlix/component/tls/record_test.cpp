#include "Harlix/component/tls/record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/vmess/loop_server_test_util.h"

namespace harlix::component::tls::wire {
namespace {

using namespace std::chrono_literals;
using transport::vmess::testutil::DialLoopback;
using transport::vmess::testutil::LoopServer;

constexpr std::uint8_t kHandshake = 22, kApplicationData = 23;

std::unique_ptr<RecordCipher> Cipher() {
  const Bytes key(16, 7), iv(12, 9);
  return std::move(*RecordCipher::New(kAes128GcmSha256, key, iv, false));
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A TLS 1.3 record of `type` carrying `content`, sealed with `zeros` bytes
// of padding after the type.
Bytes Sealed(RecordCipher& cipher, std::uint8_t type, ByteView content, std::size_t zeros = 0) {
  Bytes trailer(1 + zeros, 0);
  trailer[0] = type;
  const std::size_t len = content.size() + trailer.size() + cipher.Overhead();
  Bytes rec = {kApplicationData, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  rec.resize(5 + len);
  EXPECT_FALSE(cipher.Seal(ByteView(rec).first(5), content, trailer, rec.data() + 5));
  return rec;
}

// A loopback server that sends `bytes` in writes of `chunk` bytes (all at
// once for 0) and keeps the connection open until the client is done with
// it (10 s at most).
std::unique_ptr<LoopServer> Sender(Bytes bytes, std::size_t chunk) {
  return std::make_unique<LoopServer>([bytes, chunk](net::NetConnPtr c) -> Task<void> {
    const std::size_t step = chunk == 0 ? bytes.size() : chunk;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      const auto part = std::as_bytes(std::span(bytes).subspan(at, std::min(step, bytes.size() - at)));
      if (co_await net::WriteAll(*c, part)) break;
    }
    (void)c->SetReadDeadline(RuntimeNow() + 10s);
    std::byte any[64];
    while ((co_await c->Read(any)).has_value()) {
    }
    c->Close();
  });
}

struct Received {
  std::string data;
  std::vector<Bytes> others;  // records of other types, in order
  Error end;                  // how the reading ended
  Error again;                // what a read after that end answered
  bool forged = false;        // the reader saw a record fail its check
};

// Reads application data in reads of `size` bytes, opened with a cipher
// `make` returns (TLS 1.3 records unless `tls13` is false), until reading
// fails.
Received ReadAll(int port, std::size_t size, std::unique_ptr<RecordCipher> (*make)() = Cipher, bool tls13 = true) {
  return testing::RunTask([](int port, std::size_t size, auto make, bool tls13) -> Task<Received> {
    Received out;
    auto conn = co_await DialLoopback(port);
    if (!conn) co_return Received{{}, {}, conn.error()};
    (*conn)->SetDeadline(Clock::now() + 10s);
    RecordReader reader;
    auto cipher = make();
    const RecordReader::OtherRecord other = [&out](std::uint8_t type, ByteView body) -> Task<Error> {
      out.others.emplace_back(body.begin(), body.end());
      out.others.back().insert(out.others.back().begin(), type);
      co_return Error{};
    };
    std::vector<std::byte> buf(size);
    for (;;) {
      auto n = co_await reader.Read(**conn, cipher, tls13, buf, other);
      if (!n) {
        out.end = n.error();
        break;
      }
      out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    auto n = co_await reader.Read(**conn, cipher, tls13, buf, other);
    out.again = n ? Error::New("data after the end") : n.error();
    out.forged = reader.Forged();
    (*conn)->Close();
    co_return out;
  }(port, size, make, tls13));
}

// Every byte of every record comes out once and in order, whatever the
// caller asks for at a time and however the records arrive: whole records,
// padded ones, empty ones, a record of another type among them and the
// peer's close_notify at the end.
TEST(RecordReader, DeliversEveryRecordWhateverTheReadsAndArrivals) {
  auto cipher = Cipher();
  std::string want;
  Bytes stream;
  const auto add = [&](std::uint8_t type, const std::string& content, std::size_t zeros) {
    const Bytes rec = Sealed(*cipher, type, Text(content), zeros);
    stream.insert(stream.end(), rec.begin(), rec.end());
    if (type == kApplicationData) want += content;
  };
  std::string full(16384, 0);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>('a' + i % 23);
  add(kApplicationData, full, 0);
  add(kApplicationData, "b", 0);
  add(kApplicationData, "", 0);
  add(kHandshake, "ticket", 0);
  add(kApplicationData, std::string(1000, 'p'), 500);
  add(kApplicationData, full.substr(0, 15000), 1000);
  add(kApplicationData, full, 0);
  add(kApplicationData, "tail", 300);
  const Bytes close_notify = Sealed(*cipher, 21, Bytes{1, 0});
  stream.insert(stream.end(), close_notify.begin(), close_notify.end());

  for (std::size_t chunk : {std::size_t{0}, std::size_t{333}}) {
    auto server = Sender(stream, chunk);
    for (std::size_t size : {1, 7, 1000, 16384, 16385, 65536}) {
      SCOPED_TRACE("writes of " + std::to_string(chunk) + ", reads of " + std::to_string(size));
      const Received got = ReadAll(server->port(), size);
      EXPECT_EQ(got.data.size(), want.size());
      EXPECT_TRUE(got.data == want);
      ASSERT_EQ(got.others.size(), 1u);
      EXPECT_EQ(got.others[0], (Bytes{kHandshake, 't', 'i', 'c', 'k', 'e', 't'}));
      EXPECT_TRUE(got.end.Is(errors::EndOfStream())) << got.end.Text();
      EXPECT_TRUE(got.again.Is(errors::EndOfStream())) << got.again.Text();
    }
  }
}

// A record that does not open, behind one that did: the data before it is
// delivered first and the fault comes with the next read; handed over
// instead, the record and what follows it come back exactly as received,
// though its plaintext would not have fitted the caller's buffer.
TEST(RecordReader, RecordThatDoesNotOpenStaysAsReceived) {
  auto cipher = Cipher();
  Bytes stream = Sealed(*cipher, kApplicationData, Text("first"));
  Bytes bad = Sealed(*cipher, kApplicationData, Text(std::string(100, 's')));
  bad[8] ^= 1;
  const Bytes raw = Text("raw bytes of the peer");
  Bytes rest = bad;
  rest.insert(rest.end(), raw.begin(), raw.end());
  stream.insert(stream.end(), rest.begin(), rest.end());
  auto server = Sender(stream, 0);

  const Received got = ReadAll(server->port(), 65536);
  EXPECT_EQ(got.data, "first");
  EXPECT_EQ(got.end.Text(), "tls: bad record MAC");
  EXPECT_EQ(got.again.Text(), "tls: bad record MAC");
  EXPECT_TRUE(got.forged);

  const auto handed = testing::RunTask([](int port) -> Task<std::pair<std::string, Bytes>> {
    auto conn = co_await DialLoopback(port);
    if (!conn) co_return std::pair<std::string, Bytes>{};
    // Fixed wait: all of it is in by now; how much is on its way is the reader's to find out.
    co_await Sleep(200ms);
    RecordReader reader;
    auto cipher = Cipher();
    const RecordReader::OtherRecord other = [](std::uint8_t, ByteView) -> Task<Error> { co_return Error{}; };
    std::vector<std::byte> buf(64);
    auto n = co_await reader.Read(**conn, cipher, true, buf, other);
    std::string data = n ? std::string(reinterpret_cast<const char*>(buf.data()), *n) : n.error().Text();
    const auto undecrypted = reader.TakeUndecrypted();
    (*conn)->Close();
    const auto* p = reinterpret_cast<const std::uint8_t*>(undecrypted.data());
    co_return std::pair{data, Bytes(p, p + undecrypted.size())};
  }(server->port()));
  EXPECT_EQ(handed.first, "first");
  EXPECT_EQ(handed.second, rest);
}

std::unique_ptr<RecordCipher> Gcm12() {
  const Bytes key(16, 7), salt(4, 9);
  return std::move(*RecordCipher::New(kEcdheRsaAes128Gcm, key, salt, true));
}
std::unique_ptr<RecordCipher> Cbc() {
  const Bytes key(16, 7), mac_key(20, 5);
  return std::move(*RecordCipher::NewCbc(kEcdheRsaAes128CbcSha, key, mac_key));
}

// TLS 1.2 records, AEAD and CBC (a CBC record is opened where it lies, its
// length known only then): every byte comes out once and in order whatever
// the reads; a record that fails its check ends the reading, and every
// later read fails alike though a good record follows it.
TEST(RecordReader, Tls12RecordsAndARecordThatFailsItsCheck) {
  for (auto make : {Gcm12, Cbc}) {
    auto cipher = make();
    SCOPED_TRACE(cipher->Cbc() ? "CBC" : "GCM");
    std::string full(16384, 0);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>('a' + i % 23);
    const std::vector<std::string> contents = {full, "b", "", std::string(1000, 'p'), full.substr(0, 15001), "tail"};
    Bytes stream;
    std::string want;
    for (const auto& c : contents) {
      ASSERT_FALSE(AppendRecord(stream, cipher.get(), false, kApplicationData, Text(c)));
      want += c;
    }
    const std::size_t bad_at = stream.size();
    ASSERT_FALSE(AppendRecord(stream, cipher.get(), false, kApplicationData, Text("forged")));
    stream[stream.size() - 3] ^= 1;
    ASSERT_FALSE(AppendRecord(stream, cipher.get(), false, kApplicationData, Text("after")));
    ASSERT_GT(stream.size(), bad_at);
    auto server = Sender(stream, 0);
    for (std::size_t size : {1, 7, 16385, 65536}) {
      SCOPED_TRACE("reads of " + std::to_string(size));
      const Received got = ReadAll(server->port(), size, make, false);
      EXPECT_EQ(got.data.size(), want.size());
      EXPECT_TRUE(got.data == want);
      EXPECT_EQ(got.end.Text(), "tls: bad record MAC");
      EXPECT_EQ(got.again.Text(), "tls: bad record MAC");
      EXPECT_TRUE(got.forged);
    }
  }
}

}  // namespace
}  // namespace harlix::component::tls::wire
