/*
 * Sends DNS queries to an upstream over one shared QUIC connection, each query on a stream of its
 * own with a two-byte length before the message. ExchangeContext takes the kept connection or
 * opens one, writes the query, reads a single answer and gives it the caller's id back. conn_
 * holds the shared connection under conn_mu_, which is not held across a suspension; open_mu_ is
 * held while dialling, so that queries wait for one new connection instead of each opening their
 * own. A connection found dead is replaced and the query tried again within a fixed count.
 */
#include "Harlix/dns/doq.h"

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/quic/errors.h"
#include "Harlix/transport/quic/transport.h"

namespace harlix::dns {

namespace {

namespace quic = transport::quic;

// Retries come on top of the first exchange, so a query is sent at most three times by
// ExchangeContext.
constexpr int kMaxRetries = 2;
constexpr std::uint64_t kDoQNoError = 0;
constexpr std::uint64_t kDoQInternalError = 1;
constexpr size_t kPrefix = 2;

// Splits "host:port" (IPv6 in brackets) and answers the host.
std::string HostOf(const std::string& addr) {
  // "[::1]:853" is cut at its last colon to "[::1]" and then loses the brackets. An IPv6 address
  // without brackets would lose its last group, so callers must pass the bracketed form.
  const size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Reads exactly `out.size()` bytes; UnexpectedEOF when the stream ends first
// after some of them, EndOfStream when it ends before any.
Task<Error> ReadFull(const quic::StreamPtr& s, std::span<std::byte> out) {
  size_t got = 0;
  // An empty `out` succeeds without touching the stream, as happens for a message whose prefix
  // says 0.
  while (got < out.size()) {
    auto n = co_await s->Read(out.subspan(got));
    if (!n) {
      if (n.error().Is(errors::EndOfStream()) && got > 0) co_return errors::UnexpectedEOF();
      co_return n.error();
    }
    got += *n;
  }
  co_return Error{};
}

}  // namespace

// Tells whether a failure means that the connection had merely ended, so that a new one may
// succeed. Besides an idle time-out and a stateless reset, that is a close with code 0, except an
// application close made by this side.
bool isQUICRetryError(const Error& err) {
  if (!err) return false;
  if (err.Is(quic::ErrIdleTimeout()) || err.Is(quic::ErrStatelessReset())) return true;
  auto info = err.Detail<quic::CloseInfo>();
  if (!info || info->code != 0) return false;
  return !info->application || info->remote;
}

quic::Config UpstreamQUICConfig() {
  quic::Config cfg;
  cfg.keep_alive_period = std::chrono::seconds(20);
  return cfg;
}

// Dials UDP only to learn which address the dialer picks for `address`, then closes that socket
// unused. The arguments taken by reference must outlive the task.
Task<Result<net::SocketAddr>> ResolveUpstreamUDP(const tunnel::dnsdialer::DNSDialerPtr& dialer, ContextPtr ctx,
                                                 const std::string& address) {
  auto probe = co_await dialer->DialContext(ctx, "udp", address);
  if (!probe) co_return Fail(probe.error());
  net::SocketAddr remote = (*probe)->RemoteAddr();
  (*probe)->Close();
  // Some connections report their peer only as text; it is parsed here, and text that is not an IP
  // and port fails.
  if (!remote.AddrPort().IsValid()) {
    auto parsed = netip::AddrPort::Parse(remote.String());
    if (!parsed) co_return Fail(parsed.error());
    remote = net::SocketAddr("udp", *parsed);
  }
  co_return net::SocketAddr("udp", remote.AddrPort());
}

Task<Result<quic::ConnectionPtr>> DialUpstreamQUIC(const tunnel::dnsdialer::DNSDialerPtr& dialer, ContextPtr ctx,
                                                   const net::SocketAddr& remote, quic::ClientTls tls) {
  auto pc = co_await dialer->ListenPacket(ctx, "udp", remote.String());
  if (!pc) co_return Fail(pc.error());
  co_return co_await quic::Dial(*pc, remote, std::move(tls), UpstreamQUICConfig(), ctx.get());
}

Result<Msg> UnpackDoQAnswer(std::span<const std::byte> framed) {
  // The length must match exactly, with neither missing nor surplus bytes: a prefix of 01 2c means
  // 256 + 44 = 300, so `framed` must hold 302 bytes.
  if (framed.size() < kPrefix) return Fail(errors::UnexpectedEOF());
  const size_t len = (std::to_integer<size_t>(framed[0]) << 8) | std::to_integer<size_t>(framed[1]);
  if (framed.size() - kPrefix != len) {
    return Fail(Errorf("message length %d does not match the %d bytes received", len, framed.size() - kPrefix));
  }
  return Msg::Unpack(framed.subspan(kPrefix));
}

dnsOverQUIC::dnsOverQUIC(std::string addr, tunnel::dnsdialer::DNSDialerPtr dialer, bool skip_cert_verify)
    : addr_(std::move(addr)), dialer_(std::move(dialer)), skip_cert_verify_(skip_cert_verify) {}

dnsOverQUIC::~dnsOverQUIC() { (void)Close(); }

// conn_ keeps pointing at the closed connection; a later query that can open no stream on it gets
// a new one through openStream.
Error dnsOverQUIC::Close() {
  std::lock_guard lk(conn_mu_);
  if (!conn_) return {};
  return conn_->CloseWithError(kDoQNoError, "");
}

// Takes the connection out of conn_ under the lock and closes it after the lock is released. Of
// several callers only one gets the pointer; the others find null and return.
void dnsOverQUIC::closeConnWithError(const Error& err) {
  quic::ConnectionPtr conn;
  {
    std::lock_guard lk(conn_mu_);
    conn = std::exchange(conn_, nullptr);
  }
  if (!conn) return;
  if (Error e = conn->CloseWithError(err ? kDoQInternalError : kDoQNoError, "")) {
    log::Errorln("failed to close the conn: %v", e);
  }
}

Task<Result<quic::ConnectionPtr>> dnsOverQUIC::openConnection(ContextPtr ctx) {
  auto remote = co_await ResolveUpstreamUDP(dialer_, ctx, addr_);
  if (!remote) co_return Fail(Errorf("failed to open a QUIC connection: %w", remote.error()));
  auto cfg = std::make_shared<component::ca::TLSConfig>();
  cfg->insecure_skip_verify = skip_cert_verify_;
  cfg->next_protos = {"doq"};
  auto completed = component::ca::GetTLSConfig(component::ca::Option{cfg});
  if (!completed) co_return Fail(completed.error());
  quic::ClientTls tls;
  // The name comes from the configured address, not from the resolved IP, so the certificate is
  // matched against what the user set.
  tls.server_name = HostOf(addr_);
  tls.alpn = {"doq"};
  tls.insecure_skip_verify = skip_cert_verify_;
  auto conn = co_await DialUpstreamQUIC(dialer_, ctx, *remote, std::move(tls));
  if (!conn) co_return Fail(Errorf("opening quic connection to %s: %w", addr_, conn.error()));
  co_return *conn;
}

// With `use_cached` false the current connection is closed and replaced. If opening the new one
// fails, conn_ stays as it was.
Task<Result<quic::ConnectionPtr>> dnsOverQUIC::getConnection(ContextPtr ctx, bool use_cached) {
  quic::ConnectionPtr stale;
  {
    std::lock_guard lk(conn_mu_);
    if (conn_ && use_cached) co_return conn_;
    stale = conn_;
  }
  if (stale) (void)stale->CloseWithError(kDoQNoError, "");
  auto guard = co_await open_mu_.Lock();
  {
    // Another query may have opened one while this one waited.
    std::lock_guard lk(conn_mu_);
    // Two queries may both give up connection A. The first opens B; the second, which waited at
    // open_mu_, sees that conn_ is no longer A and shares B.
    if (conn_ && conn_ != stale) co_return conn_;
  }
  auto opened = co_await openConnection(ctx);
  if (!opened) co_return Fail(opened.error());
  std::lock_guard lk(conn_mu_);
  conn_ = *opened;
  co_return *opened;
}

// Opens a stream on `conn` or, if that fails, once more on a replacement; a second failure goes to
// the caller.
Task<Result<quic::StreamPtr>> dnsOverQUIC::openStream(ContextPtr ctx, quic::ConnectionPtr conn) {
  auto [sctx, cancel] = Context::WithCancel(ctx);
  auto stream = co_await conn->OpenStreamSync(sctx.get());
  if (stream) {
    cancel();
    co_return *stream;
  }
  // No stream can be opened on it any more: take it as dead.
  auto fresh = co_await getConnection(ctx, false);
  if (!fresh) {
    cancel();
    co_return Fail(fresh.error());
  }
  auto retried = co_await (*fresh)->OpenStreamSync(sctx.get());
  cancel();
  co_return retried;
}

// Reads one message and does not wait for the stream to end after it. Errors say "unpacking" when
// the data was cut or malformed, and "reading" when the stream failed or ended before its first
// byte.
Task<Result<MsgPtr>> dnsOverQUIC::readMsg(quic::StreamPtr stream) {
  std::array<std::byte, kPrefix> prefix;
  if (Error e = co_await ReadFull(stream, prefix)) {
    co_return Fail(
        Errorf(e.Is(errors::UnexpectedEOF()) ? "unpacking response from %s: %w" : "reading response from %s: %w",
               Address(), e));
  }
  const size_t len = (std::to_integer<size_t>(prefix[0]) << 8) | std::to_integer<size_t>(prefix[1]);
  // The prefix is kept in front because UnpackDoQAnswer checks it against the size.
  std::vector<std::byte> framed(kPrefix + len);
  std::copy(prefix.begin(), prefix.end(), framed.begin());
  if (Error e = co_await ReadFull(stream, std::span(framed).subspan(kPrefix))) {
    // A stream that ended inside the message leaves it cut.
    const bool cut = e.Is(errors::UnexpectedEOF()) || e.Is(errors::EndOfStream());
    co_return Fail(Errorf(cut ? "unpacking response from %s: %w" : "reading response from %s: %w", Address(),
                          cut ? errors::UnexpectedEOF() : e));
  }
  auto answer = UnpackDoQAnswer(framed);
  if (!answer) co_return Fail(Errorf("unpacking response from %s: %w", Address(), answer.error()));
  co_return std::make_shared<Msg>(std::move(*answer));
}

Task<Result<MsgPtr>> dnsOverQUIC::exchangeQUIC(ContextPtr ctx, const Msg& m) {
  auto conn = co_await getConnection(ctx, true);
  if (!conn) co_return Fail(conn.error());
  auto wire = m.Pack();
  if (!wire) co_return Fail(Errorf("failed to pack DNS message for DoQ: %w", wire.error()));
  auto stream = co_await openStream(ctx, *conn);
  if (!stream) co_return Fail(stream.error());
  // The server gets as long as the caller waits, and never more than one
  // exchange's limit: a stream it never answers ends here.
  auto [sctx, cancel] = Context::WithTimeout(ctx, kDnsTimeout);
  quic::StreamPtr s = *stream;
  // Read and Write are given no context, so its end is passed on as a deadline of now, which makes
  // a blocked call return. The callback holds its own reference to the stream.
  auto stop = sctx->AfterFunc([s] { (void)s->SetDeadline(RuntimeNow()); });
  std::vector<std::byte> out(kPrefix + wire->size());
  // High byte first: a query of 300 bytes is preceded by 01 2c.
  out[0] = static_cast<std::byte>(wire->size() >> 8);
  out[1] = static_cast<std::byte>(wire->size() & 0xff);
  std::memcpy(out.data() + kPrefix, wire->data(), wire->size());
  Result<MsgPtr> answer = Fail(Error{});
  auto written = co_await s->Write(out);
  if (!written) {
    // Once the context has ended, the stream's error only reflects the deadline set above, so the
    // context's own error is reported.
    answer = Fail(Errorf("failed to write to a QUIC stream: %w", sctx->Done() ? sctx->Err() : written.error()));
  } else {
    // The end of the stream tells the server that the query is complete.
    (void)s->CloseWrite();
    answer = co_await readMsg(s);
    if (!answer && sctx->Done()) {
      answer = Fail(Errorf("reading response from %s: %w", Address(), sctx->Err()));
    }
  }
  stop.Stop();
  cancel();
  // A failed exchange abandons both directions. After a success the write side has already been
  // closed, and only the rest of the read side is given up.
  if (!answer) {
    s->CancelRead(kDoQInternalError);
    s->CancelWrite(kDoQInternalError);
  } else {
    s->CancelRead(kDoQNoError);
  }
  co_return answer;
}

Task<Result<MsgPtr>> dnsOverQUIC::ExchangeContext(ContextPtr ctx, MsgPtr m) {
  // A copy, so that the caller's message keeps its id while the query goes out with 0, as DNS over
  // QUIC requires.
  auto query = Copy(*m);
  query->id = 0;
  // Noted before the exchange: only a connection that existed earlier can have gone stale, so a
  // failure on the first one opened is not retried.
  bool has_connection = false;
  {
    std::lock_guard lk(conn_mu_);
    has_connection = conn_ != nullptr;
  }
  auto answer = co_await exchangeQUIC(ctx, *query);
  for (int retries = 0; has_connection && !answer && isQUICRetryError(answer.error()) && retries < kMaxRetries;
       ++retries) {
    log::Debugln("re-creating the QUIC connection and retrying due to %v", answer.error());
    closeConnWithError(answer.error());
    answer = co_await exchangeQUIC(ctx, *query);
  }
  // Whatever the failure, the connection is dropped, and the next query starts with a new one.
  if (!answer) {
    closeConnWithError(answer.error());
    co_return answer;
  }
  (*answer)->id = m->id;
  co_return answer;
}

std::shared_ptr<dnsOverQUIC> newDoQ(const std::string& addr, component::resolver::ResolverPtr r, const Params& params,
                                    constant::ProxyAdapterPtr proxy_adapter, const std::string& proxy_name) {
  auto it = params.find("skip-cert-verify");
  // Only the exact text "true" turns verification off; a missing key or another spelling leaves it
  // on.
  const bool skip = it != params.end() && it->second == "true";
  return std::make_shared<dnsOverQUIC>(
      addr, tunnel::dnsdialer::NewDNSDialer(std::move(r), std::move(proxy_adapter), proxy_name), skip);
}

}  // namespace harlix::dns
