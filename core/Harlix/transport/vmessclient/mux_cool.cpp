#include "Harlix/transport/vmessclient/mux_cool.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/transport/vless/server.h"
#include "Harlix/transport/vmessclient/client.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::transport::vmessclient {
namespace {

constexpr std::uint8_t kStatusNew = 1;
constexpr std::uint8_t kStatusKeep = 2;
constexpr std::uint8_t kStatusEnd = 3;
constexpr std::uint8_t kStatusKeepAlive = 4;
constexpr std::uint8_t kOptionData = 1;
constexpr std::uint8_t kOptionError = 2;
constexpr std::uint8_t kNetworkTCP = 1;
constexpr std::uint8_t kNetworkUDP = 2;
// Session id, status, option, network, port, type and the longest name,
// with room for an XUDP global id.
constexpr std::size_t kMaxMeta = 4 + 1 + 2 + 1 + 1 + 255 + 8;
constexpr std::size_t kMaxPayload = 65535;
// Frames queued for a session's reader; a stream's reader that falls
// further behind holds the whole connection up, a flow's loses datagrams.
constexpr std::size_t kQueuedFrames = 16;

std::span<const std::byte> AsBytes(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const std::byte*>(b.data()), b.size()};
}

struct Chunk {
  std::vector<std::uint8_t> data;
  net::SocketAddr from;
};

// The writing side of the multiplexed stream, shared by the sessions: one
// frame at a time.
struct Writer {
  net::NetConnPtr conn;
  AsyncMutex lock;
  // The mux connection's tasks: its sessions and their end frames.
  TaskGroup tasks;

  Task<Error> Send(const std::vector<std::uint8_t>& frame) {
    auto held = co_await lock.Lock();
    co_return co_await net::WriteAll(*conn, AsBytes(frame));
  }
};

