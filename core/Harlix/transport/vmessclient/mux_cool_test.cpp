#include "Harlix/transport/vmessclient/mux_cool.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"

namespace harlix::transport::vmessclient {
namespace {

using namespace std::chrono_literals;
using Frame = std::vector<std::uint8_t>;

constexpr std::uint8_t kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4;
constexpr std::uint8_t kTCP = 1, kUDP = 2;

void Put16(Frame& f, std::size_t v) {
  f.push_back(static_cast<std::uint8_t>(v >> 8));
  f.push_back(static_cast<std::uint8_t>(v));
}

// A client frame: id, status, the data option when `data` is given, then
// `meta` and the data.
Frame F(std::uint16_t id, std::uint8_t status, const Frame& meta = {}, std::optional<std::string> data = {}) {
  Frame f;
  Put16(f, 4 + meta.size());
  Put16(f, id);
  f.push_back(status);
  f.push_back(data ? 1 : 0);
  f.insert(f.end(), meta.begin(), meta.end());
  if (data) {
    Put16(f, data->size());
    f.insert(f.end(), data->begin(), data->end());
  }
  return f;
}

// Network, port and 127.0.0.1 (address type 1) or `name` (type 2).
Frame Target(std::uint8_t network, std::uint16_t port, const std::string& name = "") {
  Frame m = {network};
  Put16(m, port);
  if (name.empty()) {
    m.insert(m.end(), {1, 127, 0, 0, 1});
  } else {
    m.push_back(2);
    m.push_back(static_cast<std::uint8_t>(name.size()));
    m.insert(m.end(), name.begin(), name.end());
  }
  return m;
}

struct Outcome {
  std::map<std::string, std::string> streams;  // destination → what the stream read to its end
  std::vector<std::string> datagrams;          // "sender: data"
  std::vector<std::string> answers;            // the server's frames, "id status [data]"
  std::string error;                           // of ServeMuxCool
};

// The server's frames in `b` as text.
std::vector<std::string> Decode(const Frame& b) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 2 <= b.size();) {
    const std::size_t meta = std::size_t{b[at]} << 8 | b[at + 1];
    if (at + 2 + meta > b.size() || meta < 4) break;
    std::string f = std::to_string(b[at + 2] << 8 | b[at + 3]) + " " + std::to_string(b[at + 4]);
    const bool data = b[at + 5] & 1;
    if (meta > 4) f += " +" + std::to_string(meta - 4);  // an address
    at += 2 + meta;
    if (data) {
      const std::size_t n = std::size_t{b[at]} << 8 | b[at + 1];
      f += " " + std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 2),
                             b.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
      at += 2 + n;
    }
    out.push_back(f);
  }
  return out;
}

// Serves the frames `input` and, after a pause, the end of the stream. A
// stream reads to its end and then answers "ok"; a flow answers its first
// datagram with "re" to its sender.
Outcome Serve(std::vector<Frame> input) {
  auto out = std::make_shared<Outcome>();
  MuxCoolHandlers h;
  h.stream = [out](net::NetConnPtr s, net::SocketAddr dest) -> Task<void> {
    std::string got;
    std::vector<std::byte> buf(100);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    out->streams[dest.String()] = got;
    auto ignored = co_await s->Write(std::as_bytes(std::span("ok", 2)));
    (void)ignored;
  };
  h.flow = [out](net::NetPacketConnPtr f, net::SocketAddr) -> Task<void> {
    std::vector<std::byte> buf(100);
    for (bool answered = false;; answered = true) {
      auto r = co_await f->ReadFrom(buf);
      if (!r) break;
      out->datagrams.push_back(r->second.String() + ": " +
                               std::string(reinterpret_cast<const char*>(buf.data()), r->first));
      if (!answered) {
        auto ignored = co_await f->WriteTo(std::as_bytes(std::span("re", 2)), r->second);
        (void)ignored;
      }
    }
  };
  testing::RunTask([](std::vector<Frame> input, MuxCoolHandlers h, std::shared_ptr<Outcome> out) -> Task<void> {
    auto [client, server] = net::deadline::Pipe();
    auto sent = std::make_shared<Frame>();
    auto served = std::make_shared<Event>();
    harlix::testing::Spawn([](net::NetConnPtr c, std::shared_ptr<Frame> sent) -> Task<void> {
      std::vector<std::byte> buf(4096);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
        sent->insert(sent->end(), p, p + *n);
      }
    }(client, sent));
    harlix::testing::Spawn([](net::NetConnPtr c, MuxCoolHandlers h, std::shared_ptr<Outcome> out,
                              std::shared_ptr<Event> served) -> Task<void> {
      Error e = co_await ServeMuxCool(c, std::move(h));
      out->error = e ? e.Text() : "";
      c->Close();  // as the servers do: a client still writing is told
      served->Set();
    }(server, std::move(h), out, served));
    for (const auto& f : input) {
      if (co_await net::WriteAll(*client, std::as_bytes(std::span(f)))) break;
    }
    // Fixed wait: a server that keeps the connection marks its last answer by nothing.
    co_await served->Wait(RuntimeNow() + 300ms);  // one that ends says so at once
    out->answers = Decode(*sent);
    client->Close();
    co_await served->Wait();
  }(std::move(input), std::move(h), out));
  return *out;
}

