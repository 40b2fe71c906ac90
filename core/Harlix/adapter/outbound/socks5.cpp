/*
 * Opens TCP streams and UDP associations through a SOCKS5 server. Both start on a stream to the
 * server, wrap it in TLS when tls_config_ is set, and run ClientHandshake under the caller's
 * context. For TCP that same stream then carries the data. For UDP it stays open as the control
 * connection, while SocksPacketConn exchanges datagrams with the relay address from the server's
 * reply. WatchControl ties the two lifetimes together: when the control connection ends, the
 * datagram socket is closed as well.
 */
#include "Harlix/adapter/outbound/socks5.h"

#include <cstring>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/stream_dial.h"
#include "Harlix/adapter/outbound/util.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/proxydialer/proxydialer.h"

namespace harlix::adapter::outbound {
namespace s5 = transport::socks5;
namespace {

// Applies to the TLS step of a UDP association; StreamConnContext runs its TLS handshake under the
// caller's context instead.
constexpr auto kUDPTLSHandshakeTimeout = std::chrono::seconds(5);

// Both overloads return views that own nothing, so the bytes behind them must stay alive until the
// awaited read or write is done.
std::span<std::byte> Bytes(std::uint8_t* p, size_t n) { return {reinterpret_cast<std::byte*>(p), n}; }
std::span<const std::byte> Bytes(const std::vector<std::uint8_t>& v) { return std::as_bytes(std::span(v)); }

// The datagram side of one UDP association: every datagram goes to the
// relay address the server named, wrapped in the SOCKS5 UDP header.
class SocksPacketConn final : public net::NetPacketConn {
 public:
  // `tcp_conn` carries no datagrams. It is held so that Close can end the association on the
  // server, and it must not be null.
  SocksPacketConn(net::NetPacketConnPtr pc, net::SocketAddr r_addr, net::NetConnPtr tcp_conn)
      : pc_(std::move(pc)), r_addr_(std::move(r_addr)), tcp_conn_(std::move(tcp_conn)) {}

  // The result counts the caller's bytes, not those on the wire. Eight bytes for an IPv4
  // destination leave as 3 + 7 + 8 = 18 bytes, and 8 is returned.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    const s5::Addr dst = s5::ParseAddrToSocksAddr(addr);
    auto packet = s5::EncodeUDPPacket(dst, std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()));
    if (!packet.has_value()) co_return Fail(packet.error());
    auto n = co_await pc_->WriteTo(Bytes(*packet), r_addr_);
    if (!n.has_value()) co_return Fail(n.error());
    co_return buf.size();
  }

  // The datagram is received into the caller's buffer with its header, so `buf` needs room for
  // both: 10 bytes more than the payload for an IPv4 source.
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await pc_->ReadFrom(buf);
    if (!r.has_value()) co_return Fail(r.error());
    const size_t n = r->first;
    const std::span<const std::uint8_t> datagram(reinterpret_cast<const std::uint8_t*>(buf.data()), n);
    auto view = s5::DecodeUDPPacket(datagram);
    if (!view.has_value()) co_return Fail(view.error());
    // A source given as a domain name has no socket address and fails this read. The socket stays
    // open, so the next call can still deliver the following datagram.
    auto from = s5::UDPAddr(view->addr);
    if (!from.has_value()) co_return Fail(Error::New("parse udp addr error"));
    // The 3 stands for two reserved bytes and the fragment number. A 16-byte datagram from an IPv4
    // source holds 16 - 7 - 3 = 6 bytes of payload.
    const size_t payload = n - view->addr.size() - 3;
    // Source and target lie in the same buffer and can overlap, which memcpy does not allow. The
    // move overwrites the header, so the sender's address has to be extracted before it.
    std::memmove(buf.data(), view->payload.data(), payload);
    co_return std::pair{payload, *from};
  }

  // Closing the control connection also makes the pending read in WatchControl fail, which ends
  // that task. The result reported is that of the datagram socket.
  Error Close() override {
    tcp_conn_->Close();
    return pc_->Close();
  }
  net::SocketAddr LocalAddr() const override { return pc_->LocalAddr(); }
  // Deadlines apply to the datagram socket alone; the control connection has to stay readable for
  // as long as the association lasts.
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

  // The association's watcher of the control connection; Close ends it.
  TaskGroup& Tasks() { return tasks_; }

 private:
  net::NetPacketConnPtr pc_;
  net::SocketAddr r_addr_;
  net::NetConnPtr tcp_conn_;
  // Declared last and therefore destroyed first, while the connections above still exist.
  TaskGroup tasks_;
};

