// A Hysteria (version 3) server for the end-to-end tests only: no such
// server is packaged, and the engine has only the client. It listens on one
// or more loopback UDP ports as one QUIC endpoint, checks the client's
// password, grants the client's rates, relays TCP requests to loopback
// targets and UDP associations through datagrams, and writes how many
// packets each port received to a file (the port-hopping test reads it).
//
// Usage: hy1_server --ports P1,P2,... --cert C --key K --auth A [--obfs KEY] [--counts FILE]
//                   [--ech-keys FILE]
// With ECH keys (an "ECH KEYS" PEM file) the engine's own TLS answers every
// connection, taking the inner hello of a client that seals it.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Harlix/common/net/relay.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/component/ca/tls_server.h"
#include "Harlix/component/tls/ech_server.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/hysteria/hop.h"
#include "Harlix/transport/hysteria/obfs.h"
#include "Harlix/transport/hysteria/protocol.h"
#include "Harlix/transport/quic/errors.h"
#include "Harlix/transport/quic/transport.h"

namespace hy = harlix::transport::hysteria;
namespace quic = harlix::transport::quic;
namespace net = harlix::net;
using harlix::Error;
using harlix::Result;
using harlix::Task;

namespace {

// Joins several loopback UDP sockets into one QUIC endpoint and serves proxy clients on it.
// Packets read on the sockets meet in one queue that the QUIC listener reads, and replies leave
// through the socket that heard the client last. On a connection the first stream carries the
// hello with version, rates and password; only after it is accepted are further streams served, as
// TCP relays or UDP associations. Associations live in a per-connection table that the stream
// coroutines fill and the datagram reader searches. Main starts all this, then rewrites the counts
// file about every 100 ms until a signal sets the stop flag.
struct Options {
  std::vector<std::uint16_t> ports;
  std::string cert, key, auth, obfs, counts, ech_keys;
};

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every server port as one packet connection. The QUIC endpoint sees one
// fixed peer address (this server has one client at a time, whose source
// moves as it hops); replies go to where the client last sent from.
class MultiPortConn final : public net::NetPacketConn {
 public:
  // The counters take their size from the member socks_, not from the moved-from parameter, so
  // socks_ must stay declared before counts_. Atomics cannot be moved, which is why the vector is
  // built at its final size. One reader coroutine then runs per socket.
  explicit MultiPortConn(std::vector<net::NetPacketConnPtr> socks) : socks_(std::move(socks)), counts_(socks_.size()) {
    for (size_t i = 0; i < socks_.size(); ++i) harlix::testing::Spawn(Pump(i), "port reader");
  }
  // Hands out the next queued packet, whichever port it came in on. A packet longer than buf is
  // cut to fit, as a UDP read would do, and a closed queue becomes the Closed error.
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    auto p = co_await queue_.Recv();
    if (!p) co_return harlix::Fail(harlix::errors::Closed());
    const size_t n = std::min(buf.size(), p->size());
    std::memcpy(buf.data(), p->data(), n);
    co_return std::pair<size_t, net::SocketAddr>(n, kPeer);
  }
  // The address asked for is ignored, since it is just the fixed label from ReadFrom. Socket and
  // destination are copied together under the lock, which is released before the write suspends
  // the coroutine.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr&) override {
    net::SocketAddr to;
    size_t via = 0;
    {
      std::lock_guard lk(mu_);
      to = last_from_;
      via = last_sock_;
    }
    co_return co_await socks_[via]->WriteTo(buf, to);
  }
  Error Close() override {
    for (auto& s : socks_) s->Close();
    // ReadFrom waits on the queue and not on the sockets, so the queue must be closed too for a
    // waiting reader to end.
    queue_.Close();
    return {};
  }
  net::SocketAddr LocalAddr() const override { return socks_[0]->LocalAddr(); }
  // Deadlines are accepted but have no effect: a ReadFrom waits until a packet arrives or the
  // queue closes.
  Error SetDeadline(harlix::TimePoint) override { return {}; }
  Error SetReadDeadline(harlix::TimePoint) override { return {}; }
  Error SetWriteDeadline(harlix::TimePoint) override { return {}; }

  // Gives one line per socket in the order of --ports, so 17 packets on port 20000 read "20000
  // 17". The pumps may be counting meanwhile, hence the atomic loads.
  std::string Counts() {
    std::string out;
    for (size_t i = 0; i < socks_.size(); ++i) {
      out += std::to_string(socks_[i]->LocalAddr().Port()) + " " + std::to_string(counts_[i].load()) + "\n";
    }
    return out;
  }

 private:
  inline static const net::SocketAddr kPeer{"udp", *harlix::netip::AddrPort::Parse("127.0.0.1:1")};
  Task<void> Pump(size_t i) {
    for (;;) {
      // Each packet needs its own buffer because the buffer is moved into the queue below. 65535
      // bytes hold the largest UDP payload.
      std::vector<std::byte> buf(65535);
      auto r = co_await socks_[i]->ReadFrom(buf);
      if (!r.has_value()) {
        // A timeout is not the end of the socket; any other read error ends this pump and leaves
        // the other ports running.
        if (r.error().IsTimeout()) continue;
        co_return;
      }
      // Counted before queueing, so a packet that finds the queue full still shows in its port's
      // figure.
      ++counts_[i];
      buf.resize(r->first);
      {
        // Address and socket index change under one lock, so that a reply cannot pair one port's
        // socket with the client address seen on another.
        std::lock_guard lk(mu_);
        last_from_ = r->second;
        last_sock_ = i;
      }
      // The result is ignored: a packet that does not fit is lost as it could be on a network, and
      // QUIC's own retransmission covers it.
      queue_.TrySend(std::move(buf));
    }
  }
  std::vector<net::NetPacketConnPtr> socks_;
  std::vector<std::atomic<std::uint64_t>> counts_;
  harlix::Chan<std::vector<std::byte>> queue_{4096};
  std::mutex mu_;
  net::SocketAddr last_from_;
  size_t last_sock_ = 0;
};

