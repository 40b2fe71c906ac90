/*
 * Carries TCP connections and UDP flows through one ShadowsocksR server. NewShadowSocksR derives a
 * single key from the cipher choice and builds both plug-ins around it, so a bad entry fails
 * before anything is dialled. For TCP, StreamConnContext stacks the layers on a connection and
 * sends the destination through them. For UDP, ListenPacketWithDialer stacks them on a packet
 * connection, and SsrPacketConn adds an address to each payload going out and cuts one from each
 * reply. The cipher and plug-ins belong to the adapter and serve all its connections.
 */
#include "Harlix/adapter/outbound/shadowsocksr.h"

#include <cstring>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/stream_dial.h"
#include "Harlix/adapter/outbound/util.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/proxydialer/proxydialer.h"
#include "Harlix/transport/shadowsocks/shadowstream/conn.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::adapter::outbound {
namespace {

namespace ss = transport::shadowsocks;
namespace ssr = transport::shadowsocksr;

// A function-local static is built once, on first use, so both read paths can return the same
// error by reference.
const Error& ErrParseAddr() {
  static const Error e = Error::New("parse addr error", ErrorKind::kInvalid);
  return e;
}

// The IP address at the start of a reply datagram and its length.
std::optional<std::pair<net::SocketAddr, size_t>> SplitIPAddr(std::span<const std::byte> data) {
  const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  const auto a = transport::socks5::SplitAddr(b);
  // Either step may refuse the datagram, and the callers turn both refusals into the same error. A
  // domain name at the start ends here too, as the tests expect.
  if (a.empty()) return std::nullopt;
  auto addr = transport::socks5::UDPAddr(a);
  if (!addr) return std::nullopt;
  // The size covers the type byte, address and port: 1 + 4 + 2 = 7 for IPv4, 1 + 16 + 2 = 19 for
  // IPv6. The callers use it as the payload's offset.
  return std::pair{std::move(*addr), a.size()};
}

}  // namespace

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option) {
  BaseOption base = BaseOptionFrom(option.name, option.server, option.port, constant::AdapterType::kShadowsocksR,
                                   option.udp, option.basic);
  // The mapping makes "none" and "dummy" equivalent from here on, and error texts show the mapped
  // name.
  const std::string cipher_name = option.cipher == "none" ? "dummy" : option.cipher;
  auto cipher = ss::core::PickCipher(cipher_name, {}, option.password);
  if (!cipher.has_value()) {
    return Fail(Errorf("ssr %s cipher: %s initialize error: %w", base.addr, cipher_name, cipher.error()));
  }
  std::vector<std::uint8_t> key;
  int iv_size = 0;
  // The plug-ins need a key even when nothing is enciphered, so it is derived from the password
  // with length 16, and iv_size stays 0.
  if (cipher_name == "dummy") {
    key = ss::core::Kdf(option.password, 16);
  } else if (const auto* stream = dynamic_cast<const ss::core::StreamCipher*>(cipher->get())) {
    // Taking the key from the cipher itself keeps the plug-ins and the cipher on the same key;
    // aes-256-cfb gives 32 bytes.
    key = stream->Key();
    iv_size = static_cast<int>(stream->IVSize());
  } else {
    // Also "Dummy" or "DUMMY": only the exact lower-case name means none.
    return Fail(Errorf("%s is not none or a supported stream cipher in ssr", cipher_name));
  }
  ssr::obfs::Base obfs_base{option.server, option.port, key, iv_size, option.obfs_param};
  auto obfs = ssr::obfs::PickObfs(option.obfs, obfs_base);
  if (!obfs.has_value()) return Fail(Errorf("ssr %s initialize obfs error: %w", base.addr, obfs.error()));
  auto protocol = ssr::protocol::PickProtocol(option.protocol, {key, obfs->overhead, option.protocol_param});
  if (!protocol.has_value()) {
    return Fail(Errorf("ssr %s initialize protocol error: %w", base.addr, protocol.error()));
  }
  // The moves wait until here because `stream` points into the cipher and the error texts above
  // read base.addr.
  return std::make_shared<ShadowSocksR>(std::move(base), option, std::move(*cipher), std::move(obfs->obfs),
                                        std::move(*protocol));
}

ShadowSocksR::ShadowSocksR(BaseOption base, ShadowSocksROption option, ss::core::CipherPtr cipher,
                           ssr::obfs::ObfsPtr obfs, ssr::protocol::PluginPtr protocol)
    : Base(std::move(base)),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {}

constant::ProxyInfo ShadowSocksR::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

