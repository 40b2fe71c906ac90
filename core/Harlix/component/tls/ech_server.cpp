#include "Harlix/component/tls/ech_server.h"

#include <openssl/crypto.h>

#include <cstring>
#include <optional>

#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/component/tls/server.h"
#include "Harlix/log/log.h"

namespace harlix::component::tls {
Result<std::shared_ptr<const EchServer>> EchServer::New(std::shared_ptr<const ca::TLSServerContext> context) {
  const ca::TLSServerConfig& cfg = context->Config();
  if (cfg.ech_keys.empty()) return std::shared_ptr<const EchServer>();
  if (cfg.client_auth != ca::ClientAuthType::kNoClientCert) {
    return Fail(Error::New("ech-key is not available with client-auth", ErrorKind::kInvalid));
  }
  std::shared_ptr<EchServer> s(new EchServer());
  auto keys = EchKeysOf(cfg.ech_keys);
  if (!keys) return Fail(keys.error());
  s->keys_ = std::move(*keys);
  s->retry_configs_ = EchRetryConfigs(s->keys_);
  for (const auto& x : cfg.certificates.at(0).chain) s->chain_.push_back(ca::ToDER(x.get()));
  s->key_ = cfg.certificates.at(0).key;
  s->context_ = std::move(context);
  return std::shared_ptr<const EchServer>(std::move(s));
}

Result<std::optional<ClientHelloInfo>> EchServer::Choose(ByteView message, ServerOptions& options, bool any,
                                                         const std::string& peer) const {
  auto outer = ParseClientHello(message);
  Result<EchOpened> opened = outer ? OpenEch(message, keys_) : Result<EchOpened>(EchOpened{});
  if (!opened) return Fail(opened.error());
  if (!opened->inner.empty()) {
    auto inner = ParseClientHello(opened->inner);
    OPENSSL_cleanse(opened->inner.data(), opened->inner.size());
    if (!inner || !inner->tls13) return Fail(Error::New("tls: ECH inner hello without TLS 1.3"));
    options.ech_accepted = true;
    // A retry request is answered by a second hello sealed with the same
    // context.
    options.ech_open_retry = [first = std::make_shared<const EchOpened>(std::move(*opened))](ByteView outer) {
      return OpenEchRetry(outer, *first);
    };
    log::Debugln("[TLS] %s: ECH accepted for %s", peer, inner->server_name);
    return std::optional<ClientHelloInfo>(std::move(*inner));
  }
  if (!outer) return any ? Result<std::optional<ClientHelloInfo>>(Fail(outer.error())) : std::nullopt;
  if (opened->offered && !retry_configs_.empty() && KeyExchangeTaken(*outer)) {
    // No key opened the offer: the outer hello goes on, with the
    // configurations the client may try again with.
    options.ech_retry_configs = retry_configs_;
    return std::optional<ClientHelloInfo>(std::move(*outer));
  }
  if (any) return std::optional<ClientHelloInfo>(std::move(*outer));
  return std::nullopt;
}

Task<Result<net::NetConnPtr>> EchServer::Accept(net::NetConnPtr raw) const {
  Bytes consumed;
  Bytes message;
  if (Error e = co_await ReadClientHello(*raw, &consumed, &message)) co_return Fail(e);
  ServerOptions options;
  options.protocols = context_->Config().next_protos;
  auto hello = Choose(message, options, false, raw->RemoteAddr().String());
  if (!hello) {
    // The offer opened to a hello that cannot be served (malformed, or
    // not TLS 1.3): the client is told with a fatal illegal_parameter
    // alert, in a plaintext record as no keys exist yet, instead of a bare
    // close it could take for a network failure.
    constexpr std::uint8_t kIllegalParameter = 47;
    // Record: alert, TLS 1.2 framing, two bytes: fatal, the description.
    const std::uint8_t alert[] = {21, 3, 3, 0, 2, 2, kIllegalParameter};
    (void)co_await net::WriteAll(*raw, std::as_bytes(std::span(alert)));
    co_return Fail(hello.error());
  }
  if (!*hello) {
    // OpenSSL reads the hello again and ignores an ECH offer it was not
    // able to open.
    std::vector<std::byte> replay(consumed.size());
    std::memcpy(replay.data(), consumed.data(), consumed.size());
    auto tls = ca::TLSConn::Server(net::NewCachedConn(std::move(raw), std::move(replay)), context_);
    if (!tls) co_return Fail(tls.error());
    co_return net::NetConnPtr(*tls);
  }
  auto tls = co_await ServerConn::Handshake(std::move(raw), **hello, chain_, key_.get(), std::move(options));
  if (!tls) co_return Fail(tls.error());
  co_return net::NetConnPtr(*tls);
}

Task<Result<std::shared_ptr<ServerConn>>> EchServer::AcceptQuic(QuicCarrier& quic, std::vector<std::string> protocols,
                                                                const std::string& peer) const {
  // The client's first hello, whole; nothing else comes before the
  // server's answer.
  Bytes message;
  for (;;) {
    if (message.size() >= 4) {
      const std::size_t want = 4 + (std::size_t{message[1]} << 16 | std::size_t{message[2]} << 8 | message[3]);
      if (message[0] != 1 || want > kMaxQuicHello || message.size() > want) {
        co_return Fail(Error::New("tls: malformed ClientHello"));
      }
      if (message.size() == want) break;
    }
    auto more = co_await quic.Receive();
    if (!more) co_return Fail(more.error());
    Append(message, *more);
  }
  ServerOptions options;
  options.protocols = std::move(protocols);
  options.quic = &quic;
  auto hello = Choose(message, options, true, peer);
  if (!hello) co_return Fail(hello.error());
  co_return co_await ServerConn::Handshake(QuicPlaceholderConn(), **hello, chain_, key_.get(), std::move(options));
}

Result<std::shared_ptr<const EchServer>> QuicEchServer(const ca::TLSServerConfig& config) {
  if (config.ech_keys.empty()) return std::shared_ptr<const EchServer>();
  auto ctx = ca::TLSServerContext::New(config);
  if (!ctx) return Fail(ctx.error());
  return EchServer::New(*ctx);
}

Task<Result<net::NetConnPtr>> AcceptTLS(net::NetConnPtr raw, std::shared_ptr<const ca::TLSServerContext> context,
                                        std::shared_ptr<const EchServer> ech) {
  // The TLS session and its buffers are made once the hello's first bytes
  // are there: a client that has sent nothing yet holds none.
  auto ready = co_await net::WaitFirstBytes(*raw);
  if (!ready) co_return Fail(ready.error());
  if (!*ready) co_return Fail(errors::EndOfStream());
  if (ech) co_return co_await ech->Accept(std::move(raw));
  auto tls = ca::TLSConn::Server(std::move(raw), std::move(context));
  if (!tls) co_return Fail(tls.error());
  co_return net::NetConnPtr(*tls);
}

Task<Error> Handshake(net::NetConn& accepted) {
  if (auto* openssl = dynamic_cast<ca::TLSConn*>(&accepted)) co_return co_await openssl->Handshake();
  co_return Error{};  // the engine's server finished before it returned the connection
}

std::string NegotiatedProtocol(const net::NetConn& accepted) {
  if (const auto* openssl = dynamic_cast<const ca::TLSConn*>(&accepted)) return openssl->NegotiatedProtocol();
  if (const auto* own = dynamic_cast<const ServerConn*>(&accepted)) return own->NegotiatedProtocol();
  return {};
}

}  // namespace harlix::component::tls
