/*
 * Puts a mieru client behind the adapter interface. NewMieru validates the options and stores the
 * resulting profile in a client without starting it; the first dial does that through
 * EnsureClientIsRunning, which also adds the dialer for the underlying connections. TCP and UDP
 * both go through client_->Dial, but UDP resolves its target to an IP first and wraps the result
 * as a packet connection. Starting and Close share mu_, so they do not overlap.
 */
#include "Harlix/adapter/outbound/mieru.h"

#include <array>
#include <string_view>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/stream_dial.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/transport/mieru/packet.h"

namespace harlix::adapter::outbound {
namespace {

namespace mieru = transport::mieru;

// The position of a word is the number Keyword returns and the profile carries, so the order must
// not change: MULTIPLEXING_LOW gives 2. The same holds for kHandshake.
constexpr std::array<std::string_view, 5> kMultiplexing = {
    "MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW", "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH"};
constexpr std::array<std::string_view, 3> kHandshake = {"HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"};

// Returns the index of an exact, case-sensitive match. Empty text matches none of the words and
// gives nullopt, which stands for not set in the profile.
template <size_t N>
std::optional<int> Keyword(const std::array<std::string_view, N>& words, const std::string& text) {
  for (size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Takes an int, so a value such as 70000 is seen whole and not cut to 16 bits first.
bool InPortRange(int p) { return p >= 1 && p <= 65535; }

// The host name when there is one, else the IP in 4 or 16 bytes.
mieru::AddrSpec Destination(const std::string& host, const netip::Addr& ip, std::uint16_t port) {
  mieru::AddrSpec dest;
  dest.port = port;
  // Only one of host and ip gets filled, and a name wins over an address.
  if (!host.empty()) {
    dest.host = host;
  } else if (ip.Is4()) {
    const auto b = ip.As4();
    dest.ip.assign(b.begin(), b.end());
  } else {
    const auto b = ip.As16();
    dest.ip.assign(b.begin(), b.end());
  }
  return dest;
}

}  // namespace

// Returns the first fault found, so the order of the tests decides the message.
// BuildMieruClientConfig relies on the result and reads ports and keywords without checking them
// again.
Error ValidateMieruOption(const MieruOption& o) {
  if (o.name.empty()) return Error::New("name is empty");
  if (o.server.empty()) return Error::New("server is empty");
  // With the next test this demands exactly one of port and port_range.
  if (o.port == 0 && o.port_range.empty()) return Error::New("either port or port-range must be set");
  if (o.port != 0 && !o.port_range.empty()) return Error::New("port and port-range cannot be set at the same time");
  if (o.port != 0 && !InPortRange(o.port)) return Error::New("port must be between 1 and 65535");
  if (!o.port_range.empty()) {
    auto range = mieru::BeginAndEndPort(o.port_range);
    if (!range) return Error::New("invalid port-range format");
    if (!InPortRange(range->first)) return Error::New("begin port must be between 1 and 65535");
    if (!InPortRange(range->second)) return Error::New("end port must be between 1 and 65535");
    // Both ends can be in range and still be swapped, such as 3000 to 2000; equal ends are
    // allowed.
    if (range->second < range->first) return Error::New("begin port must be less than or equal to end port");
  }
  if (o.transport != "TCP") return Error::New("transport must be TCP");
  if (o.username.empty()) return Error::New("username is empty");
  if (o.password.empty()) return Error::New("password is empty");
  // Empty is let through as not set; anything else must be one of the listed words.
  if (!o.multiplexing.empty() && !Keyword(kMultiplexing, o.multiplexing)) {
    return Errorf("invalid multiplexing level: %s", o.multiplexing);
  }
  if (!o.handshake_mode.empty() && !Keyword(kHandshake, o.handshake_mode)) {
    return Errorf("invalid handshake mode: %s", o.handshake_mode);
  }
  return Error();
}

Result<mieru::ClientProfile> BuildMieruClientConfig(const MieruOption& o) {
  if (Error e = ValidateMieruOption(o)) return Fail(Errorf("failed to validate mieru option: %w", e));
  mieru::ClientProfile p;
  p.profile_name = o.name;
  p.user_name = o.username;
  p.password = o.password;
  // An IP literal and a domain name go into different profile fields, and only one of them is set.
  if (netip::Addr::Parse(o.server).has_value()) {
    p.ip_address = o.server;
  } else {
    p.domain_name = o.server;
  }
  mieru::PortBinding binding;
  // Validation left exactly one of the two set, so port 0 means that the range applies.
  if (o.port != 0) {
    binding.port = o.port;
  } else {
    binding.port_range = o.port_range;
  }
  p.port_bindings.push_back(std::move(binding));
  // An unknown word cannot get this far, so nullopt here can only come from an empty option.
  p.multiplexing = Keyword(kMultiplexing, o.multiplexing);
  p.handshake_mode = Keyword(kHandshake, o.handshake_mode);
  return p;
}

Mieru::Mieru(BaseOption base, MieruOption option, std::unique_ptr<mieru::Client> client)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)) {}

Mieru::~Mieru() { client_->Stop(); }

// Both dial methods call this before client_->Dial. The lock lets concurrent first dials start the
// client one at a time, and those that follow find it running. A failure before Start leaves it
// unstarted, so the next dial goes through the steps again.
Error Mieru::EnsureClientIsRunning() {
  std::lock_guard lk(mu_);
  if (client_->IsRunning()) return Error();
  // The dialer of the underlay connections, made afresh at each start.
  struct Dialers {
    component::dialer::Dialer plain;
    std::shared_ptr<constant::Dialer> dialer;
  };
  // plain is lent to BorrowDialerWithProxy below, so it is placed at its final heap address first.
  auto dialers = std::make_shared<Dialers>(Dialers{component::dialer::NewDialer(DialOptions()), nullptr});
  auto d = BorrowDialerWithProxy(dialers->plain, option_.basic.dialer_proxy);
  if (!d) return d.error();
  dialers->dialer = std::move(*d);
  auto profile = client_->LoadConfig();
  if (!profile) return profile.error();
  // Capturing the shared_ptr by value keeps plain and dialer alive for as long as the profile
  // holds this function. The connections it makes are tcp, also when the flow they carry is UDP.
  profile->dialer = [dialers](ContextPtr ctx, std::string address) {
    return dialers->dialer->DialContext(std::move(ctx), "tcp", std::move(address));
  };
  // Has to come before Start, since the profile stored by NewMieru has no dialer yet.
  if (Error e = client_->StoreConfig(std::move(*profile))) return e;
  if (Error e = client_->Start()) return Errorf("failed to start mieru client: %w", e);
  return Error();
}

Task<Result<constant::ConnPtr>> Mieru::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  if (Error e = EnsureClientIsRunning()) co_return Fail(e);
  auto dest = Destination(metadata->host, metadata->dst_ip, metadata->dst_port);
  auto c = co_await client_->Dial(std::move(ctx), "tcp", std::move(dest));
  if (!c) co_return Fail(Errorf("dial to %s failed: %w", metadata->RemoteAddress(), c.error()));
  co_return NewConn(*c, *this);
}