// Reads big-endian bytes of any length up to 8: 01 BB gives 1 << 8 | 0xBB = 443. An empty span
// gives 0.
std::uint64_t BE(std::span<const std::byte> b) {
  std::uint64_t v = 0;
  for (std::byte x : b) v = v << 8 | static_cast<std::uint8_t>(x);
  return v;
}

// Appends the low width bytes of v, highest first: Put(out, 443, 2) shifts by 8 and then 0 and
// appends 01 BB. Bits above the width are dropped without notice.
void Put(std::vector<std::byte>& out, std::uint64_t v, int width) {
  for (int s = (width - 1) * 8; s >= 0; s -= 8) out.push_back(static_cast<std::byte>(v >> s));
}

// The text follows a two-byte big-endian length, so it has at most 65535 bytes. A length of zero
// returns an empty string without a second read.
Task<Result<std::string>> ReadLenText(net::NetConn& c) {
  std::array<std::byte, 2> len{};
  if (Error e = co_await net::ReadFull(c, len)) co_return harlix::Fail(e);
  std::string s(BE(len), '\0');
  if (!s.empty()) {
    Error e = co_await net::ReadFull(c, std::as_writable_bytes(std::span(s.data(), s.size())));
    if (e) co_return harlix::Fail(e);
  }
  co_return s;
}

// Lays out the status byte, a four-byte association id and a message with a two-byte length:
// Response(true, 7, "") is 01 00 00 00 07 00 00.
std::vector<std::byte> Response(bool ok, std::uint32_t id, std::string_view msg) {
  std::vector<std::byte> out{static_cast<std::byte>(ok ? 1 : 0)};
  Put(out, id, 4);
  Put(out, msg.size(), 2);
  for (char c : msg) out.push_back(static_cast<std::byte>(c));
  return out;
}

