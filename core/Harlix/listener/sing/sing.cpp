/*
 * Turns what protocol servers decode into calls on the tunnel. A stream gets one metadata record
 * and is awaited; a datagram flow is read in a loop that hands over one packet per datagram, with
 * replies going back through a writer the flow's packets share. Reserved destinations are diverted
 * to ParseSpecialFqdn, which unwraps the stream and feeds the resulting streams and flows back
 * into NewConnection and NewPacketConnection, so a marker inside a session is unwrapped in turn.
 * Additions go on in a fixed order: the record's addresses, the listener's own, then the
 * connection's, so a later one wins.
 */
#include "Harlix/listener/sing/sing.h"

#include <cstring>

#include "Harlix/adapter/inbound/builder.h"
#include "Harlix/adapter/outbound/util.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/listener/inner/inner.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/mux/server.h"
#include "Harlix/transport/shadowsocks/uot/uot.h"
#include "Harlix/transport/socks5/socks5.h"
#include "Harlix/transport/vmessclient/client.h"
#include "Harlix/transport/vmessclient/mux_cool.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::listener::sing {
namespace {

namespace uot = transport::shadowsocks::uot;
namespace mux = transport::mux;
namespace inbound = adapter::inbound;

constexpr std::string_view kVmessMuxMarker = "v1.mux.cool";

// IPv4-mapped IPv6 addresses turned into IPv4, for raw record addresses.
net::SocketAddr Unmapped(const net::SocketAddr& a, std::string network) {
  if (!a.AddrPort().IsValid()) return a;
  return net::SocketAddr(std::move(network), netip::AddrPort(a.AddrPort().addr().Unmap(), a.AddrPort().port()));
}

// The reply path of one flow: emptied when the flow ends, so no reply
// reaches a closed connection.
struct WriterCell {
  // Guards `writer`, which WriteBack copies while the flow's reading loop may be clearing it.
  std::mutex mu;
  net::packet::EnhancePacketConnPtr writer;
};

// One datagram on its way through the tunnel. It owns the read buffer until Drop, and shares the
// reply path with the other packets of its flow, so it may outlive that flow: a late reply then
// gets an error.
class FlowPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  FlowPacket(std::shared_ptr<WriterCell> cell, net::SocketAddr r_addr, net::SocketAddr l_addr,
             net::packet::WaitReadResult read)
      : cell_(std::move(cell)), r_addr_(std::move(r_addr)), l_addr_(std::move(l_addr)), read_(std::move(read)) {}
  // Gives the buffer back even if the tunnel let the packet go without calling Drop.
  ~FlowPacket() override { Drop(); }

  std::span<const std::byte> Data() const override { return read_.data; }
  void Drop() override {
    // The callback is taken out before it is called, so a second Drop, such as the destructor's,
    // does nothing. The data view is cleared because it points into the buffer just given back.
    if (read_.put) std::exchange(read_.put, nullptr)();
    read_.data = {};
  }
  // The tunnel sees the flow's generated key here, not a socket's address; the address the flow
  // came in on is InAddr.
  net::SocketAddr LocalAddr() const override { return r_addr_; }
  net::SocketAddr InAddr() const override { return l_addr_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) override {
    // Checked before the writer, so an invalid address is reported as such even after the flow has
    // ended.
    if (!addr.IsValid()) co_return Fail(Error::New("address is invalid"));
    // The writer is copied under the lock and used after it is released: a mutex must not be held
    // across co_await, and the copy keeps the connection object alive if the flow ends while the
    // write is pending.
    net::packet::EnhancePacketConnPtr w;
    {
      std::lock_guard lock(cell_->mu);
      w = cell_->writer;
    }
    if (!w) co_return Fail(Error::New("writeBack to closed connection"));
    co_return co_await w->WriteTo(b, addr);
  }

 private:
  std::shared_ptr<WriterCell> cell_;
  net::SocketAddr r_addr_, l_addr_;
  net::packet::WaitReadResult read_;
};

