/*
 * Asks plain DNS upstreams over UDP, TCP or TLS, answers with fixed response codes, and writes the
 * client-subnet option into messages. For a real upstream, ExchangeContext dials, starts Exchange
 * in a task group and waits on a one-slot channel for its result. It then closes the connection
 * and awaits the task before returning, so no exchange outlives its call. Clients hold only
 * settings, which lets concurrent queries share one without locking.
 */
#include "Harlix/dns/client.h"

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/dns/exchange.h"
#include "Harlix/log/log.h"

namespace harlix::dns {

namespace ca = component::ca;

namespace {

// The read buffer of a UDP answer when the query names no size of its own.
constexpr size_t kUDPBufferSize = 4096;

struct RCodeName {
  const char* name;
  int rcode;
};
constexpr RCodeName kRCodeNames[] = {
    {"success", rcode::kSuccess},
    {"format_error", rcode::kFormatError},
    {"server_failure", rcode::kServerFailure},
    {"name_error", rcode::kNameError},
    {"not_implemented", rcode::kNotImplemented},
    {"refused", rcode::kRefused},
};

}  // namespace

client::client(std::string host, std::string port, tunnel::dnsdialer::DNSDialerPtr dialer, std::string schema,
               bool skip_cert_verify)
    : port_(std::move(port)),
      host_(std::move(host)),
      dialer_(std::move(dialer)),
      schema_(std::move(schema)),
      skip_cert_verify_(skip_cert_verify) {}

std::string client::Address() const { return schema_ + "://" + netip::JoinHostPort(host_, port_); }

Task<Result<net::NetConnPtr>> client::Dial(ContextPtr ctx, const std::string& network) const {
  const std::string target = netip::JoinHostPort(host_, port_);
  auto conn = co_await dialer_->DialContext(ctx, network, target);
  // A failed dial and a plain connection both leave here; only the "tls" schema goes on to the
  // handshake.
  if (!conn || schema_ != "tls") co_return conn;

  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->server_name = host_;
  cfg->insecure_skip_verify = skip_cert_verify_;
  auto completed = ca::GetTLSConfig(ca::Option{cfg});
  if (!completed) {
    (*conn)->Close();
    co_return Fail(completed.error());
  }
  auto tls = ca::TLSConn::Client(*conn, *completed);
  if (!tls) {
    (*conn)->Close();
    co_return Fail(tls.error());
  }
  // The handshake is bounded by the caller's context: its deadline becomes
  // the connection's, and its cancellation closes the connection.
  net::NetConnPtr raw = *conn;
  (*conn)->SetDeadline(ctx->Deadline());
  auto on_cancel = [raw] { raw->Close(); };
  auto stop = ctx->AfterFunc(std::move(on_cancel));
  Error err = co_await (*tls)->Handshake();
  // Unhooks the cancellation before the result is used, so that a later end of the context no
  // longer closes the connection through this callback.
  stop.Stop();
  if (err) {
    raw->Close();
    co_return Fail(err);
  }
  // The deadline was meant for the handshake only; ExchangeConn is given its own time limit.
  raw->SetDeadline(kNoDeadline);
  co_return net::NetConnPtr(*tls);
}

Task<void> client::Exchange(std::shared_ptr<const client> self, ContextPtr ctx, net::NetConnPtr conn,
                            std::string network, MsgPtr m, std::shared_ptr<Chan<Result<MsgPtr>>> out) {
  // The flag is true for TLS as well, because ExchangeContext passes "tcp" for every schema but
  // "udp".
  auto answer = co_await ExchangeConn(*conn, network != "udp", *m, kUDPBufferSize, kDnsTimeout);
  if (answer && (*answer)->truncated && network == "udp") {
    log::Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP", self->host_, self->port_,
                 m->QuestionString());
    // Only a "udp" client gets here, so Dial returns a bare TCP connection without a handshake. If
    // this dial fails, its error is the result and the truncated answer is discarded.
    auto tcp = co_await self->Dial(ctx, "tcp");
    if (!tcp) {
      out->TrySend(Fail(tcp.error()));
      co_return;
    }
    answer = co_await ExchangeConn(**tcp, true, *m, kUDPBufferSize, kDnsTimeout);
    (*tcp)->Close();
  }
  out->TrySend(std::move(answer));
}