void Put16(std::vector<std::uint8_t>& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// A frame of session `id`: metadata (with `extra` after the option byte)
// and, when `data` is given, the payload.
std::vector<std::uint8_t> Frame(std::uint16_t id, std::uint8_t status, std::span<const std::uint8_t> extra,
                                const std::span<const std::byte>* data) {
  std::vector<std::uint8_t> f;
  f.reserve(8 + extra.size() + (data ? data->size() : 0));
  Put16(f, 4 + extra.size());
  Put16(f, id);
  f.push_back(status);
  f.push_back(data ? kOptionData : 0);
  f.insert(f.end(), extra.begin(), extra.end());
  if (data) {
    Put16(f, data->size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(data->data());
    f.insert(f.end(), p, p + data->size());
  }
  return f;
}

// Port, address type and address, as the frames carry them.
Result<net::SocketAddr> ParseAddr(const char* network, std::span<const std::uint8_t> b) {
  if (b.size() < 3) return Fail(Error::New("mux: short address"));
  const auto port = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  const std::uint8_t type = b[2];
  b = b.subspan(3);
  if (type == 1 && b.size() >= 4) {
    return net::SocketAddr(network, netip::AddrPort(netip::Addr::From4({b[0], b[1], b[2], b[3]}), port));
  }
  if (type == 3 && b.size() >= 16) {
    std::array<std::uint8_t, 16> a;
    std::memcpy(a.data(), b.data(), 16);
    return net::SocketAddr(network, netip::AddrPort(netip::Addr::From16(a), port));
  }
  if (type == 2 && !b.empty() && b[0] > 0 && b.size() >= 1u + b[0]) {
    return vless::NamedDestination(network, std::string(b.begin() + 1, b.begin() + 1 + b[0]), port);
  }
  return Fail(Error::New("mux: bad address"));
}

// A flow's datagram sender as the frames name it: network, port, address.
Result<std::vector<std::uint8_t>> EncodeAddr(const net::SocketAddr& a) {
  std::vector<std::uint8_t> out = {kNetworkUDP};
  if (Error e = AppendPortThenAddr(out, a)) return Fail(e);
  return out;
}

Task<void> SendEnd(std::shared_ptr<Writer> w, std::uint16_t id) {
  Error ignored = co_await w->Send(Frame(id, kStatusEnd, {}, nullptr));
  (void)ignored;
}

// One session's state, shared by its stream or flow and the reader.
struct Session {
  Session(std::uint16_t id, std::shared_ptr<Writer> w) : id(id), writer(std::move(w)), in(kQueuedFrames) {}

  // Ends the session for the reader and, unless the client ended it, tells
  // the client.
  void End() {
    in.Close();
    if (ended.exchange(true)) return;
    writer->tasks.Spawn(SendEnd(writer, id), "mux-end");
  }

  const std::uint16_t id;
  const std::shared_ptr<Writer> writer;
  Chan<Chunk> in;
  std::atomic<bool> ended{false};
  TimePoint read_deadline = kNoDeadline;
};

// Waits for the session's next chunk: none at its end, an error when the
// read deadline passed.
Task<Result<Chunk>> NextChunk(Session& s) {
  auto c = co_await s.in.Recv(s.read_deadline);
  if (c) co_return std::move(*c);
  if (s.in.closed()) co_return Fail(errors::EndOfStream());
  co_return Fail(errors::Timeout());
}

// What a session's stream and flow share: the end of the session when
// closed or dropped, and the read deadline.
template <class Conn>
class SessionConn : public Conn {
 public:
  SessionConn(std::shared_ptr<Session> s, net::NetConnPtr mux) : s_(std::move(s)), mux_(std::move(mux)) {}
  ~SessionConn() override { s_->End(); }

  Error Close() override {
    s_->End();
    return {};
  }
  net::SocketAddr LocalAddr() const override { return mux_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override {
    s_->read_deadline = t;
    return {};
  }
  Error SetWriteDeadline(TimePoint) override { return {}; }

 protected:
  std::shared_ptr<Session> s_;
  net::NetConnPtr mux_;
};

class SubStream final : public SessionConn<net::NetConn> {
 public:
  using SessionConn::SessionConn;

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    while (at_ == pending_.size()) {
      auto c = co_await NextChunk(*s_);
      if (!c) co_return Fail(c.error());
      pending_ = std::move(c->data);
      at_ = 0;
    }
    const std::size_t n = std::min(buf.size(), pending_.size() - at_);
    std::memcpy(buf.data(), pending_.data() + at_, n);
    at_ += n;
    co_return n;
  }

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    for (std::size_t off = 0; off < buf.size();) {
      if (s_->ended) co_return Fail(errors::Closed());
      const auto piece = buf.subspan(off, std::min(kMaxPayload, buf.size() - off));
      if (Error e = co_await s_->writer->Send(Frame(s_->id, kStatusKeep, {}, &piece))) co_return Fail(e);
      off += piece.size();
    }
    co_return buf.size();
  }

  net::SocketAddr RemoteAddr() const override { return mux_->RemoteAddr(); }

 private:
  std::vector<std::uint8_t> pending_;
  std::size_t at_ = 0;
};

class SubFlow final : public SessionConn<net::NetPacketConn> {
 public:
  using SessionConn::SessionConn;

  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    auto c = co_await NextChunk(*s_);
    if (!c) co_return Fail(c.error());
    const std::size_t n = std::min(buf.size(), c->data.size());
    if (n > 0) std::memcpy(buf.data(), c->data.data(), n);
    co_return std::pair{n, std::move(c->from)};
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    if (buf.size() > kMaxPayload) co_return Fail(Error::New("mux: datagram too large"));
    if (s_->ended) co_return Fail(errors::Closed());
    auto from = EncodeAddr(addr);
    if (!from) co_return Fail(from.error());
    if (Error e = co_await s_->writer->Send(Frame(s_->id, kStatusKeep, *from, &buf))) co_return Fail(e);
    co_return buf.size();
  }
};

Task<void> RunStream(MuxCoolHandlers handlers, std::shared_ptr<SubStream> stream, net::SocketAddr destination) {
  co_await handlers.stream(stream, std::move(destination));
  stream->Close();
}

Task<void> RunFlow(MuxCoolHandlers handlers, std::shared_ptr<SubFlow> flow, net::SocketAddr destination) {
  co_await handlers.flow(flow, std::move(destination));
  flow->Close();
}

}  // namespace

