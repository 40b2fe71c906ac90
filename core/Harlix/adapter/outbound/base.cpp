/*
 * Supplies what outbound adapters share: default operations, dial options, an id and the UDP name
 * lookup. The connection operations here fail with one common "no support" error, so a derived
 * adapter overrides just those it offers. BaseOptionFrom condenses the configuration into the
 * stored options, from which DialOptions later builds the list for a dialer and ProxyInfo the
 * reported details. The id is made on first use and then stays the same.
 */
#include "Harlix/adapter/outbound/base.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/component/resolver/resolver.h"

namespace harlix::adapter::outbound {

// Returns one shared instance, built on the first call, so every refusal carries the same error.
const Error& ErrNoSupport() {
  static const Error e = Error::New("no support");
  return e;
}

BaseOption BaseOptionFrom(const std::string& name, const std::string& server, int port, constant::AdapterType type,
                          bool udp, const BasicOption& basic) {
  BaseOption o;
  o.name = name;
  // A colon in `server` means an IPv6 literal, which needs brackets to keep its port apart:
  // "2001:db8::1" with 443 becomes "[2001:db8::1]:443".
  const std::string host = server.find(':') != std::string::npos ? "[" + server + "]" : server;
  o.addr = host + ":" + std::to_string(port);
  o.type = type;
  o.udp = udp;
  o.interface_name = basic.interface_name;
  o.routing_mark = basic.routing_mark;
  o.tfo = basic.tfo;
  o.mptcp = basic.mptcp;
  o.prefer = constant::NewDNSPrefer(basic.ip_version);
  return o;
}

Base::Base(BaseOption opt) : opt_(std::move(opt)) {}

Task<Result<constant::ConnPtr>> Base::DialContext(ContextPtr, const constant::MetadataPtr&) {
  co_return Fail(ErrNoSupport());
}
Task<Result<constant::ConnPtr>> Base::DialContextWithDialer(ContextPtr, constant::Dialer&,
                                                            const constant::MetadataPtr&) {
  co_return Fail(ErrNoSupport());
}
bool Base::IsL3Protocol(const constant::MetadataPtr&) const { return false; }
Task<Result<constant::PacketConnPtr>> Base::ListenPacketContext(ContextPtr, const constant::MetadataPtr&) {
  co_return Fail(ErrNoSupport());
}
Task<Result<constant::PacketConnPtr>> Base::ListenPacketWithDialer(ContextPtr, constant::Dialer&,
                                                                   const constant::MetadataPtr&) {
  co_return Fail(ErrNoSupport());
}
Task<Result<net::NetConnPtr>> Base::StreamConnContext(ContextPtr, net::NetConnPtr, const constant::MetadataPtr&) {
  co_return Fail(ErrNoSupport());
}
constant::ProxyPtr Base::Unwrap(const constant::MetadataPtr&, bool) { return nullptr; }

Result<std::string> Base::MarshalJSON() const {
  // The ordered variant keeps insertion order, so "type" comes before "id" in the output.
  nlohmann::ordered_json j;
  j["type"] = opt_.type.String();
  j["id"] = Id();
  return j.dump();
}

constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo info;
  info.xudp = opt_.xudp;
  info.tfo = opt_.tfo;
  info.mptcp = opt_.mptcp;
  info.smux = false;
  info.interface_name = opt_.interface_name;
  info.routing_mark = opt_.routing_mark;
  return info;
}

// Adds an option only for a setting that differs from its default, so an adapter with nothing
// configured returns an empty list.
std::vector<component::dialer::Option> Base::DialOptions() const {
  namespace d = component::dialer;
  std::vector<d::Option> opts;
  if (!opt_.interface_name.empty()) opts.push_back(d::WithInterface(opt_.interface_name));
  if (opt_.routing_mark != 0) opts.push_back(d::WithRoutingMark(opt_.routing_mark));
  switch (opt_.prefer.value) {
    case constant::DNSPrefer::kIPv4Only:
      // The argument picks the family: true for IPv4 alone, false for IPv6 alone.
      opts.push_back(d::WithOnlySingleStack(true));
      break;
    case constant::DNSPrefer::kIPv6Only:
      opts.push_back(d::WithOnlySingleStack(false));
      break;
    case constant::DNSPrefer::kIPv4Prefer:
      opts.push_back(d::WithPreferIPv4());
      break;
    case constant::DNSPrefer::kIPv6Prefer:
      opts.push_back(d::WithPreferIPv6());
      break;
    default:
      break;
  }
  if (opt_.tfo) opts.push_back(d::WithTFO(true));
  if (opt_.mptcp) opts.push_back(d::WithMPTCP(true));
  return opts;
}

// Writes the address into the caller's metadata, so later steps can read `dst_ip` directly.
// Metadata that is already resolved costs no lookup, and on failure it is left unchanged.
Task<Error> Base::ResolveUDP(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  if (metadata->Resolved()) co_return Error();
  auto ip = co_await component::resolver::ResolveIP(ctx, metadata->host);
  if (!ip.has_value()) co_return Errorf("can't resolve ip: %w", ip.error());
  metadata->dst_ip = *ip;
  co_return Error();
}

std::string Base::Id() const {
  // call_once lets several threads ask for the id at the same time: one creates it, the others
  // wait and read the same string.
  std::call_once(id_once_, [this] { id_ = NewUUIDV6(); });
  return id_;
}

std::string NewUUIDV6() {
  using namespace std::chrono;
  // 100-nanosecond intervals since 1582-10-15, the UUID epoch.
  constexpr std::uint64_t kGregorianOffset = 0x01B21DD213814000ULL;
  const auto now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Nanoseconds are divided by 100 to get ticks of the UUID clock, then shifted from the Unix
  // epoch to the UUID one.
  const std::uint64_t ts = static_cast<std::uint64_t>(now / 100) + kGregorianOffset;
  common::utils::UUID u;
  // Fills all 16 bytes with random data; the code below overwrites the first eight and two bits of
  // the ninth. That leaves 62 random bits to tell apart ids made in the same tick.
  common::utils::FastRandRead(u.bytes);
  // time_high (32) | time_mid (16) | version 6 + time_low (12)
  const std::uint64_t t60 = ts & 0x0FFFFFFFFFFFFFFFULL;
  // The timestamp goes in with its highest bits first, so ids compared byte by byte sort by
  // creation time.
  u.bytes[0] = static_cast<std::uint8_t>(t60 >> 52);
  u.bytes[1] = static_cast<std::uint8_t>(t60 >> 44);
  u.bytes[2] = static_cast<std::uint8_t>(t60 >> 36);
  u.bytes[3] = static_cast<std::uint8_t>(t60 >> 28);
  u.bytes[4] = static_cast<std::uint8_t>(t60 >> 20);
  u.bytes[5] = static_cast<std::uint8_t>(t60 >> 12);
  // The version digit takes the upper half of this byte and pushes the last 12 timestamp bits
  // behind it: a timestamp ending in 0xABC gives the bytes 0x6A 0xBC.
  u.bytes[6] = static_cast<std::uint8_t>(0x60 | ((t60 >> 8) & 0x0F));
  u.bytes[7] = static_cast<std::uint8_t>(t60);
  // Keeps the low six random bits and sets the top two to binary 10, the UUID variant: 0xFF
  // becomes 0xBF.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u.String();
}

}  // namespace harlix::adapter::outbound