// One UDP association: a loopback socket; datagrams from the client go out
// through it, its answers come back as messages (fragmented when needed).
struct Association {
  std::shared_ptr<harlix::common::socket::UdpConn> sock;
  // Fed by DatagramReader alone, one datagram after another, so it needs no lock.
  hy::Defragger defrag;
};

// mu guards assocs and next_id. conn is set before the first coroutine gets the session and is
// only read afterwards. The shared pointers held by those coroutines keep the session alive until
// the last one ends.
struct Session {
  quic::ConnectionPtr conn;
  std::mutex mu;
  std::map<std::uint32_t, std::shared_ptr<Association>> assocs;
  // Ids start at 1; the answers to TCP requests carry 0.
  std::uint32_t next_id = 1;
};

Task<void> AssociationReader(std::shared_ptr<Session> s, std::uint32_t id, std::shared_ptr<Association> a) {
  std::vector<std::byte> buf(65535);
  std::uint16_t msg_id = 1;
  for (;;) {
    auto r = co_await a->sock->ReadFrom(buf);
    if (!r.has_value()) co_return;
    hy::UdpMessage m;
    m.session_id = id;
    m.host = r->second.AddrPort().addr().Unmap().String();
    m.port = r->second.Port();
    // A view into buf, not a copy, so the message and its fragments must be sent before the next
    // ReadFrom overwrites it.
    m.data = std::span(buf).first(r->first);
    Error e = s->conn->SendDatagram(m.Pack());
    // The message is tried whole first and split only when QUIC reports it too large, using the
    // size limit from that error. Other send errors drop the message, as UDP allows.
    if (auto big = e ? e.Detail<quic::DatagramTooLarge>() : nullptr) {
      // The counter goes from 65535 to 1, leaving out 0. Fragments of one message share the id,
      // which is how the receiver puts them together.
      if (++msg_id == 0) msg_id = 1;
      m.msg_id = msg_id;
      for (const auto& f : hy::FragUDPMessage(m, big->max_size)) s->conn->SendDatagram(f.Pack());
    }
  }
}

Task<void> DatagramReader(std::shared_ptr<Session> s) {
  for (;;) {
    auto d = co_await s->conn->ReceiveDatagram();
    if (!d.has_value()) break;
    auto m = hy::Unpack(*d);
    if (!m.has_value()) continue;
    std::shared_ptr<Association> a;
    {
      // The lock covers only the lookup. The copied pointer keeps the association alive across the
      // write below even if its stream ends and erases the entry.
      std::lock_guard lk(s->mu);
      auto it = s->assocs.find(m->session_id);
      if (it != s->assocs.end()) a = it->second;
    }
    if (!a) continue;
    // Feed yields nothing until the last missing fragment has come, so the loop moves on to the
    // next datagram.
    auto whole = a->defrag.Feed(*m);
    if (!whole) continue;
    // The host must be a literal address: a name does not parse and its message is dropped.
    auto ip = harlix::netip::Addr::Parse(whole->host);
    if (!ip.has_value() || !ip->IsLoopback()) continue;  // loopback targets only
    co_await a->sock->WriteTo(whole->data, net::SocketAddr("udp", harlix::netip::AddrPort(*ip, whole->port)));
  }
  // The connection is gone, so closing the sockets makes each AssociationReader's read fail and
  // end. The entries themselves are erased by their streams.
  std::lock_guard lk(s->mu);
  for (auto& [id, a] : s->assocs) a->sock->Close();
}