// Each sub-stream and sub-flow of a multiplexed session comes back through
// the bridge as a connection of its own.
Task<void> SubStream(std::shared_ptr<ListenerHandler> h, net::NetConnPtr c, AddrRecord record,
                     inbound::Additions extra) {
  // ParseSpecialFqdn leaves the protocol empty for sub-streams, and it is filled in here. The
  // parameters are taken by value because the coroutine may run on after its caller's objects are
  // gone.
  record.protocol = std::string(h->Config().type.String());
  if (Error e = co_await h->NewConnection(std::move(c), std::move(record), std::move(extra))) h->NewError(e);
}
Task<void> SubFlow(std::shared_ptr<ListenerHandler> h, net::packet::EnhancePacketConnPtr pc, AddrRecord record,
                   inbound::Additions extra) {
  record.protocol = std::string(h->Config().type.String());
  if (Error e = co_await h->NewPacketConnection(std::move(pc), std::move(record), std::move(extra))) h->NewError(e);
}

}  // namespace

AddrRecord ConvertMetadata(const constant::Metadata& m) {
  AddrRecord r;
  r.protocol = std::string(m.type.String());
  r.source = net::SocketAddr("tcp", netip::AddrPort(m.src_ip, m.src_port));
  std::string host = m.host;
  // The host name wins over the IP, and "<nil>" stands in when there is neither, so the
  // destination is not left with an empty host.
  if (host.empty()) host = m.dst_ip.IsValid() ? m.dst_ip.String() : "<nil>";
  if (auto ip = netip::Addr::Parse(host); ip.has_value()) {
    r.destination = net::SocketAddr("tcp", netip::AddrPort(*ip, m.dst_port));
  } else {
    r.destination = net::SocketAddr("tcp", host, m.dst_port);
  }
  return r;
}

Task<Result<net::NetConnPtr>> Dialer::DialContext(ContextPtr, std::string network, std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Fail(Errorf("unsupported network %s", network));
  }
  co_return inner::HandleTcp(tunnel_, address, proxy_);
}

Task<Result<net::NetPacketConnPtr>> Dialer::ListenPacket(ContextPtr, std::string, std::string, netip::AddrPort) {
  co_return Fail(Error::New("unsupported ListenPacket"));
}

bool IsSpecialFqdn(std::string_view domain) {
  return domain == mux::kMarkerHost || domain == kVmessMuxMarker || domain == uot::kMagicAddress ||
         domain == uot::kMagicAddressV2;
}

// Decides what NewPacketConnection keeps to itself: for these errors, end of stream and resets
// included, it returns no error, so callers do not log a flow that merely finished.
bool ShouldIgnorePacketError(const Error& err) {
  return err.IsTimeout() || err.Is(ErrorKind::kEOF) || err.Is(ErrorKind::kClosed) || err.Is(ErrorKind::kReset) ||
         err.Is(ErrorKind::kCanceled) || err.Is(errors::ClosedPipe());
}

Result<std::shared_ptr<ListenerHandler>> ListenerHandler::New(ListenerConfig config) {
  // The constructor is private, which rules out make_shared. The handler must be owned by a
  // shared_ptr, since its methods call shared_from_this.
  return std::shared_ptr<ListenerHandler>(new ListenerHandler(std::move(config)));
}

void ListenerHandler::NewError(const Error& err) const {
  log::Warnln("%s listener get error: %s", config_.type.String(), err.Text());
}

Task<Error> ListenerHandler::NewConnection(net::NetConnPtr conn, AddrRecord record, inbound::Additions extra) {
  // Must come before the metadata is built: a marker is no real host, and the tunnel would try to
  // connect to it.
  if (!record.destination.Host().empty() && IsSpecialFqdn(record.destination.Host())) {
    co_return co_await ParseSpecialFqdn(std::move(conn), std::move(record), std::move(extra));
  }
  auto m = std::make_shared<constant::Metadata>();
  m->network = constant::NetWork::kTCP;
  m->type = config_.type;
  inbound::ApplyAdditions(
      *m, {inbound::WithDstAddr(Unmapped(record.destination, "tcp")),
           inbound::WithSrcAddr(Unmapped(record.source, "tcp")), inbound::WithInAddr(conn->LocalAddr())});
  inbound::ApplyAdditions(*m, config_.additions);
  inbound::ApplyAdditions(*m, extra);
  co_await config_.tunnel->HandleTCPConn(std::move(conn), std::move(m));
  co_return Error();
}

