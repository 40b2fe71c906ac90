/*
 * Dials the server and shares one connection among the callers. DialTCP and ListenUDP both ask
 * Current, which hands out the live connection or has Connect build one: resolve, open the packet
 * socket, dial QUIC, authenticate over HTTP/3, choose the congestion control, start the datagram
 * reader. connect_mu_ is held for that whole sequence, so concurrent callers wait for one attempt
 * instead of racing. mu_ guards conn_ and closed_ and is not held while a coroutine waits, so
 * Close can run in the middle of a connect.
 */
#include "Harlix/transport/hysteria2/client.h"

#include <charconv>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/transport/congestion/bbr_v2.h"
#include "Harlix/transport/congestion/brutal.h"
#include "Harlix/transport/h3/h3.h"
#include "Harlix/transport/hysteria/hop.h"
#include "Harlix/transport/hysteria2/salamander.h"
#include "Harlix/transport/quic/errors.h"
#include "Harlix/transport/quic/transport.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::transport::hysteria2 {

struct Client::Conn {
  quic::ConnectionPtr quic;
  h3::ClientConnPtr h3;
  bool udp = false;
  std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
  // The datagram reader, which ends with the QUIC connection.
  TaskGroup tasks;
};

namespace {

constexpr congestion::ByteCount kPacketSize = 1252;

std::unique_ptr<congestion::CongestionSender> NewBBR(int cwnd) {
  // The sender wants bytes while cwnd counts packets: 0 or less gives 32 * 1252 = 40064 bytes.
  const congestion::ByteCount window = (cwnd > 0 ? cwnd : 32) * kPacketSize;
  return congestion::bbr_v2::NewBbrSender(kPacketSize, window, 20000 * kPacketSize);
}

// The stream of one TCP request.
class StreamConn final : public net::NetConn {
 public:
  explicit StreamConn(quic::StreamPtr s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override { return s_->Read(buf); }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return s_->Write(buf); }
  Error Close() override {
    // The two directions of a QUIC stream end separately. Closing covers sending, so reading is
    // cancelled too, or the peer could go on sending to a stream without a reader.
    s_->CancelRead(0);
    return s_->Close();
  }
  Error CloseWrite() override { return s_->CloseWrite(); }
  net::SocketAddr LocalAddr() const override { return s_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  const quic::StreamPtr s_;
};

std::string JoinPorts(const std::vector<std::uint16_t>& ports) {
  std::string out;
  // The separator is chosen before the append, so the first port gets none: {443, 8443} gives
  // "443,8443".
  for (auto p : ports) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out;
}

}  // namespace

Client::Client(ClientConfig config, hysteria::PacketDialerPtr dialer)
    : config_(std::move(config)), dialer_(std::move(dialer)) {}

Client::~Client() { Close(); }

Task<Result<std::shared_ptr<Client::Conn>>> Client::Connect() {
  auto remote = co_await dialer_->RemoteAddr(config_.server);
  if (!remote.has_value()) co_return Fail(remote.error());
  hysteria::ObfuscatorPtr obfs;
  if (!config_.salamander.empty()) obfs = std::make_shared<Salamander>(config_.salamander);
  net::NetPacketConnPtr pc;
  net::SocketAddr to = *remote;
  if (!config_.ports.empty()) {
    // The hopping socket is given obfs itself, so it is not wrapped in an ObfsUDPConn as the plain
    // socket below is.
    auto hop = co_await hysteria::HopPacketConn::New(remote->String(), JoinPorts(config_.ports), config_.hop_interval,
                                                     obfs, dialer_);
    if (!hop.has_value()) co_return Fail(hop.error());
    // QUIC then dials the address the hopping socket goes by, not the resolved one, since the real
    // port changes underneath.
    to = (*hop)->HopAddr();
    pc = std::move(*hop);
  } else {
    auto raw = co_await dialer_->ListenPacket(*remote);
    if (!raw.has_value()) co_return Fail(raw.error());
    pc = obfs ? std::make_shared<hysteria::ObfsUDPConn>(*raw, obfs) : *raw;
  }
  quic::ClientTls tls = config_.tls;
  if (tls.alpn.empty()) tls.alpn = {"h3"};
  quic::Config qc = config_.quic;
  // Set whatever the configuration says, because UDP sessions travel as datagrams.
  qc.enable_datagrams = true;
  const ContextPtr ctx = dialer_->Ctx();
  auto qconn = co_await quic::Dial(pc, to, tls, qc, ctx.get());
  if (!qconn.has_value()) {
    // No connection came about that could close the socket, so it is closed here.
    pc->Close();
    co_return Fail(qconn.error());
  }
  auto h3c = h3::ClientConn::New(*qconn);
  if (!h3c.has_value()) {
    (*qconn)->CloseWithError(h3::kInternalError, "");
    co_return Fail(h3c.error());
  }
  h3::Request req;
  req.method = "POST";
  req.authority = std::string(kAuthHost);
  req.path = std::string(kAuthPath);
  req.headers = {{std::string(kHeaderAuth), config_.password},
                 {std::string(kHeaderCCRX), std::to_string(config_.recv_bps)},
                 {std::string(kHeaderPadding), Padding(256, 2048)}};
  auto resp = co_await (*h3c)->RoundTrip(std::move(req), 64 * 1024, ctx.get());
  if (!resp.has_value()) {
    (*h3c)->Close();
    co_return Fail(resp.error());
  }
  // Any other status is a failure, even a 200: a server may answer a wrong password like an
  // ordinary web request.
  if (resp->status != kStatusAuthOK) {
    (*h3c)->Close();
    co_return Fail(Errorf("authentication error, HTTP status code: %d", resp->status));
  }
  auto c = std::make_shared<Conn>();
  c->quic = *qconn;
  c->h3 = *h3c;
  c->udp = h3::HeaderValue(resp->headers, kHeaderUDP) == "true";
  // The server's receive rate bounds ours; "auto" leaves it to BBR.
  const std::string rx = h3::HeaderValue(resp->headers, kHeaderCCRX);
  // from_chars leaves this 0 when the text has no leading number or one too large for 64 bits.
  std::uint64_t rate = 0;
  bool automatic = rx == "auto";
  if (!automatic) std::from_chars(rx.data(), rx.data() + rx.size(), rate);
  // Takes the smaller of the two rates, with 0 meaning unknown on either side. Server 100 and
  // send_bps 50 give 50; server 0 and send_bps 50 give 50; server 100 and send_bps 0 give 100.
  // When both are 0 the rate stays 0 and BBR is used.
  if (rate == 0 || (config_.send_bps > 0 && config_.send_bps < rate)) rate = config_.send_bps;
  if (automatic || rate == 0) {
    c->quic->SetCongestionSender(NewBBR(config_.cwnd));
  } else {
    c->quic->SetCongestionSender(congestion::NewBrutalSender(static_cast<std::int64_t>(rate)));
  }
  // The reader gets the connection and the table but not `c`: the task group lives in Conn, so a
  // task holding Conn would keep its own owner alive.
  c->tasks.Spawn(ReadDatagrams(c->quic, c->sessions, nullptr), "hysteria2 datagrams");
  co_return c;
}

Task<Result<std::shared_ptr<Client::Conn>>> Client::Current() {
  // Held until this coroutine returns, so a caller that waited here finds the connection the
  // previous one made.
  auto guard = co_await connect_mu_.Lock();
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(Error::New("closed"));
    // A connection with an error set has ended; it falls through and is replaced below.
    if (conn_ && !conn_->quic->Err()) co_return conn_;
  }
  auto c = co_await Connect();
  if (!c.has_value()) co_return Fail(c.error());
  std::lock_guard lk(mu_);
  // Close may have run during Connect, when conn_ did not yet hold this connection. It could not
  // close it then, so that is done here.
  if (closed_) {
    (*c)->h3->Close();
    co_return Fail(Error::New("closed"));
  }
  conn_ = *c;
  co_return *c;
}