// Reads and drops what the server sends on the control connection until it
// ends; then the association is over and both sockets are closed.
Task<void> WatchControl(net::NetConnPtr control, net::NetPacketConnPtr pc) {
  std::array<std::byte, 512> sink;
  while (true) {
    // What arrives has no meaning here. The read is there to notice the end of the stream or an
    // error, and either one leaves the loop.
    auto n = co_await control->Read(sink);
    if (!n.has_value()) break;
  }
  // Closing `pc` is what makes a waiting ReadFrom fail, so the caller learns that the association
  // is over. After SocksPacketConn::Close these are second calls on both objects, so Close has to
  // tolerate repetition.
  control->Close();
  pc->Close();
}

}  // namespace

// `target` must already be in wire form: address type, address, port. The spans and references are
// used across suspensions, so the caller keeps them alive until the task ends.
Task<Result<s5::Addr>> ClientHandshake(net::NetConn& c, std::span<const std::uint8_t> target, std::uint8_t command,
                                       const std::optional<Socks5User>& user) {
  // Version 5, one method offered, and its number: 2 for user name and password, 0 for none. The
  // choice depends on `user` being set, so an empty password still offers method 2.
  std::array<std::uint8_t, 3> buf{5, 1, static_cast<std::uint8_t>(user ? 2 : 0)};
  if (Error err = co_await net::WriteAll(c, Bytes(buf.data(), 3)); err) co_return Fail(err);
  if (Error err = co_await net::ReadFull(c, Bytes(buf.data(), 2)); err) co_return Fail(err);
  if (buf[0] != 5) co_return Fail(Error::New("SOCKS version error"));
  if (buf[1] == 2) {
    // Reached when the server picks method 2 although only method 0 was offered; there is nothing
    // to send it.
    if (!user) co_return Fail(Error::New("auth failed"));
    // Each length travels in a single byte, so 256 would be cast to 0 and garble the message. The
    // check comes before any of the credentials are written.
    if (user->username.size() > 255 || user->password.size() > 255) {
      co_return Fail(Error::New("rejected username/password"));
    }
    std::vector<std::uint8_t> req;
    // This 1 is the version of the password exchange, not of SOCKS. User "u" with password "pw"
    // becomes 1, 1, 'u', 2, 'p', 'w'.
    req.push_back(1);
    req.push_back(static_cast<std::uint8_t>(user->username.size()));
    req.insert(req.end(), user->username.begin(), user->username.end());
    req.push_back(static_cast<std::uint8_t>(user->password.size()));
    req.insert(req.end(), user->password.begin(), user->password.end());
    if (Error err = co_await net::WriteAll(c, Bytes(req)); err) co_return Fail(err);
    if (Error err = co_await net::ReadFull(c, Bytes(buf.data(), 2)); err) co_return Fail(err);
    if (buf[1] != 0) co_return Fail(Error::New("rejected username/password"));
  } else if (buf[1] != 0) {
    // Covers 0xFF, the server's answer when it accepts none of the offered methods, as well as any
    // method this client does not speak.
    co_return Fail(Error::New("SOCKS need auth"));
  }
  // The vector starts zeroed, which leaves req[2], the reserved byte, at the 0 it must have.
  std::vector<std::uint8_t> req(3 + target.size());
  req[0] = 5;
  req[1] = command;
  std::copy(target.begin(), target.end(), req.begin() + 3);
  if (Error err = co_await net::WriteAll(c, Bytes(req)); err) co_return Fail(err);
  // Reads version, reply code and reserved byte only. The address behind them varies in length
  // with its type and is left to ReadAddr.
  if (Error err = co_await net::ReadFull(c, Bytes(buf.data(), 3)); err) co_return Fail(err);
  // A refusal is a failure here, not a success the caller only notices on
  // its first read.
  if (buf[1] != 0) co_return Fail(s5::SocksError(buf[1]));
  // A CONNECT caller ignores this address, but it still has to be consumed: left unread, it would
  // show up as the first bytes of the tunnelled stream.
  co_return co_await s5::ReadAddr(c);
}