Task<Result<constant::PacketConnPtr>> Mieru::ListenPacketContext(ContextPtr ctx,
                                                                 const constant::MetadataPtr& metadata) {
  // Must come first, because the destination below is built from dst_ip alone, with an empty host.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  if (Error e = EnsureClientIsRunning()) co_return Fail(e);
  // Serves only the error text.
  const netip::AddrPort udp_addr(metadata->dst_ip, metadata->dst_port);
  auto dest = Destination("", metadata->dst_ip, metadata->dst_port);
  auto c = co_await client_->Dial(std::move(ctx), "udp", std::move(dest));
  if (!c) co_return Fail(Errorf("dial to %s failed: %w", udp_addr.String(), c.error()));
  auto pc = net::packet::NewThreadSafePacketConn(std::make_shared<mieru::PacketConn>(*c));
  co_return NewPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

constant::ProxyInfo Mieru::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

// Closing a client that is not running succeeds without calling Stop. A later dial would start the
// client again.
Error Mieru::Close() {
  std::lock_guard lk(mu_);
  if (client_->IsRunning()) return client_->Stop();
  return Error();
}

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option) {
  MieruOption opt = option;
  auto profile = BuildMieruClientConfig(opt);
  if (!profile) return Fail(Errorf("failed to build mieru client config: %w", profile.error()));
  auto client = std::make_unique<mieru::Client>();
  if (Error e = client->StoreConfig(std::move(*profile)))
    return Fail(Errorf("failed to store mieru client config: %w", e));
  int port = opt.port;
  // The base record takes one port, so a range is represented by its first: 3000 to 3010 gives
  // 3000. The result is used unchecked because validation has already parsed the same text.
  if (port == 0) port = mieru::BeginAndEndPort(opt.port_range)->first;
  BaseOption base = BaseOptionFrom(opt.name, opt.server, port, constant::AdapterType::kMieru, opt.udp, opt.basic);
  return std::make_shared<Mieru>(std::move(base), std::move(opt), std::move(client));
}

}  // namespace harlix::adapter::outbound
