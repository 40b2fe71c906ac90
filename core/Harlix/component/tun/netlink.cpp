/*
 * Builds route-netlink requests in a byte buffer, sends each over a socket of its own and waits
 * for the kernel's answer. Changes to links, addresses, routes and rules end with an
 * acknowledgement; listings ask for a dump and pass its messages to a function that picks out the
 * attributes it needs. Bulk deletion takes two passes: the dump copies the matching messages, then
 * each copy goes back as a delete request. The calls share no state but a counter of sequence
 * numbers.
 */
#include "Harlix/component/tun/netlink.h"

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

namespace harlix::component::tun::netlink {
namespace {

int AF(int family) { return family == 6 ? AF_INET6 : AF_INET; }

// One request message under construction.
class Request {
 public:
  // Lays down the header alone. Body has to come next, before any attribute, because it returns
  // the fixed place right behind the header.
  Request(std::uint16_t type, std::uint16_t flags) {
    buf_.resize(NLMSG_HDRLEN);
    Hdr()->nlmsg_type = type;
    Hdr()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    Hdr()->nlmsg_len = NLMSG_HDRLEN;
  }
  // Appends a zeroed T, so fields the caller leaves alone are 0. The pointer is good only until
  // the next Attr, which may move the buffer; callers fill the struct first and add attributes
  // afterwards.
  template <class T>
  T* Body() {
    Append(nullptr, sizeof(T));
    return reinterpret_cast<T*>(buf_.data() + NLMSG_HDRLEN);
  }
  // The attribute's length leaves out the padding, while the buffer grows by the padded size. The
  // string "tun0" with its terminator is 5 bytes: rta_len is 4 + 5 = 9, and the buffer grows by 4
  // + 8 = 12.
  void Attr(std::uint16_t type, const void* data, size_t len) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    Append(&a, sizeof a);
    Append(data, len);
  }
  void U32(std::uint16_t type, std::uint32_t v) { Attr(type, &v, sizeof v); }
  void Str(std::uint16_t type, const std::string& s) { Attr(type, s.c_str(), s.size() + 1); }
  nlmsghdr* Hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<char>& bytes() { return buf_; }

 private:
  // Updates nlmsg_len on each append, so the message can be sent at any point without a closing
  // step. Null data reserves zeroed room.
  void Append(const void* data, size_t len) {
    const size_t at = buf_.size();
    buf_.resize(at + NLMSG_ALIGN(len), 0);
    if (data) std::memcpy(buf_.data() + at, data, len);
    Hdr()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
  }
  std::vector<char> buf_;
};

// Sends `req` and reads replies until the acknowledgement or the end of a
// dump; `each` sees every data message.
Error Exchange(Request& req, const std::function<void(const nlmsghdr*)>& each = {}) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Error::FromErrno(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  static std::atomic<std::uint32_t> seq{1};
  // The number ties replies to this request; the atomic counter keeps concurrent callers from
  // sharing one.
  req.Hdr()->nlmsg_seq = seq.fetch_add(1);
  // Without this flag a successful change would get no answer, and the loop below would wait for
  // one indefinitely.
  req.Hdr()->nlmsg_flags |= NLM_F_ACK;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, req.bytes().data(), req.bytes().size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return Error::FromErrno(errno);
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    size_t left = static_cast<size_t>(n);
    // One datagram can carry many messages, and a dump can span many datagrams, so both loops are
    // needed. The messages point into buf, which the next recv overwrites: `each` must copy what
    // it wants to keep.
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != req.Hdr()->nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // An acknowledgement is an error message with code 0. Real errors are negative errno
        // values, so -17 becomes errno 17, EEXIST.
        if (e->error == 0) return {};
        return Error::FromErrno(-e->error);
      }
      if (each) each(h);
    }
  }
}

// T is the fixed struct between the netlink header and the attributes, and must fit the message
// type or the walk starts at the wrong byte. For rtmsg (12 bytes) a 44-byte message leaves 44 - 28
// = 16 bytes of attributes; RTA_NEXT counts len down as it goes.
template <class T>
void ForEachAttr(const nlmsghdr* h, const std::function<void(const rtattr*)>& f) {
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(T)));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(T)));
       RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    f(a);
  }
}

