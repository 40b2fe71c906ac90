/*
 * Keeps a checked client profile and opens proxied connections with it. StoreConfig must succeed
 * before Start, and Start before Dial. Each Dial copies the profile and its key under the lock,
 * connects to one of the server's port bindings, opens a session with a SOCKS5 request for the
 * destination and, unless told not to wait, returns the stream only after the server's answer.
 */
#include "Harlix/transport/mieru/client.h"

#include <sodium.h>

#include <charconv>
#include <random>

#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/transport/mieru/stream.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::transport::mieru {
namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(10);

// Encodes the destination as in a SOCKS5 request: type, address, then port high byte first. An
// 11-letter host name with port 443 takes 15 bytes and ends in 1, 187. The caller has to ensure
// that a name fits its one length byte and that an IP has 4 or 16 bytes.
std::vector<std::uint8_t> SocksAddr(const AddrSpec& a) {
  const bool named = !a.host.empty();
  const std::string_view body =
      named ? std::string_view(a.host) : std::string_view(reinterpret_cast<const char*>(a.ip.data()), a.ip.size());
  std::vector<std::uint8_t> out(1 + (named ? 1 : 0) + body.size() + 2);
  size_t at = 0;
  out[at++] = named ? socks5::kAtypDomainName : (a.ip.size() == 4 ? socks5::kAtypIPv4 : socks5::kAtypIPv6);
  if (named) out[at++] = static_cast<std::uint8_t>(body.size());
  for (char c : body) out[at++] = static_cast<std::uint8_t>(c);
  out[at++] = static_cast<std::uint8_t>(a.port >> 8);
  out[at] = static_cast<std::uint8_t>(a.port);
  return out;
}

// A fixed port wins over a range. A range that cannot be parsed gives 0.
int PickPort(const PortBinding& b) {
  if (b.port != 0) return b.port;
  auto range = BeginAndEndPort(b.port_range);
  if (!range) return 0;
  // Both ends belong to the range, hence the 1: for 2000-2010 the draw is from 0 to 10.
  return range->first +
         static_cast<int>(randombytes_uniform(static_cast<std::uint32_t>(range->second - range->first + 1)));
}

}  // namespace

std::optional<std::pair<int, int>> BeginAndEndPort(const std::string& range) {
  const size_t dash = range.find('-');
  // Splits at the first dash, and each part must be a number to its last character, so "10-20-30"
  // and "-5" are both refused.
  if (dash == std::string::npos) return std::nullopt;
  auto number = [](std::string_view t) -> std::optional<int> {
    int v = 0;
    // Nine digits at most, so the value fits an int.
    if (t.empty() || t.size() > 9) return std::nullopt;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
  };
  auto begin = number(std::string_view(range).substr(0, dash));
  auto end = number(std::string_view(range).substr(dash + 1));
  if (!begin || !end) return std::nullopt;
  return std::pair{*begin, *end};
}

Error Client::StoreConfig(ClientProfile profile) {
  if (profile.user_name.empty() || profile.password.empty()) return Error::New("user name and password are required");
  // True when both are empty or both are set, so exactly one of the two is accepted.
  if (profile.ip_address.empty() == profile.domain_name.empty()) return Error::New("one server address is required");
  if (profile.port_bindings.empty()) return Error::New("a port binding is required");
  for (const auto& b : profile.port_bindings) {
    if (b.protocol != "TCP") return Error::New("only the TCP transport is supported");
  }
  // All checks and the key derivation come before the lock, so a refused profile leaves the stored
  // one in place and other callers do not wait for the derivation.
  const Key key = DeriveKey(profile.user_name, profile.password);
  std::lock_guard lk(mu_);
  profile_ = std::move(profile);
  key_ = key;
  return Error();
}

Result<ClientProfile> Client::LoadConfig() const {
  std::lock_guard lk(mu_);
  if (!profile_) return Fail(Error::New("no client config"));
  return *profile_;
}

Error Client::Start() {
  std::lock_guard lk(mu_);
  if (!profile_) return Error::New("no client config");
  if (!profile_->dialer) return Error::New("no dialer");
  // Nothing is connected here; this only lets Dial through.
  running_ = true;
  return Error();
}

Error Client::Stop() {
  // Stops new dials only. Streams already handed out keep working.
  running_ = false;
  return Error();
}

Task<Result<net::NetConnPtr>> Client::Dial(ContextPtr ctx, std::string network, AddrSpec dest) {
  if (!running_) co_return Fail(Error::New("mieru client is not running"));
  if (dest.host.size() > 255 || (dest.host.empty() && dest.ip.size() != 4 && dest.ip.size() != 16)) {
    co_return Fail(Error::New("mieru: invalid destination"));
  }
  ClientProfile profile;
  Key key;
  {
    // Copied so that the lock is not held while connecting. A profile stored meanwhile applies to
    // later dials. profile_ is set here because Start refuses to run without one and nothing
    // clears it.
    std::lock_guard lk(mu_);
    profile = *profile_;
    key = key_;
  }
  const auto& binding =
      profile.port_bindings[randombytes_uniform(static_cast<std::uint32_t>(profile.port_bindings.size()))];
  const int port = PickPort(binding);
  const std::string host = profile.ip_address.empty() ? profile.domain_name : profile.ip_address;
  // A host with a colon is an IPv6 literal and needs brackets to keep its own colons apart from
  // the port's.
  const std::string server = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                                 : host + ":" + std::to_string(port);
  auto underlay = co_await profile.dialer(ctx, server);
  if (!underlay) co_return Fail(underlay.error());

  // Zero marks "not drawn yet", so the loop repeats until the random id is something else.
  std::uint32_t session_id = 0;
  while (session_id == 0) session_id = randombytes_random();
  auto stream = std::make_shared<Stream>(*underlay, session_id, SegmentWriter(key),
                                         std::make_shared<SegmentReader>(std::vector<Key>{key}));
  // Announced before the request is sent, so the stream is already prepared when the answer comes.
  stream->ExpectAnswer();
  // SOCKS5 version, command and a reserved zero; the encoded destination follows. Any network
  // other than "udp" becomes a connect request.
  std::vector<std::byte> request{
      std::byte{5}, std::byte{network == "udp" ? socks5::kCmdUDPAssociate : socks5::kCmdConnect}, std::byte{0}};
  for (std::uint8_t b : SocksAddr(dest)) request.push_back(std::byte{b});
  const Segment open{SegmentType::kOpenSessionRequest, session_id, NowMinutes(), 0, {}};
  if (Error e = co_await stream->WriteSegments(std::span(&open, 1), request)) {
    stream->Close();
    co_return Fail(e);
  }
  // An unset mode counts as 0. In no-wait mode the stream is returned before the server has
  // accepted or refused the destination.
  if (profile.handshake_mode.value_or(0) != kHandshakeNoWait) {
    stream->SetReadDeadline(RuntimeNow() + kAnswerTimeout);
    Error e = co_await stream->AwaitAnswer();
    if (e) {
      stream->Close();
      co_return Fail(e);
    }
    // Without this the handshake's deadline would stay and make the caller's later reads time out.
    stream->SetReadDeadline(kNoDeadline);
  }
  co_return net::NetConnPtr(stream);
}

}  // namespace harlix::transport::mieru
