/*
 * Decides for each connection whether the client gets a TLS session here or is joined to another
 * site. Build turns the settings into a Builder that is const from then on; Handshake reads the
 * hello, authenticates it and either completes TLS or passes the bytes read so far to Fallback.
 * Fallback sends those bytes to dest first and then relays, through a PacedConn if a limit has a
 * rate. Connections share the Builder, including its replay filter, which is held by pointer.
 */
#include "Harlix/listener/reality/reality.h"

#include <openssl/crypto.h>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/relay.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/listener/inner/inner.h"
#include "Harlix/log/log.h"
#include "Harlix/ntp/clock.h"
#include "Harlix/transport/vmess/base64.h"

namespace harlix::listener::reality {
namespace {

using component::tls::Bytes;
using component::tls::ByteView;

// Takes both letter cases and gives -1 for any other character, which Build turns into an error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A token bucket for one direction of the relay to dest: the first
// `after-bytes` pass freely, the rest at `bytes-per-sec` with bursts of up
// to max(`burst-bytes-per-sec`, `bytes-per-sec`). Used by one task only.
class Pacer {
 public:
  // The bucket starts full. With a rate of 20000 and a burst of 1, burst_ is 20000.
  explicit Pacer(const config::RealityLimitFallback& limit)
      : free_(limit.after_bytes),
        rate_(static_cast<double>(limit.bytes_per_sec)),
        burst_(static_cast<double>(std::max(limit.burst_bytes_per_sec, limit.bytes_per_sec))),
        tokens_(burst_) {}
  // A rate of 0 switches pacing off, whatever the other two limits say.
  bool Active() const { return rate_ > 0; }
  // Charges first and then sleeps off the debt. With 10000 free, rate 20000 and burst 40000,
  // taking 60000 charges 50000, leaves -10000 and sleeps 0.5 s.
  Task<void> Take(std::size_t n) {
    if (!Active()) co_return;
    const auto free = static_cast<std::size_t>(std::min<std::uint64_t>(free_, n));
    free_ -= free;
    n -= free;
    if (n == 0) co_return;
    const TimePoint now = RuntimeNow();
    // An unset last_ marks the first charge, when the bucket is still full and there is nothing to
    // refill.
    if (last_ != TimePoint{}) {
      tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    }
    // Set before the sleep, so that the time slept counts as refill in the next call and pays back
    // the debt.
    last_ = now;
    tokens_ -= static_cast<double>(n);
    if (tokens_ < 0) {
      co_await Sleep(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / rate_)));
    }
  }

 private:
  std::uint64_t free_;
  // tokens_ is initialised from burst_ and has to stay declared after it.
  double rate_, burst_, tokens_;
  TimePoint last_{};
};

// The client's side of the relay to dest, paced: what it reads goes up to
// dest, what it writes comes down from there.
class PacedConn final : public net::PassThroughConn {
 public:
  PacedConn(net::NetConnPtr inner, const config::RealityLimitFallback& up, const config::RealityLimitFallback& down)
      : PassThroughConn(std::move(inner)), up_(up), down_(down) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto n = co_await inner_->Read(buf);
    // The size is known after the read, so the wait holds back delivery, and with it the reader's
    // next read.
    if (n) co_await up_.Take(*n);
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    co_await down_.Take(buf.size());
    co_return co_await inner_->Write(buf);
  }
  // Paces `n` bytes of the client's that were read before the relay.
  Task<void> TakeUp(std::size_t n) { co_await up_.Take(n); }
  // A paced direction must not be offered for replacement: going straight to the inner connection
  // would skip Take.
  bool ReaderReplaceable() const override { return !up_.Active(); }
  bool WriterReplaceable() const override { return !down_.Active(); }

 private:
  Pacer up_, down_;
};

}  // namespace

