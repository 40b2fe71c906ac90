// The session on the wire: how the client's first packets are cut and
// padded, what a server answers to settings, heart requests, unknown and
// stray frames, SYNACK reports, and a stream's data both ways.
#include "Harlix/transport/anytls/session.h"

#include <gtest/gtest.h>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/testing/testing.h"

namespace harlix::transport::anytls {
namespace {

using harlix::testing::RunTask;
using harlix::testing::Start;
using namespace std::chrono_literals;

std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string S(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Keeps every write as one record; reads wait until it is closed.
class RecordConn final : public net::NetConn {
 public:
  Task<Result<size_t>> Read(std::span<std::byte>) override {
    co_await closed_.Wait();
    co_return Fail(errors::Closed());
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    std::lock_guard lk(mu_);
    records_.push_back(S(buf));
    co_return buf.size();
  }
  Error Close() override {
    closed_.Set();
    return Error();
  }
  net::SocketAddr LocalAddr() const override { return {}; }
  net::SocketAddr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  std::vector<std::string> Records() {
    std::lock_guard lk(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
  Event closed_;
};

struct Frame {
  std::uint8_t cmd;
  std::uint32_t sid;
  std::string payload;
};

// Splits bytes into frames (every command's payload taken by its length).
std::vector<Frame> ParseFrames(std::string_view s) {
  std::vector<Frame> out;
  while (s.size() >= kHeaderSize) {
    Frame f{static_cast<std::uint8_t>(s[0]), 0, ""};
    for (int i = 1; i <= 4; ++i) f.sid = (f.sid << 8) | static_cast<std::uint8_t>(s[i]);
    size_t len = (static_cast<std::uint8_t>(s[5]) << 8) | static_cast<std::uint8_t>(s[6]);
    if (!CarriesPayload(f.cmd)) len = 0;
    f.payload = std::string(s.substr(kHeaderSize, len));
    s.remove_prefix(kHeaderSize + len);
    out.push_back(f);
  }
  EXPECT_TRUE(s.empty());
  return out;
}

std::vector<size_t> Sizes(const std::vector<std::string>& records) {
  std::vector<size_t> out;
  for (const auto& r : records) out.push_back(r.size());
  return out;
}

PaddingSlotPtr Slot(std::string_view scheme) {
  auto slot = std::make_shared<PaddingSlot>();
  EXPECT_TRUE(UpdatePaddingScheme(scheme, *slot));
  return slot;
}

Task<Result<StreamPtr>> OpenAfterRun(SessionPtr s) {
  co_await s->Run();
  co_return co_await s->OpenStream();
}

TEST(AnyTLSSession, FirstDataGoesOutWithSettingsAndSynAsPacketOne) {
  for (int round = 0; round < 20; ++round) {
    auto conn = std::make_shared<RecordConn>();
    auto sess = Session::NewClient(conn, NewDefaultPaddingSlot());
    auto stream = RunTask(OpenAfterRun(sess));
    ASSERT_TRUE(stream);
    EXPECT_TRUE(conn->Records().empty()) << "settings or SYN left before the first data";
    ASSERT_TRUE(RunTask((*stream)->Write(B("hello"))));
    auto records = conn->Records();
    ASSERT_EQ(records.size(), 1u);
    // settings + SYN + PSH are 95 bytes; the drawn size is 100 to 399, and a
    // gap under a frame header (drawn 100 or 101) gets no filler.
    EXPECT_GE(records[0].size(), 95u);
    EXPECT_LT(records[0].size(), 400u);
    auto frames = ParseFrames(records[0]);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].cmd, kCmdSettings);
    EXPECT_EQ(StringMapFromBytes(frames[0].payload),
              (StringMap{{"v", "2"}, {"client", "Harlix/1.10.0"}, {"padding-md5", Md5Hex(kDefaultPaddingScheme)}}));
    EXPECT_EQ(frames[1].cmd, kCmdSYN);
    EXPECT_EQ(frames[1].sid, 1u);
    EXPECT_EQ(frames[2].cmd, kCmdPSH);
    EXPECT_EQ(frames[2].payload, "hello");
    if (frames.size() == 4) {
      EXPECT_EQ(frames[3].cmd, kCmdWaste);
      EXPECT_EQ(frames[3].payload, std::string(frames[3].payload.size(), '\0'));
    } else {
      EXPECT_LE(records[0].size(), 107u) << "room for filler was left unused";
    }
    sess->Close();
  }
}

TEST(AnyTLSSession, PacketsAreCutAndPaddedByTheScheme) {
  auto conn = std::make_shared<RecordConn>();
  auto sess = Session::NewClient(conn, Slot("stop=5\n1=4000-4000\n2=9-9,500-500\n3=c,300-300\n4=50-50,c,60-60"));
  auto stream = RunTask(OpenAfterRun(sess));
  ASSERT_TRUE(stream);
  struct Case {
    size_t write;
    std::vector<size_t> records;
  };
  for (const auto& c : std::vector<Case>{
           {10, {4000}},        // packet 1: everything, padded up to the size
           {1, {8, 507}},       // packet 2: no room for filler, then a waste frame of 500
           {1000, {300, 707}},  // packet 3: the check mark goes on while bytes remain
           {43, {50}},          // packet 4: nothing left at the check mark
           {1, {8}},            // packet 5: at the stop, no more shaping
           {1, {8}},
       }) {
    const size_t before = conn->Records().size();
    std::string data(c.write, 'x');
    ASSERT_TRUE(RunTask((*stream)->Write(B(data))));
    auto records = conn->Records();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(Sizes(records), c.records) << "write of " << c.write;
  }
  // The bytes still read as whole frames: the data is all there.
  std::string all;
  for (const auto& r : conn->Records()) all += r;
  size_t data = 0;
  for (const auto& f : ParseFrames(all)) {
    if (f.cmd == kCmdPSH) data += f.payload.size();
  }
  EXPECT_EQ(data, 10u + 1 + 1000 + 43 + 1 + 1);
  sess->Close();
}

TEST(AnyTLSSession, WriteAfterItsDeadlineSendsNothing) {
  auto conn = std::make_shared<RecordConn>();
  auto sess = Session::NewClient(conn, Slot("stop=0"));
  auto stream = RunTask(OpenAfterRun(sess));
  ASSERT_TRUE(stream);
  (*stream)->SetWriteDeadline(RuntimeNow() - 1ms);
  auto r = RunTask((*stream)->Write(B("late")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_TRUE(conn->Records().empty());
  EXPECT_FALSE(sess->Close());
  EXPECT_EQ(sess->Close(), errors::ClosedPipe());
}

// A server session on one end of a pipe; the test speaks raw frames on the other.
struct RawPeer {
  net::NetConnPtr raw;
  SessionPtr server;
  PaddingSlotPtr slot = NewDefaultPaddingSlot();
  std::shared_ptr<Chan<StreamPtr>> accepted = std::make_shared<Chan<StreamPtr>>(8);
  std::shared_ptr<Chan<Frame>> frames = std::make_shared<Chan<Frame>>(4096);

  RawPeer() {
    auto [a, b] = net::deadline::Pipe();
    raw = a;
    auto ch = accepted;
    server = Session::NewServer(
        b, [ch](StreamPtr s) -> Task<void> { co_await ch->Send(s); }, slot);
    harlix::testing::Spawn([](SessionPtr s) -> Task<void> { co_await s->Run(); }(server));
    // Frames are read as they come, so the server never waits on the test.
    harlix::testing::Spawn([](net::NetConnPtr c, std::shared_ptr<Chan<Frame>> out) -> Task<void> {
      for (;;) {
        std::byte hdr[kHeaderSize];
        Error e = co_await net::ReadFull(*c, hdr);
        if (e) break;
        Frame f{static_cast<std::uint8_t>(hdr[0]), 0, ""};
        for (int i = 1; i <= 4; ++i) f.sid = (f.sid << 8) | static_cast<std::uint8_t>(hdr[i]);
        size_t len = (static_cast<size_t>(hdr[5]) << 8) | static_cast<size_t>(hdr[6]);
        f.payload.resize(len);
        if (len) {
          e = co_await net::ReadFull(*c, std::as_writable_bytes(std::span(f.payload.data(), len)));
          if (e) break;
        }
        co_await out->Send(std::move(f));
      }
      out->Close();
    }(raw, frames));
  }
  ~RawPeer() {
    server->Close();
    raw->Close();
  }
  void Send(std::uint8_t cmd, std::uint32_t sid, std::string_view payload = {}, int length = -1) {
    auto f = EncodeFrame(cmd, sid, B(payload));
    if (length >= 0) {
      f[5] = std::byte(length >> 8);
      f[6] = std::byte(length);
    }
    ASSERT_FALSE(RunTask(net::WriteAll(*raw, f)));
  }
  void SendBytes(std::string_view bytes) { ASSERT_FALSE(RunTask(net::WriteAll(*raw, B(bytes)))); }
  // The next frame from the server, within a second.
  std::optional<Frame> Next() { return RunTask(frames->Recv(RuntimeNow() + 1s)); }
  std::string Settings(std::string_view v, std::string_view md5) {
    return StringMapToBytes({{"v", std::string(v)}, {"padding-md5", std::string(md5)}});
  }
};

TEST(AnyTLSServerSession, SynBeforeSettingsIsRefusedWithAnAlert) {
  RawPeer p;
  p.Send(kCmdSYN, 1);
  auto f = p.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, kCmdAlert);
  EXPECT_EQ(f->payload, "client did not send its settings");
  EXPECT_FALSE(p.Next()) << "the session went on after the alert";
  EXPECT_TRUE(p.server->IsClosed());
}

TEST(AnyTLSServerSession, SettingsAnswers) {
  struct Case {
    std::string v, md5;
    bool expect_scheme, expect_version;
  };
  for (const auto& c : std::vector<Case>{
           {"2", Md5Hex(kDefaultPaddingScheme), false, true},
           {"2", "0123", true, true},
           {"1", Md5Hex(kDefaultPaddingScheme), false, false},
           {"x", "", true, false},
       }) {
    RawPeer p;
    p.Send(kCmdSettings, 0, p.Settings(c.v, c.md5));
    p.Send(kCmdHeartRequest, 7);  // a marker that every answer came before
    std::vector<Frame> got;
    for (;;) {
      auto f = p.Next();
      ASSERT_TRUE(f);
      if (f->cmd == kCmdHeartResponse) break;
      got.push_back(*f);
    }
    size_t i = 0;
    if (c.expect_scheme) {
      ASSERT_GT(got.size(), i);
      EXPECT_EQ(got[i].cmd, kCmdUpdatePaddingScheme);
      EXPECT_EQ(got[i++].payload, kDefaultPaddingScheme);
    }
    if (c.expect_version) {
      ASSERT_GT(got.size(), i);
      EXPECT_EQ(got[i].cmd, kCmdServerSettings);
      EXPECT_EQ(got[i++].payload, "v=2");
    }
    EXPECT_EQ(got.size(), i) << "v=" << c.v;
    // A version-2 peer gets SYNACK reports, a version-1 peer none.
    p.Send(kCmdSYN, 3);
    auto s = RunTask(p.accepted->Recv(RuntimeNow() + 1s));
    ASSERT_TRUE(s);
    EXPECT_FALSE(RunTask((*s)->HandshakeSuccess()));
    EXPECT_FALSE(RunTask((*s)->HandshakeSuccess()));
    p.Send(kCmdHeartRequest, 8);
    auto f = p.Next();
    ASSERT_TRUE(f);
    if (c.expect_version) {
      EXPECT_EQ(f->cmd, kCmdSYNACK);
      EXPECT_EQ(f->sid, 3u);
      EXPECT_EQ(f->payload, "");
      f = p.Next();
      ASSERT_TRUE(f);
    }
    EXPECT_EQ(f->cmd, kCmdHeartResponse) << "a second report was sent";
  }
}

// Openings beyond the streams a server session may hold are ended with FIN
// at once and take no stream; the streams within stay open.
TEST(AnyTLSServerSession, SynsBeyondTheBoundAreEndedAtOnce) {
  RawPeer p;
  p.Send(kCmdSettings, 0, p.Settings("2", Md5Hex(kDefaultPaddingScheme)));
  ASSERT_EQ(p.Next()->cmd, kCmdServerSettings);
  const std::uint32_t beyond = 20;
  for (std::uint32_t sid = 1; sid <= kMaxServerStreams + beyond; ++sid) p.Send(kCmdSYN, sid);
  p.Send(kCmdHeartRequest, 7);  // a marker that every answer came before
  std::vector<std::uint32_t> ended;
  for (;;) {
    auto f = p.Next();
    ASSERT_TRUE(f);
    if (f->cmd == kCmdHeartResponse) break;
    if (f->cmd == kCmdFIN) ended.push_back(f->sid);
  }
  ASSERT_EQ(ended.size(), beyond);
  EXPECT_EQ(ended.front(), kMaxServerStreams + 1);
  EXPECT_EQ(ended.back(), kMaxServerStreams + beyond);
  EXPECT_FALSE(p.server->IsClosed());
}

TEST(AnyTLSServerSession, StrayAndUnknownFramesAreSkipped) {
  RawPeer p;
  p.Send(kCmdSettings, 0, p.Settings("2", Md5Hex(kDefaultPaddingScheme)));
  ASSERT_EQ(p.Next()->cmd, kCmdServerSettings);
  // A PSH for no stream is read whole and dropped.
  p.Send(kCmdPSH, 99, std::string(300, 'z'));
  // Command 200 with a length of 5: its "payload" is the start of the next header.
  p.Send(200, 0, "", 5);
  p.SendBytes(std::string_view("\x08\x00\x00\x00\x2a\x00\x00", 7));
  auto f = p.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, kCmdHeartResponse);
  EXPECT_EQ(f->sid, 42u);
  // A SYN for an open id opens nothing new.
  p.Send(kCmdSYN, 5);
  p.Send(kCmdSYN, 5);
  ASSERT_TRUE(RunTask(p.accepted->Recv(RuntimeNow() + 1s)));
  EXPECT_FALSE(RunTask(p.accepted->Recv(RuntimeNow() + 200ms)));
}

TEST(AnyTLSServerSession, APayloadOnACommandThatCarriesNoneEndsTheSession) {
  for (std::uint8_t cmd : {kCmdSYN, kCmdFIN, kCmdHeartRequest, kCmdHeartResponse}) {
    SCOPED_TRACE(int(cmd));
    RawPeer p;
    p.Send(kCmdSettings, 0, p.Settings("2", Md5Hex(kDefaultPaddingScheme)));
    ASSERT_EQ(p.Next()->cmd, kCmdServerSettings);
    // The announced "payload" would read as a heart request if taken for a
    // header; the session may be gone before it is written.
    p.Send(cmd, 1, "", 7);
    (void)RunTask(net::WriteAll(*p.raw, B(std::string_view("\x08\x00\x00\x00\x2a\x00\x00", 7))));
    EXPECT_FALSE(p.Next()) << "the session went on";
    EXPECT_TRUE(p.server->IsClosed());
  }
}

TEST(AnyTLSServerSession, StreamDataBothWaysAndFailureReport) {
  RawPeer p;
  p.Send(kCmdSettings, 0, p.Settings("2", Md5Hex(kDefaultPaddingScheme)));
  ASSERT_EQ(p.Next()->cmd, kCmdServerSettings);
  p.Send(kCmdSYN, 1);
  p.Send(kCmdPSH, 1, "ping");
  auto s = RunTask(p.accepted->Recv(RuntimeNow() + 1s));
  ASSERT_TRUE(s);
  std::string buf(16, '\0');
  auto n = RunTask((*s)->Read(std::as_writable_bytes(std::span(buf.data(), buf.size()))));
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), "ping");
  // A reply over 64 KiB leaves as several frames, each length matching its payload.
  std::string big(100000, 'b');
  ASSERT_TRUE(RunTask((*s)->Write(B(big))));
  std::string got;
  while (got.size() < big.size()) {
    auto f = p.Next();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->cmd, kCmdPSH);
    got += f->payload;
  }
  EXPECT_EQ(got, big);
  EXPECT_FALSE(RunTask((*s)->HandshakeFailure(Error::New("connection refused"))));
  auto f = p.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, kCmdSYNACK);
  EXPECT_EQ(f->payload, "connection refused");
  // A FIN from the peer ends the stream's reads.
  p.Send(kCmdFIN, 1);
  auto r = RunTask((*s)->Read(std::as_writable_bytes(std::span(buf.data(), buf.size()))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errors::Closed());
}

