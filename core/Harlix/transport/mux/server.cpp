#include "Harlix/transport/mux/server.h"

#include <array>
#include <atomic>
#include <cstring>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/shadowsocks/uot/uot.h"

namespace harlix::transport::mux {
namespace {

namespace uot = shadowsocks::uot;

// A stream whose success answer rides in front of the first bytes written
// back, so the client learns of it only once the destination was reached.
class AnswerConn final : public net::PassThroughConn {
 public:
  explicit AnswerConn(net::NetConnPtr inner) : PassThroughConn(std::move(inner)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (answered_.exchange(true)) co_return co_await inner_->Write(buf);
    std::vector<std::byte> out = EncodeStreamAnswer(Error());
    out.insert(out.end(), buf.begin(), buf.end());
    if (Error e = co_await net::WriteAll(*inner_, out)) co_return Fail(e);
    co_return buf.size();
  }
  Error Close() override {
    if (answered_.exchange(true)) return inner_->Close();
    Spawn(Refuse(inner_, refused_), "mux answer");
    return Error();
  }
  // Waits for the error answer of a stream closed unanswered to go out.
  Task<void> Settled() {
    if (!answered_.load() || refused_->IsSet()) co_return;
    (void)co_await refused_->Wait(RuntimeNow() + std::chrono::seconds(5));
  }
  bool WriterReplaceable() const override { return answered_.load(); }

 private:
  static Task<void> Refuse(net::NetConnPtr inner, std::shared_ptr<Event> done) {
    const std::vector<std::byte> refusal = EncodeStreamAnswer(Error::New("destination closed before answering"));
    (void)co_await net::WriteAll(*inner, refusal);
    inner->Close();
    done->Set();
  }
  std::atomic<bool> answered_{false};
  std::shared_ptr<Event> refused_ = std::make_shared<Event>();
};

Task<void> ServeBrutal(net::NetConnPtr stream, BrutalSettings brutal) {
  std::array<std::byte, 8> rate{};
  if (Error e = co_await net::ReadFull(*stream, rate)) {
    stream->Close();
    co_return;
  }
  if (!brutal.enabled) {
    const std::vector<std::byte> refusal = EncodeStreamAnswer(Error::New("brutal is not enabled by the server"));
    (void)co_await net::WriteAll(*stream, refusal);
    stream->Close();
    co_return;
  }
  std::vector<std::byte> out = EncodeStreamAnswer(Error());
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::byte>(brutal.receive_bps >> (8 * i)));
  (void)co_await net::WriteAll(*stream, out);
  log::Debugln("failed to enable TCP Brutal at server: %s", "the session's socket lies beneath the inbound's layers");
  stream->Close();
}

Task<void> ServeStream(net::NetConnPtr stream, std::shared_ptr<const ServerHandlers> handlers, BrutalSettings brutal) {
  auto req = co_await ReadStreamRequest(*stream);
  if (!req.has_value()) {
    log::Debugln("mux: %s", req.error().Text());
    stream->Close();
    co_return;
  }
  if (req->destination.Host() == kBrutalMarkerHost) {
    co_await ServeBrutal(std::move(stream), brutal);
    co_return;
  }
  if (req->udp) {
    const std::vector<std::byte> success = EncodeStreamAnswer(Error());
    if (Error e = co_await net::WriteAll(*stream, success)) {
      stream->Close();
      co_return;
    }
    std::optional<uot::Request> connected;
    if (!req->packet_addr) connected = uot::Request{true, req->destination};
    auto flow = std::make_shared<uot::Conn>(std::move(stream), std::move(connected), /*client=*/false);
    co_await handlers->packet(std::move(flow), req->destination);
    co_return;
  }
  auto answering = std::make_shared<AnswerConn>(std::move(stream));
  co_await handlers->stream(answering, req->destination);
  co_await answering->Settled();
}

}  // namespace

Task<Error> ServeConn(net::NetConnPtr conn, const ServerOptions& options, ServerHandlers handlers) {
  auto req = co_await ReadSessionRequest(*conn);
  if (!req.has_value()) {
    conn->Close();
    co_return req.error();
  }
  if (options.padding && !req->padding) {
    conn->Close();
    co_return Error::New("mux: padding is required", ErrorKind::kInvalid);
  }
  if (req->padding) conn = std::make_shared<PaddingConn>(std::move(conn));
  auto shared = std::make_shared<const ServerHandlers>(std::move(handlers));
  const BrutalSettings brutal = options.brutal;
  StreamHandler each = [shared, brutal](net::NetConnPtr stream) {
    return ServeStream(std::move(stream), shared, brutal);
  };
  co_return co_await ServeSession(req->protocol, std::move(conn), std::move(each));
}

}  // namespace harlix::transport::mux