// A payload that is too short reads as 0.
std::uint32_t AttrU32(const rtattr* a) {
  std::uint32_t v = 0;
  if (RTA_PAYLOAD(a) >= sizeof v) std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

// The length is checked against the family first; a mismatch gives a default-constructed address.
netip::Addr AttrAddr(const rtattr* a, int family) {
  if (family == AF_INET && RTA_PAYLOAD(a) >= 4) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), RTA_DATA(a), 4);
    return netip::Addr::From4(b);
  }
  if (family == AF_INET6 && RTA_PAYLOAD(a) >= 16) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), RTA_DATA(a), 16);
    return netip::Addr::From16(b);
  }
  return {};
}

// The table of a route message (the attribute wins over the header byte).
std::uint32_t RouteTable(const nlmsghdr* h) {
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // The header field is a single byte and cannot hold an id such as 2022, so larger ids are found
  // only in the attribute.
  std::uint32_t table = rt->rtm_table;
  ForEachAttr<rtmsg>(h, [&](const rtattr* a) {
    if (a->rta_type == RTA_TABLE) table = AttrU32(a);
  });
  return table;
}

}  // namespace

Error SetLinkUp(int index, std::uint32_t mtu) {
  Request req(RTM_NEWLINK, 0);
  auto* ifi = req.Body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = IFF_UP;
  // The change mask limits the request to the up flag; the link's other flags stay as they are.
  ifi->ifi_change = IFF_UP;
  req.U32(IFLA_MTU, mtu);
  return Exchange(req);
}

Error AddAddress(int index, const netip::Prefix& prefix) {
  // With replace, an address the interface already has is updated instead of failing the call.
  Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = req.Body<ifaddrmsg>();
  const bool v4 = prefix.addr().Is4();
  ifa->ifa_family = static_cast<std::uint8_t>(v4 ? AF_INET : AF_INET6);
  ifa->ifa_prefixlen = static_cast<std::uint8_t>(prefix.bits());
  ifa->ifa_index = static_cast<std::uint32_t>(index);
  // Skips duplicate address detection, during which an IPv6 address is still tentative and not
  // usable as a normal source.
  ifa->ifa_flags = v4 ? 0 : IFA_F_NODAD;
  const size_t n = prefix.addr().BitLen() / 8;
  req.Attr(IFA_LOCAL, prefix.addr().data(), n);
  req.Attr(IFA_ADDRESS, prefix.addr().data(), n);
  if (!v4) req.U32(IFA_FLAGS, IFA_F_NODAD);
  return Exchange(req);
}

namespace {

// The protocol mark of the local routes this library adds (a number no
// routing daemon or iproute2 uses).
constexpr std::uint8_t kOwnLocalProtocol = 77;

// Shared by adding and deleting, so both describe a route with the same protocol, scope and type.
// A deletion therefore needs the same arguments as the addition.
Request RouteRequest(std::uint16_t msg, std::uint16_t flags, int table, const netip::Prefix& dst, int oif,
                     RouteType type) {
  Request req(msg, flags);
  auto* rt = req.Body<rtmsg>();
  const netip::Prefix masked = dst.Masked();
  rt->rtm_family = static_cast<std::uint8_t>(masked.addr().Is4() ? AF_INET : AF_INET6);
  rt->rtm_dst_len = static_cast<std::uint8_t>(masked.bits());
  // The table goes in the RTA_TABLE attribute instead, which has room for ids above 255.
  rt->rtm_table = RT_TABLE_UNSPEC;
  switch (type) {
    case RouteType::kUnicast:
      rt->rtm_protocol = RTPROT_BOOT, rt->rtm_scope = RT_SCOPE_LINK, rt->rtm_type = RTN_UNICAST;
      break;
    // A throw route ends the lookup in this table and lets the policy rules go on to the next one.
    // It leads to no device, so no RTA_OIF is added for it below.
    case RouteType::kThrow:
      rt->rtm_protocol = RTPROT_BOOT, rt->rtm_scope = RT_SCOPE_UNIVERSE, rt->rtm_type = RTN_THROW;
      break;
    case RouteType::kLocal:
      rt->rtm_protocol = kOwnLocalProtocol, rt->rtm_scope = RT_SCOPE_HOST, rt->rtm_type = RTN_LOCAL;
      break;
  }
  req.U32(RTA_TABLE, static_cast<std::uint32_t>(table));
  // A zero-length prefix is the default route, which is expressed by leaving the destination out.
  if (masked.bits() > 0) req.Attr(RTA_DST, masked.addr().data(), masked.addr().BitLen() / 8);
  if (type != RouteType::kThrow) req.U32(RTA_OIF, static_cast<std::uint32_t>(oif));
  return req;
}

}  // namespace

