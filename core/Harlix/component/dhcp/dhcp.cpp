/*
 * Learns a network interface's DNS servers with one DHCP discover and the first matching offer.
 * ResolveDNSFromDHCP drives it: it finds the interface, opens the client socket, starts ReadOffer
 * as a second task and broadcasts the message from BuildDiscover. ReadOffer puts the datagrams
 * through ParseOffer and hands the outcome back over a one-slot channel. The transaction number
 * ties the two messages together, since answers to other clients can reach the same port. The
 * socket is closed before the reader is awaited, whether or not the send succeeded.
 */
#include "Harlix/component/dhcp/dhcp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <random>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/dialer/options.h"
#include "Harlix/component/dialer/platform.h"

// GCC 12 reports mismatched deletes of some coroutine frames here, which Asio
// allocates and frees through its own pair of operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::component::dhcp {

namespace {

// RFC 2131 message layout: fixed header, then the magic cookie and options.
constexpr size_t kOpOffset = 0;
constexpr size_t kXidOffset = 4;
constexpr size_t kFlagsOffset = 10;
constexpr size_t kChaddrOffset = 28;
constexpr size_t kCookieOffset = 236;
constexpr size_t kOptionsOffset = 240;
constexpr size_t kMinDiscoverSize = 300;  // what BOOTP relays and servers expect at least
constexpr std::uint8_t kBootRequest = 1;
constexpr std::uint8_t kBootReply = 2;
constexpr std::uint8_t kEthernet = 1;
constexpr std::uint8_t kCookie[4] = {99, 130, 83, 99};

// Option codes (RFC 2132).
constexpr std::uint8_t kOptPad = 0;
constexpr std::uint8_t kOptSubnetMask = 1;
constexpr std::uint8_t kOptRouter = 3;
constexpr std::uint8_t kOptDNS = 6;
constexpr std::uint8_t kOptDomainName = 15;
constexpr std::uint8_t kOptMessageType = 53;
constexpr std::uint8_t kOptParameterList = 55;
constexpr std::uint8_t kOptEnd = 255;
constexpr std::uint8_t kDiscover = 1;
constexpr std::uint8_t kOffer = 2;

std::uint8_t At(std::span<const std::byte> b, size_t i) { return std::to_integer<std::uint8_t>(b[i]); }

std::uint32_t Xid(std::span<const std::byte> b) {
  return std::uint32_t{At(b, kXidOffset)} << 24 | std::uint32_t{At(b, kXidOffset + 1)} << 16 |
         std::uint32_t{At(b, kXidOffset + 2)} << 8 | At(b, kXidOffset + 3);
}

// The values of option `code`, concatenated over its occurrences (RFC 3396);
// nothing when the options are malformed.
std::optional<std::vector<std::uint8_t>> OptionValue(std::span<const std::byte> b, std::uint8_t code, bool& present) {
  std::vector<std::uint8_t> value;
  present = false;
  size_t i = kOptionsOffset;
  while (i < b.size()) {
    const std::uint8_t c = At(b, i);
    // Bytes after the end option are not looked at; a list that simply stops without one is
    // accepted too.
    if (c == kOptEnd) break;
    // A pad is a single byte without a length, so it must be skipped before the length is read.
    if (c == kOptPad) {
      ++i;
      continue;
    }
    if (i + 1 >= b.size()) return std::nullopt;
    const size_t len = At(b, i + 1);
    // An option at 250 that claims 200 bytes needs 452 bytes in all; in a 300-byte datagram the
    // whole list is refused rather than read past the buffer.
    if (i + 2 + len > b.size()) return std::nullopt;
    if (c == code) {
      present = true;
      for (size_t k = 0; k < len; ++k) value.push_back(At(b, i + 2 + k));
    }
    i += 2 + len;
  }
  return value;
}

// The interface index of the IP_PKTINFO control message in `oob`, -1 when
// there is none.
int ArrivalInterface(std::span<const std::byte> oob) {
  msghdr msg{};
  msg.msg_control = const_cast<std::byte*>(oob.data());
  msg.msg_controllen = oob.size();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out because the control data need not be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      return info.ipi_ifindex;
    }
  }
  return -1;
}