Task<Result<net::NetConnPtr>> ShadowSocksR::StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                              const constant::MetadataPtr& metadata) {
  auto guard = net::SetupContextForConn(ctx, c);
  c = obfs_->StreamConn(std::move(c));
  // Stays empty when the cipher is neither a stream nor an AEAD one, as with "none": no cipher
  // layer is added then, and the protocol plug-in gets an empty IV.
  std::vector<std::uint8_t> iv;
  Error err;
  if (const auto* stream = dynamic_cast<const ss::core::StreamCipher*>(cipher_.get())) {
    // The IV leaves with the first data, not in a segment of its own.
    auto sc = std::make_shared<ss::shadowstream::Conn>(std::move(c), stream->Family(), /*iv_own_write=*/false);
    // The IV is fetched before any write because the protocol plug-in takes it while wrapping.
    auto w = sc->ObtainWriteIV();
    if (w.has_value()) {
      iv.assign(w->begin(), w->end());
    } else {
      err = w.error();
    }
    c = std::move(sc);
  } else if (dynamic_cast<const ss::core::AeadCipher*>(cipher_.get())) {
    // NewShadowSocksR admits only "dummy" or a stream cipher, so this branch is for an adapter
    // built directly through the public constructor.
    err = Error::New("invalid connection type", ErrorKind::kInvalid);
  }
  if (!err) {
    c = protocol_->StreamConn(std::move(c), iv);
    // Serialized after the last layer is on, so the address is the first payload to pass through
    // all of them.
    auto addr = SerializesSocksAddr(*metadata);
    if (!addr.has_value()) {
      err = addr.error();
    } else {
      auto w = co_await c->Write(*addr);
      if (!w.has_value()) err = w.error();
    }
  }
  // Done gets the address of `err` and can change it, so the result is decided only afterwards.
  co_await guard.Done(&err);
  if (err) co_return Fail(err);
  co_return c;
}

Task<Result<constant::ConnPtr>> ShadowSocksR::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  co_return co_await DialStream(std::move(ctx), *this, option_.basic.dialer_proxy, metadata);
}

Task<Result<constant::ConnPtr>> ShadowSocksR::DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                                    const constant::MetadataPtr& metadata) {
  co_return co_await DialStreamWithDialer(std::move(ctx), *this, option_.basic.dialer_proxy, BorrowDialer(dialer),
                                          metadata);
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(ContextPtr ctx,
                                                                        const constant::MetadataPtr& metadata) {
  component::dialer::Dialer dialer = component::dialer::NewDialer(DialOptions());
  // The dialer lives in this coroutine's frame and is passed by reference. Awaiting here keeps the
  // frame alive until the inner call ends; handing its task back directly would leave the
  // reference dangling.
  co_return co_await ListenPacketWithDialer(std::move(ctx), dialer, metadata);
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                                           const constant::MetadataPtr& metadata) {
  auto d = BorrowDialerWithProxy(dialer, option_.basic.dialer_proxy);
  if (!d.has_value()) co_return Fail(d.error());
  // Both the destination and the server address are resolved before the socket is opened, so a
  // failed lookup leaves nothing to close.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  auto server = co_await ResolveUDPAddr(ctx, "udp", Addr(), Options().prefer);
  if (!server.has_value()) co_return Fail(server.error());
  auto pc = co_await (*d)->ListenPacket(ctx, "udp", ":0", server->AddrPort());
  if (!pc.has_value()) co_return Fail(pc.error());
  // The cipher sits next to the socket and the protocol outside it, so an outgoing datagram gets
  // its address first, then the protocol's framing, then the cipher.
  auto framed = protocol_->PacketConn(cipher_->PacketConn(net::packet::NewEnhancePacketConn(*pc)));
  auto conn = std::make_shared<SsrPacketConn>(std::move(framed), *server);
  co_return NewPacketConn(std::move(conn), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Task<Result<size_t>> SsrPacketConn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) {
  const auto a = transport::socks5::ParseAddrToSocksAddr(addr);
  if (a.empty()) co_return Fail(Error::New("invalid address", ErrorKind::kInvalid));
  std::vector<std::byte> out(a.size() + buf.size());
  std::memcpy(out.data(), a.data(), a.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!buf.empty()) std::memcpy(out.data() + a.size(), buf.data(), buf.size());
  auto w = co_await pc_->WriteTo(out, raddr_);
  if (!w.has_value()) co_return Fail(w.error());
  // Reports the payload's length without the address: 2 for the 9 bytes of "hi" above.
  co_return buf.size();
}

// The caller's buffer first takes address and payload together, so it needs up to 19 bytes more
// than the payload. The sender reported by the inner connection is replaced by the address found
// in the datagram.
Task<Result<std::pair<size_t, net::SocketAddr>>> SsrPacketConn::ReadFrom(std::span<std::byte> buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r.has_value()) co_return r;
  auto head = SplitIPAddr(buf.first(r->first));
  if (!head) co_return Fail(ErrParseAddr());
  const size_t n = r->first - head->second;
  // The ranges overlap when the payload is longer than the address, hence memmove and not memcpy.
  std::memmove(buf.data(), buf.data() + head->second, n);
  co_return std::pair{n, std::move(head->first)};
}

// Works on a lent buffer: it narrows the view instead of moving bytes, and leaves `put` in the
// result for the caller to release.
Task<net::packet::WaitReadResult> SsrPacketConn::WaitReadFrom() {
  auto r = co_await pc_->WaitReadFrom();
  // An error or an empty datagram goes back unchanged, with its `err` and `put`.
  if (r.data.empty()) co_return r;
  auto head = SplitIPAddr(r.data);
  if (!head) {
    // The error result carries no `put`, so the buffer has to be given back here; r.data must not
    // be read after this.
    if (r.put) r.put();
    co_return net::packet::WaitReadResult{{}, nullptr, std::move(r.addr), ErrParseAddr()};
  }
  r.data = r.data.subspan(head->second);
  r.addr = std::move(head->first);
  co_return r;
}

}  // namespace harlix::adapter::outbound