Task<Result<MsgPtr>> client::ExchangeContext(ContextPtr ctx, MsgPtr m) {
  const std::string network = schema_ == "udp" ? "udp" : "tcp";
  auto conn = co_await Dial(ctx, network);
  if (!conn) co_return Fail(conn.error());
  // The exchange runs in a task of this call: the caller stops waiting when
  // its context ends, and closing the connection then ends the exchange,
  // whose end the call awaits; a late result finds room in the queue and is
  // dropped.
  auto out = std::make_shared<Chan<Result<MsgPtr>>>(1);
  // The task needs an owning pointer and this method has only `this`; a copy serves as well, since
  // the settings never change.
  auto self = std::make_shared<const client>(*this);
  TaskGroup exchange(ctx);
  exchange.Spawn(Exchange(std::move(self), exchange.Ctx(), *conn, network, m, out), "dns exchange");
  auto got = co_await out->Recv(kNoDeadline, ctx.get());
  (*conn)->Close();
  co_await exchange.Shutdown();
  // An empty receive means that the context ended before an answer came, so its error is reported.
  if (!got) co_return Fail(ctx->Err());
  co_return std::move(*got);
}

std::shared_ptr<client> newClient(const std::string& address, component::resolver::ResolverPtr r,
                                  const std::string& net, const Params& params, constant::ProxyAdapterPtr proxy_adapter,
                                  const std::string& proxy_name) {
  std::string host = address, port;
  // Text that does not split keeps the whole address as host and leaves the port empty.
  if (auto split = netip::SplitHostPort(address)) std::tie(host, port) = *split;
  std::string schema = "udp";
  // "tcp-tls" gives "tls", "tcp" gives "tcp", and anything else, including "", stays "udp".
  if (net.starts_with("tcp")) schema = net.ends_with("tls") ? "tls" : "tcp";
  auto it = params.find("skip-cert-verify");
  const bool skip = it != params.end() && it->second == "true";
  auto dialer = tunnel::dnsdialer::NewDNSDialer(std::move(r), std::move(proxy_adapter), proxy_name);
  return std::make_shared<client>(std::move(host), std::move(port), std::move(dialer), std::move(schema), skip);
}

Task<Result<MsgPtr>> rcodeClient::ExchangeContext(ContextPtr, MsgPtr m) {
  // The code is set on a copy because callers' queries must stay unchanged.
  auto answer = Copy(*m);
  answer->response = true;
  answer->rcode = rcode_;
  co_return answer;
}

Result<std::shared_ptr<rcodeClient>> newRCodeClient(const std::string& name) {
  for (const auto& n : kRCodeNames) {
    if (name == n.name) return std::make_shared<rcodeClient>(n.rcode, "rcode://" + name);
  }
  return Fail(Errorf("unsupported RCode type: %s", name));
}

// Finds or creates the OPT record, then the subnet option inside it, and rewrites that option's
// data whole. The pointers are taken again after each push_back, as growing a vector may move its
// elements.
bool setEdns0Subnet(Msg& m, const netip::Prefix& prefix, bool override) {
  RR* opt = m.IsEdns0();
  EdnsOption* subnet = nullptr;
  if (opt) {
    for (auto& o : opt->options) {
      if (o.code == kEdns0Subnet) subnet = &o;
    }
  }
  // Returns before anything is written, so a kept subnet leaves the message untouched.
  if (subnet && !override) return false;
  if (!opt) {
    m.extra.push_back(RR{".", type::kOPT, 0, 0, {}, {}});
    opt = &m.extra.back();
  }
  if (!subnet) {
    opt->options.push_back(EdnsOption{kEdns0Subnet, {}});
    subnet = &opt->options.back();
  }
  // Family, source prefix length, scope 0, then the address cut to whole
  // octets of the source prefix with the host bits cleared.
  const netip::Addr& ip = prefix.addr();
  const bool v4 = ip.Is4();
  const int bits = prefix.bits();
  std::vector<std::uint8_t> addr;
  if (v4) {
    auto b = ip.As4();
    addr.assign(b.begin(), b.end());
  } else {
    auto b = ip.As16();
    addr.assign(b.begin(), b.end());
  }
  // Rounds the prefix up to whole octets without exceeding the address: /20 gives (20 + 7) / 8 = 3
  // octets, and a negative length gives none.
  addr.resize(std::min<size_t>(addr.size(), (static_cast<size_t>(std::max(bits, 0)) + 7) / 8));
  if (bits % 8 != 0 && !addr.empty()) addr.back() &= static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
  subnet->data = {0, static_cast<std::uint8_t>(v4 ? 1 : 2), static_cast<std::uint8_t>(bits), 0};
  subnet->data.insert(subnet->data.end(), addr.begin(), addr.end());
  return true;
}

}  // namespace harlix::dns