Task<Result<net::NetConnPtr>> Client::DialTCP(const std::string& address) {
  auto c = co_await Current();
  if (!c.has_value()) co_return Fail(c.error());
  auto s = co_await (*c)->quic->OpenStreamSync(dialer_->Ctx().get());
  if (!s.has_value()) co_return Fail(s.error());
  auto conn = std::make_shared<StreamConn>(*s);
  // This Padding call serves just to draw a length from 64 to 511; TCPRequestBytes generates the
  // padding text itself.
  const auto request = TCPRequestBytes(address, Padding(64, 512).size());
  Error e = co_await net::WriteAll(**s, request);
  // Starts as the write's failure and is replaced once the write succeeded, so one check below
  // covers both steps.
  Result<TCPResponse> resp = Fail(e);
  if (!e) resp = co_await ReadTCPResponse(**s);
  if (!resp.has_value()) {
    conn->Close();
    co_return Fail(resp.error());
  }
  // The exchange worked but the server refused the request; its message becomes the caller's
  // error.
  if (!resp->ok) {
    conn->Close();
    co_return Fail(Error::New(resp->message));
  }
  co_return net::NetConnPtr(conn);
}

Task<Result<std::shared_ptr<UDPSession>>> Client::ListenUDP() {
  auto c = co_await Current();
  if (!c.has_value()) co_return Fail(c.error());
  if (!(*c)->udp) co_return Fail(Error::New("UDP disabled by server"));
  // The first id is 1. The counter belongs to the client, not the connection, so ids carry on
  // across reconnects.
  const std::uint32_t id = ++next_session_;
  // Held weakly by the callback, so a session that outlives its connection does not keep the table
  // alive.
  std::weak_ptr<SessionTable> table = (*c)->sessions;
  auto s = std::make_shared<UDPSession>((*c)->quic, id, config_.udp_mtu, Duration::zero(), [table](UDPSession* s) {
    if (auto t = table.lock()) t->Remove(s->ID(), s);
  });
  (*c)->sessions->Add(s);
  co_return s;
}

Error Client::Close(std::string_view reason) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Moving leaves conn_ null, so a second Close, such as the destructor's, returns without an
    // error. The connection itself is closed after mu_ is released.
    c = std::move(conn_);
  }
  if (!c) return {};
  return c->quic->CloseWithError(h3::kNoError, reason);
}

}  // namespace harlix::transport::hysteria2

#pragma GCC diagnostic pop