Error SetIntOption(int fd, int level, int name) {
  const int on = 1;
  if (::setsockopt(fd, level, name, &on, sizeof(on)) != 0) return Error::FromErrno(errno);
  return {};
}

using Offer = std::optional<std::vector<netip::Addr>>;

// Reads datagrams until the first offer for this exchange: its servers, or
// nothing when it names none or the socket failed (closed at the end of the
// exchange).
Task<void> ReadOffer(std::shared_ptr<common::socket::UdpConn> conn, std::uint32_t xid, iface::Interface in,
                     std::shared_ptr<Chan<Offer>> out) {
  std::vector<std::byte> buf(kMaxOfferSize);
  std::vector<std::byte> oob(256);
  for (;;) {
    auto got = co_await conn->ReadMsg(buf, oob);
    if (!got) break;
    // The socket is bound to the interface; the arrival check makes sure of it.
    if (ArrivalInterface(std::span(oob).first(got->oobn)) != in.Index) continue;
    auto offer = ParseOffer(std::span(buf).first(got->n), xid, in.HardwareAddr);
    // No value means the datagram is no matching offer, so reading goes on; an empty list is a
    // matching offer without servers and ends the exchange.
    if (!offer) continue;
    if (!offer->empty()) {
      out->TrySend(std::move(*offer));
      co_return;
    }
    break;
  }
  // The receiver is told of the failure too; otherwise it would wait until its context ends.
  out->TrySend(std::nullopt);
}

}  // namespace

const Error& ErrNotResponding() {
  static const Error e = Error::New("DHCP not responding", ErrorKind::kTimeout);
  return e;
}

const Error& ErrNotFound() {
  static const Error e = Error::New("DNS option not found", ErrorKind::kNotFound);
  return e;
}

std::vector<std::byte> BuildDiscover(std::uint32_t xid, std::span<const std::uint8_t> hardware_addr) {
  std::vector<std::uint8_t> m(kOptionsOffset, 0);
  m[kOpOffset] = kBootRequest;
  m[1] = kEthernet;
  // The address field holds 16 bytes; the copy below takes its count from this byte, so the two
  // cannot differ.
  m[2] = static_cast<std::uint8_t>(std::min<size_t>(hardware_addr.size(), 16));
  // Most significant byte first: 0x12345678 is stored as 12 34 56 78, the order Xid reads.
  for (int i = 0; i < 4; ++i) m[kXidOffset + i] = static_cast<std::uint8_t>(xid >> (24 - 8 * i));
  m[kFlagsOffset] = 0x80;  // broadcast: the client has no address the server could answer to yet
  std::copy_n(hardware_addr.begin(), m[2], m.begin() + kChaddrOffset);
  std::copy(std::begin(kCookie), std::end(kCookie), m.begin() + kCookieOffset);
  const std::uint8_t options[] = {kOptMessageType, 1,          kDiscover, kOptParameterList, 4,
                                  kOptSubnetMask,  kOptRouter, kOptDNS,   kOptDomainName,    kOptEnd};
  m.insert(m.end(), std::begin(options), std::end(options));
  // The 10 option bytes bring the message to 250; zeros, which are pad options, fill it to 300.
  if (m.size() < kMinDiscoverSize) m.resize(kMinDiscoverSize, kOptPad);
  const auto* p = reinterpret_cast<const std::byte*>(m.data());
  return {p, p + m.size()};
}