Socks5::Socks5(BaseOption base, Socks5Option option, component::ca::TLSConfigPtr tls_config)
    : Base(std::move(base)), option_(std::move(option)), tls_config_(std::move(tls_config)) {
  // The user name decides. A password configured without one leaves user_ empty, and the handshake
  // offers no authentication.
  if (!option_.username.empty()) user_ = Socks5User{option_.username, option_.password};
}

Task<Result<constant::ConnPtr>> Socks5::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  co_return co_await DialStream(std::move(ctx), *this, option_.basic.dialer_proxy, metadata);
}

// `dialer` is only referenced, so it must outlive the returned task.
Task<Result<constant::ConnPtr>> Socks5::DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                              const constant::MetadataPtr& metadata) {
  co_return co_await DialStreamWithDialer(std::move(ctx), *this, option_.basic.dialer_proxy, BorrowDialer(dialer),
                                          metadata);
}

constant::ProxyInfo Socks5::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

Task<Result<s5::Addr>> Socks5::ClientHandshakeContext(ContextPtr ctx, net::NetConnPtr c,
                                                      std::span<const std::uint8_t> target, std::uint8_t command) {
  auto guard = net::SetupContextForConn(ctx, c);
  auto r = co_await ClientHandshake(*c, target, command, user_);
  Error err = r.has_value() ? Error() : r.error();
  // Done has to run before the result is judged, since it can put the context's error into `err`
  // even when the handshake itself returned an address. That is why `err` is tested below and not
  // `r`.
  co_await guard.Done(&err);
  if (err) co_return Fail(err);
  co_return r;
}

Task<Result<net::NetConnPtr>> Socks5::StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                        const constant::MetadataPtr& metadata) {
  if (tls_config_) {
    auto tls = co_await TLSHandshake(c, tls_config_, ctx);
    if (!tls.has_value()) co_return Fail(Errorf("%s connect error: %w", Addr(), tls.error()));
    // From here on `c` is the TLS stream, so the handshake and the data of the returned connection
    // both travel inside it.
    c = *tls;
  }
  auto target = SerializesSocksAddr(*metadata);
  if (!target.has_value()) co_return Fail(target.error());
  const std::span<const std::uint8_t> addr(reinterpret_cast<const std::uint8_t*>(target->data()), target->size());
  auto bound = co_await ClientHandshakeContext(ctx, c, addr, s5::kCmdConnect);
  if (!bound.has_value()) co_return Fail(bound.error());
  co_return c;
}

Task<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(ContextPtr ctx,
                                                                  const constant::MetadataPtr& metadata) {
  // One dialer serves both the control connection and the datagram socket. When dialer_proxy is
  // set, the named proxy's dialer wraps the direct one and both go through it.
  std::shared_ptr<constant::Dialer> dialer =
      std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(DialOptions()));
  if (!option_.basic.dialer_proxy.empty()) {
    auto via = component::proxydialer::NewByName(option_.basic.dialer_proxy, dialer);
    if (!via.has_value()) co_return Fail(via.error());
    dialer = *via;
  }
  // Done before dialing, so a failure here costs no connection to the server.
  if (Error err = co_await ResolveUDP(ctx, metadata); err) co_return Fail(err);
  auto c = co_await dialer->DialContext(ctx, "tcp", Addr());
  if (!c.has_value()) co_return Fail(Errorf("%s connect error: %w", Addr(), c.error()));
  net::NetConnPtr control = *c;
  auto pc = co_await Associate(ctx, std::move(dialer), control);
  // Associate returns early at several points without closing anything. This one line covers them
  // all, using the raw connection even if Associate has put TLS over its own copy of the pointer.
  if (!pc.has_value()) control->Close();
  co_return pc;
}

