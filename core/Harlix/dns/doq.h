// DNS over QUIC (RFC 9250): one QUIC connection per upstream, opened at the
// first query and shared by all, one bidirectional stream per query carrying
// the message (id 0) behind its 2-byte length. A connection that went stale
// is closed and the query sent again on a new one.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "Harlix/common/runtime/sync.h"
#include "Harlix/dns/client.h"
#include "Harlix/transport/quic/config.h"
#include "Harlix/transport/quic/connection.h"

namespace harlix::dns {

// QUIC failures that say the connection had gone stale rather than that the
// upstream is broken: a close by the peer with application code 0, a
// transport close with code 0, an idle time-out, a stateless reset.
bool isQUICRetryError(const Error& err);

// The settings of an upstream's QUIC connections: keep-alives every 20 s,
// the rest the transport's defaults.
transport::quic::Config UpstreamQUICConfig();

// A QUIC connection to `remote` over a packet socket that the DNS dialer
// opens for it (closed with the connection), bounded by `ctx`.
Task<Result<transport::quic::ConnectionPtr>> DialUpstreamQUIC(const tunnel::dnsdialer::DNSDialerPtr& dialer,
                                                              ContextPtr ctx, const net::SocketAddr& remote,
                                                              transport::quic::ClientTls tls);

// The address the DNS dialer reaches `address` ("host:port") at, learnt by
// opening and closing a datagram connection.
Task<Result<net::SocketAddr>> ResolveUpstreamUDP(const tunnel::dnsdialer::DNSDialerPtr& dialer, ContextPtr ctx,
                                                 const std::string& address);

// The answer of one DoQ stream: the 2-byte length, then exactly that many
// bytes of DNS message. `framed` is everything the stream carried.
Result<Msg> UnpackDoQAnswer(std::span<const std::byte> framed);

class dnsOverQUIC final : public dnsClient {
 public:
  dnsOverQUIC(std::string addr, tunnel::dnsdialer::DNSDialerPtr dialer, bool skip_cert_verify);
  // Closes the connection (application code 0).
  ~dnsOverQUIC() override;

  std::string Address() const override { return addr_; }
  // Writing the query and reading its answer are bounded by `ctx` and by
  // kDnsTimeout, whichever ends first.
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override;
  // Closes the connection with code 0; the next query opens a new one.
  void ResetConnection() override { closeConnWithError(Error{}); }
  Error Close();

 private:
  Task<Result<MsgPtr>> exchangeQUIC(ContextPtr ctx, const Msg& m);
  Task<Result<transport::quic::ConnectionPtr>> getConnection(ContextPtr ctx, bool use_cached);
  Task<Result<transport::quic::StreamPtr>> openStream(ContextPtr ctx, transport::quic::ConnectionPtr conn);
  Task<Result<transport::quic::ConnectionPtr>> openConnection(ContextPtr ctx);
  void closeConnWithError(const Error& err);
  Task<Result<MsgPtr>> readMsg(transport::quic::StreamPtr stream);

  std::mutex conn_mu_;  // guards conn_
  transport::quic::ConnectionPtr conn_;
  AsyncMutex open_mu_;  // one handshake at a time; later queries wait for it
  const std::string addr_;
  const tunnel::dnsdialer::DNSDialerPtr dialer_;
  const bool skip_cert_verify_;
};

// `addr` is "host:port" (the configuration adds port 853). No connection is
// made yet.
std::shared_ptr<dnsOverQUIC> newDoQ(const std::string& addr, component::resolver::ResolverPtr r, const Params& params,
                                    constant::ProxyAdapterPtr proxy_adapter, const std::string& proxy_name);

}  // namespace harlix::dns