Result<std::shared_ptr<const Builder>> Builder::Build(const config::RealityConfig& config,
                                                      std::shared_ptr<constant::Tunnel> tunnel) {
  // The constructor is private, so make_shared cannot be used.
  std::shared_ptr<Builder> b(new Builder());
  b->server_.server_names.insert(config.server_names.begin(), config.server_names.end());
  auto key = transport::vmess::DecodeBase64RawURL(config.private_key);
  if (!key) return Fail(Errorf("decode private key: %w", Error::New("illegal base64 data")));
  if (key->size() != 32) return Fail(Error::New("invalid private key"));
  const auto* k = reinterpret_cast<const std::uint8_t*>(key->data());
  b->server_.private_key.assign(k, k + key->size());
  b->server_.max_time_difference = std::chrono::microseconds(config.max_time_difference);
  for (std::size_t i = 0; i < config.short_id.size(); ++i) {
    const std::string& text = config.short_id[i];
    // 18 characters fail here and 17 fail as odd below, so at most 16 digits reach the loop and
    // id[7] is the last byte written.
    if (text.size() > 17) return Fail(Errorf("invalid short_id[%d]: %s", int(i), text));
    // Shorter ids fill from the front and keep zeros behind: "ABCD01" becomes ab cd 01 and five
    // zero bytes.
    component::tls::ShortId id{};
    if (text.size() % 2 != 0) {
      return Fail(Errorf("decode short_id[%d] '%s': %w", int(i), text, Error::New("odd length hex string")));
    }
    for (std::size_t j = 0; j < text.size(); j += 2) {
      const int hi = HexDigit(text[j]);
      const int lo = HexDigit(text[j + 1]);
      if (hi < 0 || lo < 0) {
        return Fail(Errorf("decode short_id[%d] '%s': %w", int(i), text, Error::New("invalid hex byte")));
      }
      id[j / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    b->server_.short_ids.push_back(id);
  }
  b->server_.now = [] { return ntp::Now(); };
  // Needs max_time_difference to be set already. The filter belongs to this Builder, so a hello
  // seen by another one is not known here.
  b->server_.seen = std::make_shared<component::tls::RealityReplayFilter>(b->server_.max_time_difference);
  auto certificate = component::tls::RealityCertificate::New();
  if (!certificate) return Fail(certificate.error());
  b->certificate_ = *certificate;
  b->tunnel_ = std::move(tunnel);
  b->dest_ = config.dest;
  b->proxy_ = config.proxy;
  b->limit_up_ = config.limit_fallback_upload;
  b->limit_down_ = config.limit_fallback_download;
  return std::shared_ptr<const Builder>(std::move(b));
}

Task<Result<net::NetConnPtr>> Builder::Handshake(net::NetConnPtr conn) const {
  Bytes consumed;
  Bytes message;
  if (Error e = co_await component::tls::ReadClientHello(*conn, &consumed, &message)) co_return Fail(e);
  auto hello = component::tls::ParseClientHello(message);
  // Stays empty both for an unparsable hello and for a refused one, so the two take the same path
  // to dest.
  std::optional<Bytes> auth_key;
  if (hello) auth_key = component::tls::RealityAuthenticate(server_, *hello);
  if (!auth_key) {
    log::Debugln("[REALITY] %s is not authenticated: passed to %s", conn->RemoteAddr().String(), dest_);
    co_await Fallback(conn, std::move(consumed));
    co_return Fail(Error::New("REALITY: client not authenticated"));
  }
  std::vector<Bytes> chain = {certificate_->For(*auth_key)};
  // The key is wiped as soon as the certificate for it exists; nothing after this line may use it.
  OPENSSL_cleanse(auth_key->data(), auth_key->size());
  auto tls = co_await component::tls::ServerConn::Handshake(conn, *hello, std::move(chain), certificate_->Key());
  if (!tls) co_return Fail(tls.error());
  co_return net::NetConnPtr(*tls);
}

Task<void> Builder::Fallback(net::NetConnPtr conn, Bytes consumed) const {
  auto dest = inner::HandleTcp(tunnel_, dest_, proxy_);
  if (!dest) {
    log::Debugln("[REALITY] dial %s: %s", dest_, dest.error().Text());
    co_return;
  }
  // The relay is the site's own traffic: no handshake deadline on it.
  conn->SetDeadline(kNoDeadline);
  if (limit_up_.bytes_per_sec != 0 || limit_down_.bytes_per_sec != 0) {
    auto paced = std::make_shared<PacedConn>(std::move(conn), limit_up_, limit_down_);
    // These bytes were read before the wrapper existed, so they are charged here and count towards
    // `after-bytes`.
    co_await paced->TakeUp(consumed.size());
    conn = std::move(paced);
  }
  // Must come before the relay, or dest would miss the start of the client's stream.
  if (co_await net::WriteAll(**dest, std::as_bytes(std::span(consumed)))) {
    (*dest)->Close();
    co_return;
  }
  co_await net::Relay(conn, *dest);
}

}  // namespace harlix::listener::reality