Task<Error> ListenerHandler::NewPacketConnection(net::packet::EnhancePacketConnPtr pc, AddrRecord record,
                                                 inbound::Additions extra, net::SocketAddr in_addr) {
  // A flow to the packet-addr marker carries each datagram's own address.
  if (record.destination.Host() == transport::vmessclient::kPacketAddrMarker) {
    pc = net::packet::NewEnhancePacketConn(transport::vmessclient::NewPacketAddrConn(pc));
  }
  // One id for the whole flow: its packets all carry the same key, while two flows from one client
  // address stay distinct.
  const std::string id = common::utils::NewUUIDV4().String();
  auto cell = std::make_shared<WriterCell>();
  cell->writer = pc;
  const net::SocketAddr r_addr = net::SocketAddr::Named(config_.type.String(), id);
  const net::SocketAddr l_addr = in_addr.IsValid() ? in_addr : pc->LocalAddr();
  Error result;
  while (true) {
    auto r = co_await pc->WaitReadFrom();
    if (r.err) {
      // A failed read may still carry a buffer, which no packet will own, so it is given back
      // here.
      if (r.put) r.put();
      if (!ShouldIgnorePacketError(r.err)) result = r.err;
      break;
    }
    // Copied first, because `r` is moved into the packet on the next line and its address is still
    // needed for the metadata.
    const net::SocketAddr dest = r.addr;
    auto packet = std::make_shared<FlowPacket>(cell, r_addr, l_addr, std::move(r));
    auto m = std::make_shared<constant::Metadata>();
    m->network = constant::NetWork::kUDP;
    m->type = config_.type;
    inbound::ApplyAdditions(
        *m, {inbound::WithDstAddr(Unmapped(dest, "udp")), inbound::WithSrcAddr(Unmapped(record.source, "udp"))});
    if (l_addr.IsValid()) inbound::ApplyAdditions(*m, {inbound::WithInAddr(l_addr)});
    inbound::ApplyAdditions(*m, config_.additions);
    inbound::ApplyAdditions(*m, extra);
    // Not awaited: the loop goes straight on to the next read, which is possible because the
    // packet owns its buffer.
    config_.tunnel->HandleUDPPacket(std::move(packet), std::move(m));
  }
  {
    // The cell is emptied before the connection is closed, so replies that start later get
    // "writeBack to closed connection" instead of reaching a closed one.
    std::lock_guard lock(cell->mu);
    cell->writer.reset();
  }
  pc->Close();
  co_return result;
}

namespace {

// Drops the session's error, unlike SubStream, which logs it; a failing session does not disturb
// the others on the stream.
Task<void> MuxCoolStream(std::shared_ptr<ListenerHandler> h, net::NetConnPtr conn, AddrRecord record,
                         inbound::Additions extra) {
  Error ignored = co_await h->NewConnection(std::move(conn), std::move(record), std::move(extra));
  (void)ignored;
}

Task<void> MuxCoolFlow(std::shared_ptr<ListenerHandler> h, net::NetPacketConnPtr flow, AddrRecord record,
                       inbound::Additions extra) {
  Error ignored = co_await h->NewPacketConnection(net::packet::NewEnhancePacketConn(std::move(flow)), std::move(record),
                                                  std::move(extra));
  (void)ignored;
}

}  // namespace

