// The gRPC tunnel transport of the `grpc` network: a byte stream as one
// bidirectional gRPC call (POST "/<service>/Tun") over HTTP/2, every chunk
// one gRPC message whose protocol-buffers field 1 holds the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/transport/vmess/h2_client.h"
#include "Harlix/transport/vmess/tls.h"

namespace harlix::transport::gun {

// Frame header room WriteBuffer wants: 5 prefix bytes, the field tag and a
// varint of up to 10 bytes.
inline constexpr size_t kFrontHeadroom = 16;

struct Config {
  std::string ServiceName;        // empty: "GunService"
  std::string Host;               // host of the request URL
  std::string ClientFingerprint;  // browser hello; refused until the fingerprinted client exists
};

// How the transport reaches the server: (context, network, address) to a
// connection. The adapter's dial ignores the address and dials its server.
using DialFunc = std::function<Task<Result<net::NetConnPtr>>(ContextPtr, std::string, std::string)>;

class TransportWrap;
using TransportWrapPtr = std::shared_ptr<TransportWrap>;

// One HTTP/2 client transport per adapter: dials (and TLS-wraps, checking
// ALPN "h2") its own connections on demand, keeps them in its pool and
// carries many tunnel streams at once. Nothing is dialed yet. With `tls`
// null the transport speaks cleartext HTTP/2; TLS settings without roots
// of their own trust the engine's trust pool as it is at each dial.
// `sessions`: where a browser hello that offers resumption keeps and takes
// its tickets (the proxy's one store); none: no resumption.
TransportWrapPtr NewHTTP2Client(DialFunc dial, std::shared_ptr<const component::ca::TLSConfig> tls,
                                std::string client_fingerprint, vmess::ECHConfigPtr ech,
                                vmess::RealityConfigPtr reality,
                                std::shared_ptr<component::tls::SessionCache> sessions = nullptr);

// Cancels every request of the transport and force-closes its pooled
// connections; later streams fail at once. Only the first call acts.
void CloseTransport(const TransportWrapPtr& t);

// A tunnel stream on `t`, returned at once; the call is opened in the
// background. Failures surface on the first Read (and on Write once the
// request body is closed). The stream offers vmess::ExtendedWriter with a
// front headroom of 16 bytes.
net::NetConnPtr StreamGunWithTransport(const TransportWrapPtr& t, const Config& cfg);

// A private transport over the open `conn` (its dial always hands out this
// connection), one stream on it; closing the stream closes `conn`.
net::NetConnPtr StreamGunWithConn(net::NetConnPtr conn, std::shared_ptr<const component::ca::TLSConfig> tls,
                                  const Config& cfg, vmess::ECHConfigPtr ech, vmess::RealityConfigPtr reality,
                                  std::shared_ptr<component::tls::SessionCache> sessions = nullptr);

// What the inbound servers run for each tunnel stream; returns when done.
using ConnHandler = std::function<Task<void>(net::NetConnPtr)>;

// The server side, for vmess::ServeH2Conn: a request whose path is
// "/<service>/Tun", whose method is exactly POST and whose content type
// begins with "application/grpc" is answered 200 (content-type
// application/grpc, te trailers) and handed to `handler` as a stream
// connection; the response ends when the handler returns, and writes after
// that fail with errors::Closed(). Any other request goes to `fallback`
// (none: answered 404).
vmess::H2Handler NewServerHandler(std::string service_name, ConnHandler handler, vmess::H2Handler fallback);

// The message frame of n payload bytes: prefix (0, length 1 + v + n),
// field tag 0x0A and the varint of n. Returns the header size (6 + v).
size_t EncodeMessageHeader(std::span<std::byte> out, std::uint64_t n);
size_t MessageHeaderSize(std::uint64_t n);

// Reads a protocol-buffers varint from the front of `in`: the value and its
// size, or nothing (too short, or longer than 10 bytes: "invalid length").
Result<std::pair<std::uint64_t, size_t>> DecodeVarint(std::span<const std::byte> in);

}  // namespace harlix::transport::gun