Error AddRoute(int table, const netip::Prefix& dst, int oif, RouteType type) {
  // A local route is never put over one the host has.
  const std::uint16_t flags = NLM_F_CREATE | (type == RouteType::kLocal ? NLM_F_EXCL : NLM_F_REPLACE);
  Request req = RouteRequest(RTM_NEWROUTE, flags, table, dst, oif, type);
  return Exchange(req);
}

Error DeleteRoute(int table, const netip::Prefix& dst, int oif, RouteType type) {
  // The kernel deletes a route only when its protocol matches the request's.
  Request req = RouteRequest(RTM_DELROUTE, 0, table, dst, oif, type);
  return Exchange(req);
}

namespace {

// Every route message of `family` in the kernel's dump.
Error DumpRoutes(int family, const std::function<void(const nlmsghdr*)>& each) {
  // The request names no table, so callers filter the messages by table themselves.
  Request req(RTM_GETROUTE, NLM_F_DUMP);
  req.Body<rtmsg>()->rtm_family = static_cast<std::uint8_t>(AF(family));
  return Exchange(req, each);
}

}  // namespace

Result<std::vector<netip::Prefix>> ListRoutes(int family, int table) {
  std::vector<netip::Prefix> out;
  Error e = DumpRoutes(family, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || RouteTable(h) != static_cast<std::uint32_t>(table)) return;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    netip::Addr dst = family == 6 ? netip::Addr::IPv6Unspecified() : netip::Addr::IPv4Unspecified();
    ForEachAttr<rtmsg>(h, [&](const rtattr* a) {
      if (a->rta_type == RTA_DST) dst = AttrAddr(a, rt->rtm_family);
    });
    out.emplace_back(dst, rt->rtm_dst_len);
  });
  if (e) return Fail(e);
  return out;
}

Error FlushTable(int family, int table) {
  // Collect the raw messages first, then delete each as the kernel gave it.
  std::vector<std::vector<char>> victims;
  Error e = DumpRoutes(family, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || RouteTable(h) != static_cast<std::uint32_t>(table)) return;
    const char* p = reinterpret_cast<const char*>(h);
    // Copied because h points into the receive buffer of Exchange.
    victims.emplace_back(p, p + h->nlmsg_len);
  });
  if (e) return e;
  Error last;
  for (auto& v : victims) {
    // A new header with the delete type goes in front of the old body, so the route's own
    // protocol, scope and attributes identify it.
    Request req(RTM_DELROUTE, 0);
    const size_t body = v.size() - NLMSG_HDRLEN;
    req.bytes().resize(NLMSG_HDRLEN + NLMSG_ALIGN(body), 0);
    std::memcpy(req.bytes().data() + NLMSG_HDRLEN, v.data() + NLMSG_HDRLEN, body);
    req.Hdr()->nlmsg_len = static_cast<std::uint32_t>(req.bytes().size());
    // One failure does not stop the rest; the last error is returned, even if later deletions
    // succeed.
    if (Error d = Exchange(req)) last = d;
  }
  return last;
}