Task<Error> ListenerHandler::NewMuxCoolConnection(net::NetConnPtr conn, AddrRecord record, inbound::Additions extra) {
  auto self = shared_from_this();
  transport::vmessclient::MuxCoolHandlers handlers;
  // The handler may be called many times, so it copies `record` and `extra` for each session. It
  // passes them as arguments to a separate coroutine, whose frame then does not depend on the
  // lambda staying alive. Capturing `self` keeps the listener's handler alive as long.
  handlers.stream = [self, record, extra](net::NetConnPtr stream, net::SocketAddr destination) {
    return MuxCoolStream(self, std::move(stream), AddrRecord{record.protocol, record.source, std::move(destination)},
                         extra);
  };
  handlers.flow = [self, record, extra](net::NetPacketConnPtr flow, net::SocketAddr destination) {
    return MuxCoolFlow(self, std::move(flow), AddrRecord{record.protocol, record.source, std::move(destination)},
                       extra);
  };
  co_return co_await transport::vmessclient::ServeMuxCool(std::move(conn), std::move(handlers));
}

Task<Error> ListenerHandler::ParseSpecialFqdn(net::NetConnPtr conn, AddrRecord record, inbound::Additions extra) {
  // Treat this as a view into `record`: it must not be read once the destination is replaced or
  // the record moved. Each branch below returns, so none does.
  const std::string& host = record.destination.Host();
  if (host == uot::kMagicAddress) {
    auto pc = std::make_shared<uot::Conn>(conn, std::nullopt, /*client=*/false);
    record.destination = net::SocketAddr("udp", netip::AddrPort(netip::Addr::IPv4Unspecified(), 0));
    co_return co_await NewPacketConnection(std::move(pc), std::move(record), std::move(extra));
  }
  if (host == uot::kMagicAddressV2) {
    // The request precedes the datagrams and must be taken off the stream before the packet
    // connection starts reading. Its destination is copied out before the request itself is moved.
    auto req = co_await uot::ReadRequest(*conn);
    if (!req.has_value()) co_return req.error();
    record.destination = req->destination;
    auto pc = std::make_shared<uot::Conn>(conn, std::move(*req), /*client=*/false);
    co_return co_await NewPacketConnection(std::move(pc), std::move(record), std::move(extra));
  }
  if (host == mux::kMarkerHost) {
    const MuxOption& o = config_.mux_option;
    // A rate that does not parse counts as 0 instead of failing the session.
    mux::ServerOptions options{o.padding,
                               {o.brutal.enabled, adapter::outbound::StringToBps(o.brutal.up).value_or(0),
                                adapter::outbound::StringToBps(o.brutal.down).value_or(0)}};
    auto self = shared_from_this();
    const net::SocketAddr source = record.source;
    mux::ServerHandlers handlers{
        [self, source, extra](net::NetConnPtr stream, net::SocketAddr dest) {
          return SubStream(self, std::move(stream), AddrRecord{"", source, std::move(dest)}, extra);
        },
        [self, source, extra](net::packet::EnhancePacketConnPtr flow, net::SocketAddr dest) {
          return SubFlow(self, std::move(flow), AddrRecord{"", source, std::move(dest)}, extra);
        }};
    co_return co_await mux::ServeConn(std::move(conn), options, std::move(handlers));
  }
  if (host == kVmessMuxMarker)
    co_return co_await NewMuxCoolConnection(std::move(conn), std::move(record), std::move(extra));
  co_return Error::New("not special fqdn");
}

Task<void> ListenerHandler::HandleSocket(std::span<const std::uint8_t> target, net::NetConnPtr conn,
                                         inbound::Additions extra) {
  // The listener's additions are applied inside this call, so only `extra` remains to be added
  // below.
  auto m = inbound::NewSocket(target, *conn, config_.type, config_.additions);
  if (IsSpecialFqdn(m->host)) {
    AddrRecord record = ConvertMetadata(*m);
    // `conn` is copied, not moved, so that it can still be closed if the special destination
    // fails.
    Error e = co_await ParseSpecialFqdn(conn, std::move(record), std::move(extra));
    if (e) conn->Close();
    co_return;
  }
  inbound::ApplyAdditions(*m, extra);
  co_await config_.tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

}  // namespace harlix::listener::sing

#pragma GCC diagnostic pop