TEST(MuxCool, SessionsShareOneStream) {
  const std::string xudp_id(8, 'g');
  Frame xudp_target = Target(kUDP, 5353);
  xudp_target.insert(xudp_target.end(), xudp_id.begin(), xudp_id.end());
  Outcome o = Serve({
      F(1, kNew, Target(kTCP, 80), "he"),
      F(2, kNew, Target(kTCP, 443, "example.test")),
      F(1, kKeep, {}, "llo"),
      F(2, kKeep, {}, "x"),
      F(2, kEnd),
      F(9, kKeep, {}, "for no session"),
      F(0, kKeepAlive),
      F(1, kEnd),
      F(3, kNew, Target(kUDP, 53), "q1"),
      F(3, kKeep, xudp_target, "q2"),  // a datagram naming its own address (XUDP)
      F(3, kKeep, {}, "q3"),
      F(4, kNew, Target(kTCP, 81)),
      F(4, kEnd, {}, std::nullopt),
  });
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.streams, (std::map<std::string, std::string>{
                           {"127.0.0.1:80", "hello"}, {"example.test:443", "x"}, {"127.0.0.1:81", ""}}));
  EXPECT_EQ(o.datagrams, (std::vector<std::string>{"127.0.0.1:53: q1", "127.0.0.1:5353: q2", "127.0.0.1:53: q3"}));
  // Streams answer after the client's end and then end the session; the
  // flow's answer names its sender.
  for (const char* frame : {"1 2 ok", "1 3", "2 2 ok", "2 3", "4 2 ok", "4 3", "3 2 +8 re"}) {
    EXPECT_NE(std::find(o.answers.begin(), o.answers.end(), frame), o.answers.end()) << frame;
  }
  EXPECT_EQ(std::count_if(o.answers.begin(), o.answers.end(), [](const std::string& f) { return f[0] == '9'; }), 0);
}

TEST(MuxCool, BrokenFramesEndTheStream) {
  struct Case {
    Frame frame;
    std::string error;
  };
  const Case cases[] = {
      {{0, 2, 0, 1}, "mux: invalid metadata length 2"},
      {{2, 0, 0, 1}, "mux: invalid metadata length 512"},
      {F(1, kNew, {7, 0, 80, 1, 127, 0, 0, 1}), "mux: unknown network"},
      {F(1, kNew, {kTCP, 0, 80, 5, 1}), "mux: bad address"},
      {F(1, kNew, {kTCP, 0, 80, 2, 0}), "mux: bad address"},
      {F(1, 9), "mux: unknown frame status 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Outcome o = Serve({c.frame, F(2, kNew, Target(kTCP, 80), "after")});
    EXPECT_EQ(o.error, c.error);
    EXPECT_TRUE(o.streams.empty());
  }
}

// A session whose stream the client ended with the error option takes no
// answer: its writes fail and no end frame follows.
TEST(MuxCool, EndWithErrorStopsAnswers) {
  Frame end_with_error = F(1, kEnd);
  end_with_error[5] = 2;
  Outcome o = Serve({F(1, kNew, Target(kTCP, 80), "a"), end_with_error});
  EXPECT_EQ(o.streams["127.0.0.1:80"], "a");
  EXPECT_TRUE(o.answers.empty()) << o.answers.size();
}

}  // namespace
}  // namespace harlix::transport::vmessclient
