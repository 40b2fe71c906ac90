/*
 * Presents one HTTP/2 PUT request as a plain connection: writes become the request body and reads
 * come from the response body. StreamH2Conn starts the HTTP/2 client and hands it to H2Conn, which
 * opens its stream on first use. Read waits for the response head, Write does not. Close ends the
 * body at once and leaves the shutdown of the client to a background task.
 */
#include "Harlix/transport/vmess/h2.h"

#include <mutex>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/transport/vmess/h2_client.h"

namespace harlix::transport::vmess {
namespace {

// How long Close waits for the server to end the stream.
constexpr auto kCloseBound = std::chrono::seconds(5);

// `conn_` is the same connection the client runs on and serves for addresses and deadlines here;
// the bytes go through `stream_`. Neither direction is replaceable, as raw bytes on `conn_` would
// break the HTTP/2 framing.
class H2Conn final : public net::NetConn, public net::ConnDecorator {
 public:
  H2Conn(net::NetConnPtr conn, H2ClientConnPtr client, H2Config cfg)
      : conn_(std::move(conn)), client_(std::move(client)), cfg_(std::move(cfg)) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (!stream_) {
      if (Error e = co_await Establish()) co_return Fail(e);
    }
    co_return co_await stream_->Read(buf);
  }

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (!stream_) {
      // The response head need not have come yet: the body starts at once.
      if (Error e = Open()) co_return Fail(e);
    }
    co_return co_await stream_->Write(buf);
  }

  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    Error err;
    if (stream_) err = stream_->CloseWrite();
    // The client goes in as a parameter and not as a capture: a coroutine keeps its parameters in
    // its frame, while the lambda object is gone after this statement.
    auto client = client_;
    tasks_.Spawn(
        [](H2ClientConnPtr c) -> Task<void> { co_await c->Shutdown(Clock::now() + kCloseBound); }(std::move(client)),
        "h2 close");
    return err;
  }

  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  const net::NetConnPtr& Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  Error Open() {
    H2Request req;
    req.method = "PUT";
    req.scheme = "https";
    // The modulo needs at least one host, which StreamH2Conn checks before it makes an H2Conn.
    req.authority = cfg_.Hosts[common::utils::FastRand64() % cfg_.Hosts.size()];
    req.path = cfg_.Path.empty() ? "/" : cfg_.Path;
    req.headers = {{"accept-encoding", "identity"}};
    auto s = client_->Open(req);
    if (!s) return s.error();
    stream_ = *s;
    return {};
  }

  // Opens the stream when needed and waits for the response head.
  Task<Error> Establish() {
    if (!stream_) {
      if (Error e = Open()) co_return e;
    }
    auto status = co_await stream_->Response();
    if (!status) {
      // Dropping the last handle closes the stream, and an empty `stream_` makes the next Read or
      // Write open a new one.
      stream_.reset();  // the next call tries again
      co_return status.error();
    }
    co_return Error{};
  }

  net::NetConnPtr conn_;
  H2ClientConnPtr client_;
  H2Config cfg_;
  H2StreamPtr stream_;
  bool closed_ = false;
  // The shutdown of the client connection after Close.
  TaskGroup tasks_;
};

}  // namespace

Task<Result<net::NetConnPtr>> StreamH2Conn(ContextPtr ctx, net::NetConnPtr conn, const H2Config& cfg) {
  if (cfg.Hosts.empty()) co_return Fail(Error::New("h2: no host configured", ErrorKind::kInvalid));
  auto guard = net::SetupContextForConn(ctx, conn);
  auto client = co_await H2ClientConn::New(conn);
  Error err = client ? Error{} : client.error();
  // Done gets the address of `err` and may change it, so the result is judged after this call and
  // not by `client` alone.
  co_await guard.Done(&err);
  if (err) co_return Fail(err);
  co_return net::NetConnPtr(std::make_shared<H2Conn>(std::move(conn), std::move(*client), cfg));
}

}  // namespace harlix::transport::vmess