Error AddRule(const Rule& rule) {
  // Exclusive: adding a rule that already exists fails instead of making a second one.
  Request req(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
  auto* fr = req.Body<fib_rule_hdr>();
  fr->family = static_cast<std::uint8_t>(AF(rule.family));
  // An unreachable rule ends the lookup with an error and needs no table; other rules name theirs
  // by attribute below.
  fr->action = rule.unreachable ? FR_ACT_UNREACHABLE : FR_ACT_TO_TBL;
  fr->table = RT_TABLE_UNSPEC;
  req.U32(FRA_PRIORITY, rule.priority);
  if (!rule.unreachable) req.U32(FRA_TABLE, rule.table);
  if (!rule.iif.empty()) req.Str(FRA_IIFNAME, rule.iif);
  if (rule.has_uid) {
    fib_rule_uid_range r{rule.uid_start, rule.uid_end};
    req.Attr(FRA_UID_RANGE, &r, sizeof r);
  }
  // Both selectors draw on the same port_start and port_end, so a rule matches the source port or
  // the destination port, not both; has_sport takes precedence.
  if (rule.has_sport || rule.has_dport) {
    fib_rule_port_range r{rule.port_start, rule.port_end};
    req.Attr(rule.has_sport ? FRA_SPORT_RANGE : FRA_DPORT_RANGE, &r, sizeof r);
  }
  return Exchange(req);
}

namespace {

Error DumpRules(int family, const std::function<void(const nlmsghdr*, std::uint32_t priority)>& each) {
  Request req(RTM_GETRULE, NLM_F_DUMP);
  req.Body<fib_rule_hdr>()->family = static_cast<std::uint8_t>(AF(family));
  return Exchange(req, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWRULE) return;
    // The kernel leaves the attribute out for priority 0, where its rule for the local table
    // normally sits.
    std::uint32_t prio = 0;
    ForEachAttr<fib_rule_hdr>(h, [&](const rtattr* a) {
      if (a->rta_type == FRA_PRIORITY) prio = AttrU32(a);
    });
    each(h, prio);
  });
}

}  // namespace

Result<std::vector<std::uint32_t>> ListRulePriorities(int family) {
  std::vector<std::uint32_t> out;
  Error e = DumpRules(family, [&](const nlmsghdr*, std::uint32_t prio) { out.push_back(prio); });
  if (e) return Fail(e);
  return out;
}

// Both ends are included: 9000 to 9010 covers eleven priorities, whoever added the rules. A range
// starting at 0 would take in the host's own rule for the local table.
Error DeleteRules(int family, std::uint32_t first, std::uint32_t last) {
  std::vector<std::vector<char>> victims;
  Error e = DumpRules(family, [&](const nlmsghdr* h, std::uint32_t prio) {
    if (prio < first || prio > last) return;
    const char* p = reinterpret_cast<const char*>(h);
    victims.emplace_back(p, p + h->nlmsg_len);
  });
  if (e) return e;
  Error result;
  for (auto& v : victims) {
    Request req(RTM_DELRULE, 0);
    const size_t body = v.size() - NLMSG_HDRLEN;
    req.bytes().resize(NLMSG_HDRLEN + NLMSG_ALIGN(body), 0);
    std::memcpy(req.bytes().data() + NLMSG_HDRLEN, v.data() + NLMSG_HDRLEN, body);
    req.Hdr()->nlmsg_len = static_cast<std::uint32_t>(req.bytes().size());
    // As in FlushTable, the remaining rules are still tried after a failure.
    if (Error d = Exchange(req)) result = d;
  }
  return result;
}

Result<int> DefaultRouteInterface(int family, int skip_index) {
  int best = 0;
  std::uint32_t best_metric = UINT32_MAX;
  Error e = DumpRoutes(family, [&](const nlmsghdr* h) {
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (h->nlmsg_type != RTM_NEWROUTE || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST ||
        RouteTable(h) != RT_TABLE_MAIN) {
      return;
    }
    int oif = 0;
    // A route without RTA_PRIORITY has metric 0, which is the most preferred.
    std::uint32_t metric = 0;
    ForEachAttr<rtmsg>(h, [&](const rtattr* a) {
      if (a->rta_type == RTA_OIF) oif = static_cast<int>(AttrU32(a));
      if (a->rta_type == RTA_PRIORITY) metric = AttrU32(a);
    });
    // With metrics 100 on index 2 and 600 on index 3, 2 wins; if 2 is the one to skip, 3 does. On
    // equal metrics the route dumped first is kept, and a route without RTA_OIF is passed over.
    if (oif == 0 || oif == skip_index || metric >= best_metric) return;
    best = oif;
    best_metric = metric;
  });
  if (e) return Fail(e);
  return best;
}

}  // namespace harlix::component::tun::netlink