// GCC 12 reports a mismatched delete of this coroutine's frame, which Asio
// allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<constant::PacketConnPtr>> Socks5::Associate(ContextPtr ctx, std::shared_ptr<constant::Dialer> dialer,
                                                        net::NetConnPtr control) {
  if (tls_config_) {
    // The TLS handshake has a limit of its own, whatever the caller allows.
    auto [tls_ctx, cancel] = Context::WithTimeout(Context::Background(), kUDPTLSHandshakeTimeout);
    auto tls = co_await TLSHandshake(control, tls_config_, tls_ctx);
    cancel();
    if (!tls.has_value()) co_return Fail(Errorf("client hanshake error: %w", tls.error()));
    control = *tls;
  }
  static constexpr std::uint8_t kAny[] = {s5::kAtypIPv4, 0, 0, 0, 0, 0, 0};
  auto bound = co_await ClientHandshakeContext(ctx, control, kAny, s5::kCmdUDPAssociate);
  if (!bound.has_value()) co_return Fail(Errorf("client hanshake error: %w", bound.error()));
  auto relay = s5::UDPAddr(*bound);
  // The relay must be given as an IP. A reply that names it by domain is refused here rather than
  // looked up.
  if (!relay.has_value() || !relay->AddrPort().IsValid()) co_return Fail(Error::New("invalid UDP bind address"));
  netip::AddrPort to = relay->AddrPort();
  if (to.addr().IsUnspecified()) {
    auto server = co_await ResolveUDPAddr(ctx, "udp", Addr(), constant::DNSPrefer::kIPv4Prefer);
    if (!server.has_value()) co_return Fail(server.error());
    to = netip::AddrPort(server->AddrPort().addr(), to.port());
  }
  auto pc = co_await dialer->ListenPacket(ctx, "udp", ":0", to);
  if (!pc.has_value()) co_return Fail(pc.error());
  net::NetPacketConnPtr socket = *pc;
  auto conn = std::make_shared<SocksPacketConn>(socket, net::SocketAddr("udp", to), control);
  // The watcher gets its own handles to both connections and belongs to the task group of `conn`,
  // so `conn` has to exist first.
  conn->Tasks().Spawn(WatchControl(control, socket), "socks5 udp control");
  // shared_from_this needs the adapter to be owned by a shared_ptr, as NewSocks5 arranges.
  co_return NewPacketConn(conn, std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

#pragma GCC diagnostic pop

// TLS settings are prepared once, so a bad certificate or fingerprint setting fails the
// construction and not a later dial. `tls` stays null when TLS is off, and the methods above take
// null to mean a plain connection.
Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option) {
  component::ca::TLSConfigPtr tls;
  if (option.tls) {
    auto cfg = std::make_shared<component::ca::TLSConfig>();
    cfg->server_name = option.server;
    cfg->insecure_skip_verify = option.skip_cert_verify;
    component::ca::Option o;
    o.tls_config = cfg;
    o.fingerprint = option.fingerprint;
    o.certificate = option.certificate;
    o.private_key = option.private_key;
    auto done = component::ca::GetTLSConfig(std::move(o));
    if (!done.has_value()) return Fail(done.error());
    tls = *done;
  }
  // Must come before `option` is moved into the adapter below, because it still reads the name,
  // server and port from it.
  BaseOption base =
      BaseOptionFrom(option.name, option.server, option.port, constant::AdapterType::kSocks5, option.udp, option.basic);
  return std::make_shared<Socks5>(std::move(base), std::move(option), std::move(tls));
}

}  // namespace harlix::adapter::outbound