std::optional<std::vector<netip::Addr>> ParseOffer(std::span<const std::byte> b, std::uint32_t xid,
                                                   std::span<const std::uint8_t> hardware_addr) {
  // The size test comes first, because the reads up to the cookie are not checked again.
  if (b.size() < kOptionsOffset || At(b, kOpOffset) != kBootReply || Xid(b) != xid) return std::nullopt;
  if (!std::equal(std::begin(kCookie), std::end(kCookie), b.begin() + kCookieOffset,
                  [](std::uint8_t c, std::byte x) { return std::byte{c} == x; })) {
    return std::nullopt;
  }
  const size_t hlen = std::min<size_t>(At(b, 2), 16);
  // With the length capped at 16, a longer interface address never matches.
  if (hlen != hardware_addr.size()) return std::nullopt;
  for (size_t i = 0; i < hlen; ++i) {
    if (At(b, kChaddrOffset + i) != hardware_addr[i]) return std::nullopt;
  }
  bool present = false;
  auto type = OptionValue(b, kOptMessageType, present);
  // A missing type gives an empty value and a repeated one gives two bytes, so both fail the size
  // test.
  if (!type || type->size() != 1 || (*type)[0] != kOffer) return std::nullopt;
  auto dns = OptionValue(b, kOptDNS, present);
  if (!dns) return std::nullopt;
  std::vector<netip::Addr> out;
  if (dns->size() % 4 != 0) return out;  // not a list of IPv4 addresses
  for (size_t i = 0; i + 4 <= dns->size(); i += 4) {
    out.push_back(netip::Addr::From4({(*dns)[i], (*dns)[i + 1], (*dns)[i + 2], (*dns)[i + 3]}));
  }
  return out;
}

Result<iface::Interface> FindInterface(const std::string& name) {
  auto all = iface::Enumerate();
  if (!all) return Fail(all.error());
  for (auto& in : *all) {
    if (in.Name == name) return std::move(in);
  }
  return Fail(iface::ErrIfaceNotFound());
}

Result<std::shared_ptr<common::socket::UdpConn>> ListenDHCPClient(const iface::Interface& in) {
  const dialer::SockOpt bind = dialer::BindInterfaceOption(dialer::kThisPlatform, "udp4", in.Index, in.Name);
  const std::int32_t mark = dialer::DefaultRoutingMark();
  common::socket::ListenOptions options;
  options.control = [bind, mark](int fd) -> Error {
    // Port 68 may already be held by a DHCP client; with this option on both sockets the bind can
    // still succeed.
    if (Error e = SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR)) return e;
    // Without this the kernel refuses to send to 255.255.255.255.
    if (Error e = SetIntOption(fd, SOL_SOCKET, SO_BROADCAST)) return e;
    // Asks for the control message ArrivalInterface looks for; without it every datagram would
    // count as -1 and be dropped.
    if (Error e = SetIntOption(fd, IPPROTO_IP, IP_PKTINFO)) return e;
    if (auto m = dialer::RoutingMarkOption(dialer::kThisPlatform, mark); m && mark != 0) {
      if (Error e = dialer::SetSockOpt(fd, *m)) return e;
    }
    return dialer::SetSockOpt(fd, bind);
  };
  return common::socket::ListenUdp(netip::AddrPort(netip::Addr::IPv4Unspecified(), kClientPort), std::move(options));
}

Task<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(ContextPtr ctx, std::string name) {
  auto in = FindInterface(name);
  if (!in) co_return Fail(in.error());
  auto conn = ListenDHCPClient(*in);
  if (!conn) co_return Fail(conn.error());
  std::random_device random;
  const std::uint32_t xid = random();
  auto out = std::make_shared<Chan<Offer>>(1);
  // The reader is this call's; closing the socket ends it, and the call
  // waits for that before it returns.
  TaskGroup reader(ctx);
  // The socket pointer, the interface and the channel pointer are passed by value and live in the
  // reader's own frame.
  reader.Spawn(ReadOffer(*conn, xid, *in, out), "dhcp offer");
  const auto discover = BuildDiscover(xid, in->HardwareAddr);
  const net::SocketAddr to("udp", netip::AddrPort(netip::Addr::From4({255, 255, 255, 255}), kServerPort));
  auto sent = co_await (*conn)->WriteTo(discover, to);
  // Three layers: the outer one is empty when the send failed and nothing was awaited, the middle
  // one when the wait ended without a message, the inner one when the reader reported no servers.
  std::optional<std::optional<Offer>> got;
  if (sent) got = co_await out->Recv(kNoDeadline, ctx.get());
  (*conn)->Close();
  co_await reader.Shutdown();
  // Tested first, as got holds nothing after a failed send and must not be dereferenced.
  if (!sent) co_return Fail(sent.error());
  if (!*got) co_return Fail(ErrNotResponding());
  if (!**got) co_return Fail(ErrNotFound());
  co_return std::move(***got);
}

}  // namespace harlix::component::dhcp