Task<Error> ServeMuxCool(net::NetConnPtr conn, MuxCoolHandlers handlers) {
  auto writer = std::make_shared<Writer>();
  writer->conn = conn;
  // Each session with its destination, so a flow's datagrams without an
  // address of their own go there.
  std::unordered_map<std::uint16_t, std::pair<std::shared_ptr<Session>, net::SocketAddr>> sessions;
  std::vector<std::uint8_t> meta, data;
  Error result;
  for (;;) {
    std::uint8_t len[2];
    if (Error e = co_await net::ReadFull(*conn, std::as_writable_bytes(std::span(len)))) {
      if (!e.Is(errors::EndOfStream())) result = e;
      break;
    }
    const std::size_t meta_len = std::size_t{len[0]} << 8 | len[1];
    if (meta_len < 4 || meta_len > kMaxMeta) {
      result = Errorf("mux: invalid metadata length %d", static_cast<int>(meta_len));
      break;
    }
    meta.resize(meta_len);
    if (Error e = co_await net::ReadFull(*conn, std::as_writable_bytes(std::span(meta)))) {
      result = e;
      break;
    }
    const auto id = static_cast<std::uint16_t>(meta[0] << 8 | meta[1]);
    const std::uint8_t status = meta[2];
    const bool has_data = (meta[3] & kOptionData) != 0;
    data.clear();
    if (has_data) {
      if (Error e = co_await net::ReadFull(*conn, std::as_writable_bytes(std::span(len)))) {
        result = e;
        break;
      }
      data.resize(std::size_t{len[0]} << 8 | len[1]);
      if (Error e = co_await net::ReadFull(*conn, std::as_writable_bytes(std::span(data)))) {
        result = e;
        break;
      }
    }
    const auto address = std::span<const std::uint8_t>(meta).subspan(4);
    if (status == kStatusNew) {
      if (address.empty() || (address[0] != kNetworkTCP && address[0] != kNetworkUDP)) {
        result = Error::New("mux: unknown network");
        break;
      }
      const bool udp = address[0] == kNetworkUDP;
      auto destination = ParseAddr(udp ? "udp" : "tcp", address.subspan(1));
      if (!destination) {
        result = destination.error();
        break;
      }
      if (auto old = sessions.find(id); old != sessions.end()) {
        old->second.first->End();
        sessions.erase(old);
      }
      // Sessions ended on our side since: forget them.
      std::erase_if(sessions, [](const auto& entry) { return entry.second.first->ended.load(); });
      auto s = std::make_shared<Session>(id, writer);
      sessions[id] = {s, *destination};
      if (udp && handlers.flow) {
        writer->tasks.Spawn(RunFlow(handlers, std::make_shared<SubFlow>(s, conn), *destination), "mux-flow");
      } else if (!udp && handlers.stream) {
        writer->tasks.Spawn(RunStream(handlers, std::make_shared<SubStream>(s, conn), *destination), "mux-stream");
      } else {
        s->End();
        sessions.erase(id);
        continue;
      }
    } else if (status == kStatusKeepAlive) {
      continue;
    } else if (status != kStatusKeep && status != kStatusEnd) {
      result = Errorf("mux: unknown frame status %d", static_cast<int>(status));
      break;
    }
    auto it = sessions.find(id);
    if (it == sessions.end()) continue;
    auto& [s, destination] = it->second;
    if (has_data) {
      Chunk c{data, destination};
      if (destination.Network() == "udp") {
        if (address.size() > 1 && (status == kStatusNew || status == kStatusKeep)) {
          auto from = ParseAddr("udp", address.subspan(1));
          if (from) c.from = *from;
        }
        s->in.TrySend(std::move(c));  // a datagram the flow has no room for is lost
      } else {
        co_await s->in.Send(std::move(c));  // false once the stream is closed: dropped
      }
    }
    if (status == kStatusEnd) {
      // The client sends no more; our side may still answer and then ends
      // the session itself, unless the client ended it with an error.
      s->in.Close();
      if (meta[3] & kOptionError) s->ended = true;
      sessions.erase(it);
    }
  }
  for (auto& [id, entry] : sessions) {
    entry.first->ended = true;
    entry.first->in.Close();
  }
  co_return result;
}

}  // namespace harlix::transport::vmessclient

#pragma GCC diagnostic pop