// Client sessions against a raw server.
TEST(AnyTLSClientSession, ServerPushesSchemeAndSynAckErrorEndsTheStream) {
  auto [a, b] = net::deadline::Pipe();
  auto slot = NewDefaultPaddingSlot();
  auto sess = Session::NewClient(a, slot);
  harlix::testing::Spawn([](net::NetConnPtr c) -> Task<void> {  // what the client sends is not looked at here
    std::byte sink[4096];
    for (;;) {
      auto r = co_await c->Read(sink);
      if (!r) break;
    }
  }(b));
  auto stream = RunTask(OpenAfterRun(sess));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(RunTask((*stream)->Write(B("x"))));
  const std::string next = "stop=2\n0=1-1";
  auto push = EncodeFrame(kCmdUpdatePaddingScheme, 0, B(next));
  auto synack = EncodeFrame(kCmdSYNACK, 1, B("dial failed"));
  ASSERT_FALSE(RunTask(net::WriteAll(*b, push)));
  ASSERT_FALSE(RunTask(net::WriteAll(*b, synack)));
  std::string buf(8, '\0');
  auto r = RunTask((*stream)->Read(std::as_writable_bytes(std::span(buf.data(), buf.size()))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "remote: dial failed");
  EXPECT_EQ(slot->LoadBox()->RawScheme(), next);
  // A bad pushed scheme is refused; the one in force stays.
  auto bad = EncodeFrame(kCmdUpdatePaddingScheme, 0, B("0=1-1"));
  auto heart = EncodeFrame(kCmdHeartRequest, 9);
  ASSERT_FALSE(RunTask(net::WriteAll(*b, bad)));
  ASSERT_FALSE(RunTask(net::WriteAll(*b, heart)));
  // Fixed wait: a scheme wrongly taken gives no event (the heartbeat's answer goes to the sink above).
  RunTask(Sleep(100ms));
  EXPECT_EQ(slot->LoadBox()->RawScheme(), next);
  sess->Close();
  b->Close();
}

}  // namespace
}  // namespace harlix::transport::anytls
