/*
 * Fits a prepared TLS hello to QUIC, derives exported keying material and supplies a connection
 * that carries no bytes. The three share no state. The hello is edited in place, so that has to
 * happen before it is encoded.
 */
#include "Harlix/component/tls/quic.h"

#include <algorithm>

namespace harlix::component::tls {

void QuicHello(PreparedHello& hello, Bytes parameters) {
  // QUIC has no middlebox compatibility mode and no version older than
  // TLS 1.3.
  hello.session_id.clear();
  for (auto& e : hello.extensions) {
    if (e.type == kExtSupportedVersions) {
      std::erase_if(e.values, [](std::uint16_t v) { return !IsGrease(v) && v != 0x0304; });
    }
  }
  // An extension already there goes first, so a second call replaces the parameters and does not
  // send them twice.
  std::erase_if(hello.extensions, [](const Extension& e) { return e.type == kExtQuicTransportParameters; });
  // pre_shared_key must stay the last extension of a TLS 1.3 hello. The search follows the
  // erasing, which would invalidate the iterator; with no match it is end(), and the insert
  // appends.
  auto at = std::find_if(hello.extensions.begin(), hello.extensions.end(),
                         [](const Extension& e) { return e.type == kExtPadding || e.type == kExtPreSharedKey; });
  Extension ext;
  ext.type = kExtQuicTransportParameters;
  ext.body = std::move(parameters);
  hello.extensions.insert(at, std::move(ext));
}

Bytes ExportKeyingMaterial(std::uint16_t suite, ByteView exporter_secret, std::string_view label, ByteView context,
                           std::size_t length) {
  SuiteInfo info{};
  LookupSuite(suite, &info);
  const Hash hash(info.md);
  // Two steps: the label gives a secret of its own, then the context's hash is expanded from it;
  // an empty context is hashed like another.
  const Bytes secret = hash.DeriveSecret(exporter_secret, label, {});
  return hash.ExpandLabel(secret, "exporter", hash.Digest(context), length);
}

namespace {

class PlaceholderConn final : public net::NetConn {
 public:
  // Closing and setting deadlines succeed and do nothing.
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(errors::EndOfStream()); }
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(errors::Closed()); }
  Error Close() override { return {}; }
  net::SocketAddr LocalAddr() const override { return {}; }
  net::SocketAddr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

}  // namespace

net::NetConnPtr QuicPlaceholderConn() { return std::make_shared<PlaceholderConn>(); }

}  // namespace harlix::component::tls
