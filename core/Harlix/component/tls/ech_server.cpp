#include "Harlix/component/tls/ech_server.h"

#include <openssl/crypto.h>

#include "Harlix/common/net/buffered_conn.h"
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

Task<Result<net::NetConnPtr>> EchServer::Accept(net::NetConnPtr raw) const {
  Bytes consumed;
  Bytes message;
  if (Error e = co_await ReadClientHello(*raw, &consumed, &message)) co_return Fail(e);
  auto outer = ParseClientHello(message);
  Result<EchOpened> opened = outer ? OpenEch(message, keys_) : Result<EchOpened>(EchOpened{});
  if (!opened) co_return Fail(opened.error());
  ServerOptions options;
  options.protocols = context_->Config().next_protos;
  const ClientHelloInfo* hello = nullptr;
  Result<ClientHelloInfo> inner = Fail(Error{});
  if (!opened->inner.empty()) {
    inner = ParseClientHello(opened->inner);
    OPENSSL_cleanse(opened->inner.data(), opened->inner.size());
    if (!inner || !inner->tls13) co_return Fail(Error::New("tls: ECH inner hello without TLS 1.3"));
    options.ech_accepted = true;
    // A retry request is answered by a second hello sealed with the same
    // context.
    options.ech_open_retry = [first = std::make_shared<const EchOpened>(std::move(*opened))](ByteView outer) {
      return OpenEchRetry(outer, *first);
    };
    hello = &*inner;
    log::Debugln("[TLS] %s: ECH accepted for %s", raw->RemoteAddr().String(), inner->server_name);
  } else if (opened->offered && !retry_configs_.empty() && KeyExchangeTaken(*outer)) {
    // No key opened the offer: the outer hello goes on, with the
    // configurations the client may try again with.
    options.ech_retry_configs = retry_configs_;
    hello = &*outer;
  }
  if (hello == nullptr) {
    // OpenSSL reads the hello again and ignores an ECH offer it was not
    // able to open.
    std::vector<std::byte> replay(consumed.size());
    std::memcpy(replay.data(), consumed.data(), consumed.size());
    auto tls = ca::TLSConn::Server(net::NewCachedConn(std::move(raw), std::move(replay)), context_);
    if (!tls) co_return Fail(tls.error());
    co_return net::NetConnPtr(*tls);
  }
  auto tls = co_await ServerConn::Handshake(std::move(raw), *hello, chain_, key_.get(), std::move(options));
  if (!tls) co_return Fail(tls.error());
  co_return net::NetConnPtr(*tls);
}

Task<Result<net::NetConnPtr>> AcceptTLS(net::NetConnPtr raw, std::shared_ptr<const ca::TLSServerContext> context,
                                        std::shared_ptr<const EchServer> ech) {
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
