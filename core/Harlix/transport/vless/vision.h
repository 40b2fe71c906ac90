// The VLESS flow "xtls-rprx-vision" on either side of a stream that runs
// inside an outer TLS 1.3 connection: until the inner TLS handshake is over
// every write is cut into padded frames and every read removes that
// framing; when the inner session is TLS 1.3 with a suitable suite, both
// sides announce direct mode and the inner TLS records then travel on the
// connection beneath the outer TLS, which a relay may splice.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/utils/uuid.h"

namespace harlix::component::ca {
class TLSHandOver;
}

namespace harlix::transport::vless {

class VisionConn final : public net::NetConn, public net::ConnDecorator, public net::HandshakeAware {
 public:
  // `conn` is the VLESS stream; the outer TLS is looked for from `beneath`
  // down through decorators whose reader is replaceable. Errors: "failed
  // to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"
  // (no outer TLS of a kind that hands its buffers over: the engine's
  // OpenSSL connection, its own TLS client or its REALITY server), "XTLS Vision
  // based on TLS 1.3 outer connection".
  static Result<std::shared_ptr<VisionConn>> New(net::NetConnPtr conn, const net::NetConnPtr& beneath,
                                                 const common::utils::UUID& id);

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  const net::NetConnPtr& Upstream() const override { return Direct() ? raw_ : conn_; }
  bool ReaderReplaceable() const override {
    return !read_process_ && last_command_ == kCommandDirect && staged_at_ == staged_.size();
  }
  bool WriterReplaceable() const override { return write_direct_; }
  bool ReaderPossiblyReplaceable() const override { return read_process_ || staged_at_ < staged_.size(); }
  bool NeedHandshake() const override { return !uuid_sent_; }

  // The inner-TLS filter over bytes written or read (exposed for tests).
  void FilterTLS(std::span<const std::byte> b);
  // The pieces a long write is cut into: whole below 8171 bytes, else cut
  // at the last inner application-data record or every 4096 bytes.
  static std::vector<std::span<const std::byte>> Reshape(std::span<const std::byte> b);
  // One frame: the UUID before the first, command, lengths, content and
  // padding (a random amount; with `long_padding` up to 900..1399 bytes in
  // all below 900 bytes of content).
  std::vector<std::byte> Frame(std::uint8_t command, std::span<const std::byte> content, bool long_padding);

  bool IsTLS() const { return is_tls_; }
  bool EnableXTLS() const { return enable_xtls_; }

  static constexpr std::uint8_t kCommandContinue = 0;
  static constexpr std::uint8_t kCommandEnd = 1;
  static constexpr std::uint8_t kCommandDirect = 2;

  // Without `tls` (tests only) the connection never goes direct.
  VisionConn(net::NetConnPtr conn, std::shared_ptr<component::ca::TLSHandOver> tls, const common::utils::UUID& id);

 private:
  bool Direct() const { return write_direct_ || (!read_process_ && last_command_ == kCommandDirect); }

  net::NetConnPtr conn_;
  std::shared_ptr<component::ca::TLSHandOver> tls_;
  net::NetConnPtr raw_;
  net::NetConnPtr reader_, writer_;
  common::utils::UUID id_;

  // Filter state, shared by both directions (one worker runs both).
  int packets_to_filter_ = 8;
  bool is_tls_ = false;
  bool is_tls12_or_above_ = false;
  bool enable_xtls_ = false;
  std::uint16_t cipher_ = 0;
  size_t remaining_server_hello_ = 0;

  // Read side.
  std::vector<std::byte> staged_;
  size_t staged_at_ = 0;
  size_t remaining_content_ = 0;
  size_t remaining_padding_ = 0;
  bool read_process_ = true;
  bool read_filter_uuid_ = true;
  std::uint8_t last_command_ = kCommandContinue;

  // Write side.
  bool write_filter_ = true;
  bool write_direct_ = false;
  bool uuid_sent_ = false;
};

}  // namespace harlix::transport::vless