Task<void> ServeStream(std::shared_ptr<Session> s, quic::StreamPtr st) {
  std::array<std::byte, 1> kind{};
  if (Error e = co_await net::ReadFull(*st, kind)) co_return;
  auto host = co_await ReadLenText(*st);
  std::array<std::byte, 2> port{};
  // Carries a failed host read over to the port step, so the port is read only after a complete
  // host and both failures share one exit.
  Error port_error = host.has_value() ? Error() : host.error();
  if (!port_error) port_error = co_await net::ReadFull(*st, port);
  if (port_error) {
    st->Close();
    co_return;
  }
  // Kind 1 asks for a UDP association, whose host and port are read but not used; other values are
  // taken as a TCP request.
  if (static_cast<std::uint8_t>(kind[0]) == 1) {
    auto a = std::make_shared<Association>();
    a->sock = *harlix::common::socket::ListenUdp(*harlix::netip::AddrPort::Parse("127.0.0.1:0"));
    std::uint32_t id;
    {
      // The entry is in the table before the client learns its id, so even its first datagram
      // finds the association.
      std::lock_guard lk(s->mu);
      id = s->next_id++;
      s->assocs[id] = a;
    }
    co_await net::WriteAll(*st, Response(true, id, ""));
    harlix::testing::Spawn(AssociationReader(s, id, a), "association reader");
    // The association lives as long as its stream.
    std::array<std::byte, 512> sink{};
    // The bytes read are thrown away; the loop only waits for the stream to end or fail.
    for (;;) {
      auto r = co_await st->Read(sink);
      if (!r.has_value()) break;
    }
    a->sock->Close();
    std::lock_guard lk(s->mu);
    s->assocs.erase(id);
    co_return;
  }
  auto ip = harlix::netip::Addr::Parse(*host);
  if (!ip.has_value() || !ip->IsLoopback()) {
    co_await net::WriteAll(*st, Response(false, 0, "loopback targets only"));
    st->Close();
    co_return;
  }
  auto target =
      co_await harlix::common::socket::DialTcp(harlix::Context::Background(), harlix::netip::AddrPort(*ip, BE(port)));
  if (!target.has_value()) {
    co_await net::WriteAll(*st, Response(false, 0, target.error().Text()));
    st->Close();
    co_return;
  }
  // The client reads this answer before any payload, so it must be written before the relay
  // starts.
  co_await net::WriteAll(*st, Response(true, 0, ""));
  co_await net::Relay(st, *target);
}

Task<void> ServeConn(const Options* o, quic::ConnectionPtr conn) {
  auto control = co_await conn->AcceptStream();
  if (!control.has_value()) co_return;
  // One version byte, then the client's send rate in bytes 1 to 8 and its receive rate in bytes 9
  // to 16.
  std::array<std::byte, 17> head{};
  if (Error e = co_await net::ReadFull(**control, head)) co_return;
  auto auth = co_await ReadLenText(**control);
  if (!auth.has_value()) co_return;
  const std::uint64_t client_send = BE(std::span(head).subspan(1, 8));
  const std::uint64_t client_recv = BE(std::span(head).subspan(9, 8));
  const bool ok = static_cast<std::uint8_t>(head[0]) == hy::kProtocolVersion && *auth == o->auth;
  std::vector<std::byte> hello{static_cast<std::byte>(ok ? 1 : 0)};
  Put(hello, client_recv, 8);  // the server sends at the client's download rate
  Put(hello, client_send, 8);  // and receives at its upload rate
  const std::string msg = ok ? "welcome" : "wrong password";
  Put(hello, msg.size(), 2);
  for (char c : msg) hello.push_back(static_cast<std::byte>(c));
  co_await net::WriteAll(**control, hello);
  // A refused client still gets its answer with the reason, but no session and no stream service.
  if (!ok) co_return;
  auto s = std::make_shared<Session>();
  s->conn = conn;
  harlix::testing::Spawn(DatagramReader(s), "datagram reader");
  for (;;) {
    auto st = co_await conn->AcceptStream();
    if (!st.has_value()) break;
    harlix::testing::Spawn(ServeStream(s, *st), "stream");
  }
}

// Set from the signal handlers, which may do little more than store to such a flag; Main polls it.
std::atomic<bool> g_stop{false};

