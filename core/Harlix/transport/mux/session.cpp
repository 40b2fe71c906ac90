#include "Harlix/transport/mux/session.h"

#include <array>
#include <atomic>

#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/common/net/carried.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/transport/kcptun/smux.h"
#include "Harlix/transport/mux/yamux.h"
#include "Harlix/transport/vmess/h2_client.h"

namespace harlix::transport::mux {
namespace {

// Streams of version 2 carry per-stream windows, so one unread stream does
// not hold back the others; a server answers in the version a client speaks.
constexpr int kSmuxClientVersion = 2;

kcptun::SmuxConfig SmuxConfigFor(int version) {
  kcptun::SmuxConfig cfg;
  cfg.Version = version;
  return cfg;
}

// smux and yamux sessions have the same face.
template <class S>
class FramedSession final : public ClientSession {
 public:
  explicit FramedSession(std::shared_ptr<S> s) : s_(std::move(s)) {}
  ~FramedSession() override { (void)s_->Close(); }
  Task<Result<net::NetConnPtr>> OpenStream() override { return s_->OpenStream(); }
  size_t NumStreams() override { return s_->NumStreams(); }
  bool CanTakeNewRequest() override { return !s_->IsClosed(); }
  bool IsClosed() override { return s_->IsClosed(); }
  void Close() override { (void)s_->Close(); }

 private:
  std::shared_ptr<S> s_;
};

class H2Session final : public ClientSession {
 public:
  explicit H2Session(vmess::H2ClientConnPtr c) : c_(std::move(c)) {}
  ~H2Session() override { c_->Close(errors::Closed()); }
  Task<Result<net::NetConnPtr>> OpenStream() override {
    auto st = c_->Open(vmess::H2Request{"POST", "https", "localhost", "/", {}});
    if (!st.has_value()) co_return Fail(st.error());
    co_return net::NetConnPtr(std::move(*st));
  }
  size_t NumStreams() override { return c_->OpenStreams(); }
  bool CanTakeNewRequest() override { return c_->CanTakeNewRequest(); }
  bool IsClosed() override { return !c_->CanTakeNewRequest() && c_->OpenStreams() == 0; }
  void Close() override { c_->Close(errors::Closed()); }

 private:
  vmess::H2ClientConnPtr c_;
};

template <class S>
Task<Error> ServeFramed(std::shared_ptr<S> s, StreamHandler handler) {
  TaskGroup handlers;
  while (true) {
    auto st = co_await s->AcceptStream();
    if (!st.has_value()) break;
    if (static_cast<size_t>(handlers.Running()) >= kMaxSessionStreams) {
      (*st)->Close();
      continue;
    }
    handlers.Spawn(handler(std::move(*st)), "mux stream");
  }
  (void)s->Close();
  handlers.Stop();
  co_await handlers.Wait();
  co_return Error();
}

}  // namespace

// A session's connection carries the small frames of many streams (headers,
// window updates), each of which would otherwise wait for the acknowledgement
// of the one before; the kernel socket may lie beneath TLS and a protocol's
// own layer, which net::SetNoDelay looks through.
Task<Result<ClientSessionPtr>> NewClientSession(Protocol protocol, net::NetConnPtr conn) {
  net::SetNoDelay(*conn);
  switch (protocol) {
    case Protocol::kSmux:
      co_return std::make_shared<FramedSession<kcptun::SmuxSession>>(
          kcptun::SmuxSession::New(std::move(conn), SmuxConfigFor(kSmuxClientVersion), /*client=*/true));
    case Protocol::kYamux:
      co_return std::make_shared<FramedSession<YamuxSession>>(YamuxSession::New(std::move(conn), /*client=*/true));
    case Protocol::kH2Mux: {
      auto c = co_await vmess::H2ClientConn::New(conn);
      if (!c.has_value()) {
        conn->Close();
        co_return Fail(c.error());
      }
      co_return std::make_shared<H2Session>(std::move(*c));
    }
  }
  co_return Fail(Error::New("unknown protocol"));
}

Task<Error> ServeSession(Protocol protocol, net::NetConnPtr conn, StreamHandler handler) {
  net::SetNoDelay(*conn);
  switch (protocol) {
    case Protocol::kSmux: {
      // The first frame's version byte tells which version the client speaks.
      std::array<std::byte, 1> first{};
      if (Error e = co_await net::ReadFull(*conn, first)) co_return e;
      const int version = std::to_integer<int>(first[0]);
      if (Error e = kcptun::VerifySmuxConfig(SmuxConfigFor(version))) co_return e;
      auto c = net::NewCachedConn(std::move(conn), {first[0]});
      kcptun::SmuxConfig cfg = SmuxConfigFor(version);
      cfg.MaxAcceptedStreams = kMaxSessionStreams;
      co_return co_await ServeFramed(kcptun::SmuxSession::New(std::move(c), cfg, false), std::move(handler));
    }
    case Protocol::kYamux:
      co_return co_await ServeFramed(YamuxSession::New(std::move(conn), false), std::move(handler));
    case Protocol::kH2Mux: {
      // The session's streams being served, counted here: the HTTP/2
      // session starts a task per stream itself.
      auto open = std::make_shared<std::atomic<size_t>>(0);
      auto serve = [handler = std::move(handler), open](vmess::H2StreamPtr st) -> Task<void> {
        if (open->fetch_add(1) >= kMaxSessionStreams) {
          open->fetch_sub(1);
          st->Close();
          co_return;
        }
        struct Served {
          std::atomic<size_t>& open;
          ~Served() { open.fetch_sub(1); }
        } served{*open};
        // The answer head goes out before the stream's first byte, so the
        // client's reads see the body at once.
        (void)st->Respond(200, {});
        co_await handler(std::move(st));
      };
      co_return co_await vmess::ServeH2Conn(std::move(conn), std::move(serve));
    }
  }
  co_return Error::New("unknown protocol");
}

}  // namespace harlix::transport::mux