// Takes the options by value so that they live in this coroutine's frame, where the connection
// coroutines point. A setup failure prints its reason and returns 1.
Task<int> Main(Options o) {
  std::vector<net::NetPacketConnPtr> socks;
  for (std::uint16_t p : o.ports) {
    auto s = harlix::common::socket::ListenUdp(harlix::netip::AddrPort(*harlix::netip::Addr::Parse("127.0.0.1"), p));
    if (!s.has_value()) {
      std::fprintf(stderr, "listen %u: %s\n", p, s.error().Text().c_str());
      co_return 1;
    }
    net::NetPacketConnPtr pc = *s;
    if (!o.obfs.empty()) {
      auto key = std::as_bytes(std::span(o.obfs.data(), o.obfs.size()));
      pc = std::make_shared<hy::ObfsUDPConn>(
          pc, std::make_shared<hy::XPlusObfuscator>(std::vector<std::byte>(key.begin(), key.end())));
    }
    socks.push_back(pc);
  }
  auto multi = std::make_shared<MultiPortConn>(socks);
  quic::Config cfg;
  cfg.enable_datagrams = true;
  cfg.max_stream_window = 16 << 20;
  cfg.max_connection_window = 64 << 20;
  quic::ServerTls tls{o.cert, o.key, {"hysteria"}};
  if (!o.ech_keys.empty()) {
    auto keys =
        harlix::component::ca::LoadServerTLSConfig({FileText(o.cert), FileText(o.key), "", "", FileText(o.ech_keys)});
    if (!keys.has_value()) {
      std::fprintf(stderr, "ech keys: %s\n", keys.error().Text().c_str());
      co_return 1;
    }
    auto ech = harlix::component::tls::QuicEchServer(*keys);
    if (!ech.has_value()) {
      std::fprintf(stderr, "ech keys: %s\n", ech.error().Text().c_str());
      co_return 1;
    }
    tls.ech = *ech;
  }
  auto l = quic::Listen(multi, tls, cfg);
  if (!l.has_value()) {
    std::fprintf(stderr, "quic listen: %s\n", l.error().Text().c_str());
    co_return 1;
  }
  // Printed only once the endpoint listens, so a parent process can wait for it. The flush matters
  // because stdout to a pipe is buffered.
  std::printf("ready\n");
  std::fflush(stdout);
  // The lambda captures nothing and takes its values as parameters: these are copied into the
  // coroutine's frame, while captures would die with the temporary closure.
  harlix::testing::Spawn(
      [](std::shared_ptr<quic::Listener> l, const Options* o) -> Task<void> {
        for (;;) {
          auto c = co_await l->Accept();
          if (!c.has_value()) co_return;
          harlix::testing::Spawn(ServeConn(o, *c), "connection");
        }
      }(*l, &o),
      "accept");
  while (!g_stop) {
    co_await harlix::Sleep(std::chrono::milliseconds(100));
    if (!o.counts.empty()) {
      // The temporary stream is closed at the end of this statement, so the rename puts a complete
      // file in place and a reader does not meet a half-written one.
      std::ofstream(o.counts + ".tmp") << multi->Counts();
      std::rename((o.counts + ".tmp").c_str(), o.counts.c_str());
    }
  }
  (*l)->Close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Flags come in pairs with their values. An unknown flag is skipped with its value, and a last
  // flag without a value is not looked at. A port list that does not parse exits with 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--ports") {
      auto ports = hy::ParsePorts(v);
      if (!ports.has_value()) return 2;
      o.ports = *ports;
    } else if (k == "--cert") {
      o.cert = v;
    } else if (k == "--key") {
      o.key = v;
    } else if (k == "--auth") {
      o.auth = v;
    } else if (k == "--obfs") {
      o.obfs = v;
    } else if (k == "--counts") {
      o.counts = v;
    } else if (k == "--ech-keys") {
      o.ech_keys = v;
    }
  }
  std::signal(SIGTERM, [](int) { g_stop = true; });
  std::signal(SIGINT, [](int) { g_stop = true; });
  const int rc = harlix::BlockOn(Main(std::move(o)));
  harlix::Runtime::Shutdown();
  return rc;
}
