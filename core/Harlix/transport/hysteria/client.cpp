/*
 * Carries TCP connections and UDP associations over one shared QUIC connection, which is dialled
 * on first use and replaced when a stream can no longer be opened on it. A dial takes a stream
 * through OpenStreamWithReconnect, writes its request and wraps the stream in a HyConn or
 * HyUDPConn. UDP payloads travel as datagrams: one reader per connection looks up the association
 * by session id, joins fragments and queues whole messages for ReadFrom. Each connection has its
 * own Sessions, so associations opened before a reconnect keep the table they were registered in.
 * After Close the client refuses further dials.
 */
#include "Harlix/transport/hysteria/client.h"

#include <charconv>
#include <random>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/hysteria/hop.h"
#include "Harlix/transport/quic/errors.h"
#include "Harlix/transport/quic/transport.h"

namespace harlix::transport::hysteria {

struct Client::Association {
  // Filled by HandleMessages and emptied by ReadFrom; closing it is what tells a waiting ReadFrom
  // that the association is over.
  Chan<Defragger::Complete> queue{1024};
  // Used only by the connection's datagram reader.
  Defragger defrag;
};

struct Client::Sessions {
  std::shared_mutex mu;  // never held across an await
  // Keyed by the session id from the server's response. Ids have meaning only within one
  // connection, hence one table for each.
  std::map<std::uint32_t, std::shared_ptr<Association>> table;
  quic::StreamPtr control;  // kept open, neither read nor written again
};

namespace {

constexpr std::uint64_t kCloseProtocolError = 1;
constexpr std::uint64_t kCloseAuthError = 2;

// A stream whose Close first abandons reading (code 0), then finishes sending.
void CloseStream(const quic::StreamPtr& s) {
  s->CancelRead(0);
  s->Close();
}

// The stream of one TCP request; with fast open the server's response is
// read before the first payload byte.
class HyConn final : public net::NetConn {
 public:
  HyConn(quic::StreamPtr s, bool established) : s_(std::move(s)), established_(established) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (!established_) {
      // Reached on the first Read with fast open. The response precedes the payload on the stream,
      // so it must be consumed before any byte is handed to the caller; a refusal shows up here
      // instead of in DialTCP.
      auto resp = co_await ReadServerResponse(*s_);
      if (!resp.has_value()) co_return Fail(resp.error());
      if (!resp->ok) co_return Fail(Errorf("connection rejected: %s", resp->message));
      established_ = true;
    }
    co_return co_await s_->Read(buf);
  }
  // Does not look at established_, so with fast open the payload can follow the request before the
  // server has answered.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return s_->Write(buf); }
  Error Close() override {
    CloseStream(s_);
    return {};
  }
  // Ends only the sending side, so the peer's remaining bytes can still be read; Close gives up
  // both directions.
  Error CloseWrite() override { return s_->CloseWrite(); }
  net::SocketAddr LocalAddr() const override { return s_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  const quic::StreamPtr s_;
  // Read and changed by Read alone, without a lock, so two reads of one connection must not
  // overlap.
  bool established_;
};

std::string PeerText(const std::string& host, std::uint16_t port) {
  return netip::JoinHostPort(host, std::to_string(port));
}

class HyUDPConn final : public UDPConn, public std::enable_shared_from_this<HyUDPConn> {
 public:
  HyUDPConn(quic::ConnectionPtr conn, quic::StreamPtr stream, std::shared_ptr<Client::Sessions> sessions,
            std::uint32_t id, std::shared_ptr<Client::Association> assoc)
      : conn_(std::move(conn)),
        stream_(std::move(stream)),
        sessions_(std::move(sessions)),
        id_(id),
        assoc_(std::move(assoc)) {}
  ~HyUDPConn() override { Close(); }

  Task<Result<std::pair<std::vector<std::byte>, std::string>>> ReadFrom() override {
    auto m = co_await assoc_->queue.Recv();
    if (!m) co_return Fail(Error::New("closed"));
    co_return std::pair(std::move(m->data), PeerText(m->host, m->port));
  }

  // Tries the message whole first and splits it only when the connection reports it as too large,
  // using the size limit that error carries.
  Task<Error> WriteTo(std::span<const std::byte> payload, const std::string& addr) override {
    auto hp = netip::SplitHostPort(addr);
    if (!hp.has_value()) co_return hp.error();
    unsigned port = 0;
    const std::string& ptext = hp->second;
    auto [end, ec] = std::from_chars(ptext.data(), ptext.data() + ptext.size(), port);
    // The text must be used up completely and fit 16 bits: "80x" stops before its end, and "70000"
    // parses but exceeds 65535. Parsing into an unsigned is what lets the second case be seen
    // before the cast.
    if (ptext.empty() || ec != std::errc() || end != ptext.data() + ptext.size() || port > 65535) {
      co_return Errorf("invalid port: %s", ptext);
    }
    UdpMessage m;
    m.session_id = id_;
    m.host = hp->first;
    m.port = static_cast<std::uint16_t>(port);
    m.data = payload;
    Error e = conn_->SendDatagram(m.Pack());
    auto too_large = e ? e.Detail<quic::DatagramTooLarge>() : nullptr;
    // Covers two outcomes: e is empty when the datagram was sent, and otherwise holds a failure
    // that splitting would not cure.
    if (!too_large) co_return e;
    thread_local std::mt19937 rng{std::random_device{}()};
    // Drawn from 1 to 65535, so never 0, and set before the split so that FragUDPMessage receives
    // the message with its id.
    m.msg_id = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(1, 65535)(rng));
    const auto frags = FragUDPMessage(m, too_large->max_size);
    if (frags.empty()) co_return Error::New("udp message too large");
    for (const auto& f : frags) {
      // A failure stops here with the earlier fragments already sent; they are not taken back.
      if (Error fe = conn_->SendDatagram(f.Pack())) co_return fe;
    }
    co_return Error();
  }

  Error Close() override {
    // Close can come from the caller, the stream watcher and the destructor; the exchange lets
    // only the first one do the work.
    if (closed_.exchange(true)) return {};
    {
      std::unique_lock lk(sessions_->mu);
      auto it = sessions_->table.find(id_);
      // The entry is erased only if it is still this association. If the server gave id 7 to a
      // newer one, DialUDP has replaced the entry, and a late Close of the old one must leave it
      // alone.
      if (it != sessions_->table.end() && it->second == assoc_) sessions_->table.erase(it);
    }
    assoc_->queue.Close();
    CloseStream(stream_);
    return {};
  }

  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }

 private:
  const quic::ConnectionPtr conn_;
  const quic::StreamPtr stream_;
  const std::shared_ptr<Client::Sessions> sessions_;
  const std::uint32_t id_;
  const std::shared_ptr<Client::Association> assoc_;
  std::atomic<bool> closed_{false};
};

// Reads the association's stream until it fails, then ends the association.
Task<void> WatchAssociation(std::weak_ptr<HyUDPConn> weak, quic::StreamPtr stream) {
  // What arrives is thrown away: the stream carries nothing more for the association, and only the
  // failing read matters.
  std::vector<std::byte> buf(1024);
  for (;;) {
    auto r = co_await stream->Read(buf);
    if (!r.has_value()) break;
  }
  // The weak pointer keeps this task from holding the association open. When the caller drops it,
  // the destructor closes the stream, and there is nothing left to close here.
  if (auto c = weak.lock()) c->Close();
}

// The datagram reader of one connection.
Task<void> HandleMessages(quic::ConnectionPtr conn, std::shared_ptr<Client::Sessions> sessions) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d.has_value()) co_return;
    auto m = Unpack(*d);
    if (!m.has_value()) continue;
    // The shared pointer is copied under the lock and used after it, so a Close in between cannot
    // free the association while Feed runs.
    std::shared_ptr<Client::Association> assoc;
    {
      std::shared_lock lk(sessions->mu);
      auto it = sessions->table.find(m->session_id);
      if (it != sessions->table.end()) assoc = it->second;
    }
    if (!assoc) continue;
    auto complete = assoc->defrag.Feed(*m);
    // Not awaited, so an association whose caller reads slowly does not hold up datagrams meant
    // for the others.
    if (complete) assoc->queue.TrySend(std::move(*complete));
  }
}

}  // namespace

Client::Client(ClientConfig config) : config_(std::move(config)) {}

Client::~Client() { Close(); }

// Builds the packet connection the settings ask for, then dials QUIC over it. An empty protocol
// means "udp", and port hopping applies only there.
Task<Result<quic::ConnectionPtr>> Client::QUICDial(const ClientConfig& cfg, PacketDialerPtr dialer) {
  auto remote = co_await dialer->RemoteAddr(cfg.server_addr);
  if (!remote.has_value()) co_return Fail(remote.error());
  net::NetPacketConnPtr pc;
  net::SocketAddr to = *remote;
  if (cfg.protocol.empty() || cfg.protocol == "udp") {
    if (!cfg.server_ports.empty()) {
      auto hop =
          co_await HopPacketConn::New(remote->String(), cfg.server_ports, cfg.hop_interval, cfg.obfuscator, dialer);
      if (!hop.has_value()) co_return Fail(hop.error());
      // With hopping, QUIC is given the hop connection's own address as its peer instead of the
      // resolved one.
      to = (*hop)->HopAddr();
      pc = std::move(*hop);
    } else {
      auto raw = co_await dialer->ListenPacket(*remote);
      if (!raw.has_value()) co_return Fail(raw.error());
      pc = cfg.obfuscator ? std::make_shared<ObfsUDPConn>(*raw, cfg.obfuscator) : *raw;
    }
  } else if (cfg.protocol == "wechat-video") {
    auto raw = co_await dialer->ListenPacket(*remote);
    if (!raw.has_value()) co_return Fail(raw.error());
    ObfuscatorPtr obfs = cfg.obfuscator ? cfg.obfuscator : std::make_shared<DummyObfuscator>();
    pc = std::make_shared<ObfsWeChatUDPConn>(*raw, std::move(obfs));
  } else if (cfg.protocol == "faketcp") {
    co_return Fail(Error::New("faketcp is not supported on this platform"));
  } else {
    co_return Fail(Errorf("unsupported protocol: %s", cfg.protocol));
  }
  // Kept in a local so that the raw pointer given to Dial stays valid across the await.
  const ContextPtr ctx = dialer->Ctx();
  // The connection owns its socket: closing it closes the packet connection.
  auto conn = co_await quic::Dial(pc, to, cfg.tls, cfg.quic, ctx.get());
  if (!conn.has_value()) {
    // The dial failed, so no connection took over the socket and it has to be closed here.
    pc->Close();
    co_return Fail(conn.error());
  }
  co_return *conn;
}

// Dials, opens the control stream and exchanges hellos; conn_ and sessions_ change only after the
// server has accepted. The caller holds reconnect_mu_, so two attempts do not run at once.
Task<Error> Client::ConnectToServer(PacketDialerPtr dialer) {
  auto conn = co_await QUICDial(config_, dialer);
  if (!conn.has_value()) co_return conn.error();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto control = co_await (*conn)->OpenStreamSync(ctx.get());
  cancel();
  if (!control.has_value()) {
    (*conn)->CloseWithError(kCloseProtocolError, "protocol error");
    co_return control.error();
  }
  Error e = co_await WriteClientHello(**control, config_.send_bps, config_.recv_bps, config_.auth);
  // Starts out holding the write's error, so the check below handles a failed write and a failed
  // read alike; after a good write it is overwritten.
  Result<ServerHello> hello = Fail(e);
  if (!e) hello = co_await ReadServerHello(**control);
  if (!hello.has_value()) {
    (*conn)->CloseWithError(kCloseProtocolError, "protocol error");
    co_return hello.error();
  }
  // The rate comes from the server's hello, so the sender can be chosen only now, before the
  // connection is published for requests.
  if (hello->ok && config_.congestion_factory) {
    (*conn)->SetCongestionSender(config_.congestion_factory(hello->recv_bps));
  }
  if (!hello->ok) {
    (*conn)->CloseWithError(kCloseAuthError, "auth error");
    co_return Errorf("auth error: %s", hello->message);
  }
  auto sessions = std::make_shared<Sessions>();
  sessions->control = *control;
  {
    std::lock_guard lk(state_mu_);
    // Close may have run during the handshake, when conn_ did not yet hold this connection.
    // Without this check the new connection would outlive the closed client.
    if (closed_) {
      (*conn)->CloseWithError(0, "");
      co_return Error::New("closed");
    }
    conn_ = *conn;
    sessions_ = sessions;
  }
  tasks_.Spawn(HandleMessages(*conn, sessions), "hysteria datagrams");
  co_return Error();
}

Task<Result<Client::Opened>> Client::OpenStreamWithReconnect(PacketDialerPtr dialer) {
  // Held across the awaits, so dials that start together make one connection: the later ones find
  // conn_ set and go straight to opening a stream.
  auto guard = co_await reconnect_mu_.Lock();
  quic::ConnectionPtr conn;
  {
    std::lock_guard lk(state_mu_);
    if (closed_) co_return Fail(Error::New("closed"));
    conn = conn_;
  }
  if (!conn) {
    Error e = co_await ConnectToServer(dialer);
    if (e) co_return Fail(e);
  }
  for (int attempt = 0;; ++attempt) {
    Opened o;
    {
      // Read again on each pass, because a reconnect replaces both. Taking them under one lock
      // keeps the connection paired with its own table.
      std::lock_guard lk(state_mu_);
      o.conn = conn_;
      o.sessions = sessions_;
    }
    auto s = o.conn->OpenStream();
    if (s.has_value()) {
      o.stream = *s;
      co_return o;
    }
    // The server's stream limit is a temporary refusal: the connection stays.
    if (attempt > 0 || s.error().Is(quic::ErrStreamLimit())) co_return Fail(s.error());
    // Reached only on the first pass: a failed open gets one new connection, and a second failure
    // goes to the caller.
    Error e = co_await ConnectToServer(dialer);
    if (e) co_return Fail(e);
  }
}

Task<Result<net::NetConnPtr>> Client::DialTCP(const std::string& host, std::uint16_t port, PacketDialerPtr dialer) {
  auto o = co_await OpenStreamWithReconnect(std::move(dialer));
  if (!o.has_value()) co_return Fail(o.error());
  Error e = co_await WriteClientRequest(*o->stream, false, host, port);
  if (e) {
    CloseStream(o->stream);
    co_return Fail(e);
  }
  if (!config_.fast_open) {
    auto resp = co_await ReadServerResponse(*o->stream);
    if (!resp.has_value()) {
      CloseStream(o->stream);
      co_return Fail(resp.error());
    }
    if (!resp->ok) {
      CloseStream(o->stream);
      co_return Fail(Errorf("connection rejected: %s", resp->message));
    }
  }
  // Without fast open the response has been read above, so the connection starts as established;
  // with it, the first Read does that.
  co_return std::make_shared<HyConn>(o->stream, !config_.fast_open);
}

Task<Result<UDPConnPtr>> Client::DialUDP(PacketDialerPtr dialer) {
  auto o = co_await OpenStreamWithReconnect(std::move(dialer));
  if (!o.has_value()) co_return Fail(o.error());
  // Host and port stay empty since an association has no single target: WriteTo puts the
  // destination in each message.
  Error e = co_await WriteClientRequest(*o->stream, true, "", 0);
  Result<ServerResponse> resp = Fail(e);
  if (!e) resp = co_await ReadServerResponse(*o->stream);
  if (!resp.has_value()) {
    CloseStream(o->stream);
    co_return Fail(resp.error());
  }
  if (!resp->ok) {
    CloseStream(o->stream);
    co_return Fail(Errorf("connection rejected: %s", resp->message));
  }
  auto assoc = std::make_shared<Association>();
  {
    std::unique_lock lk(o->sessions->mu);
    // Registered before the caller gets the connection, so answers to its first message find the
    // association. An entry with the same id is replaced.
    o->sessions->table[resp->udp_session_id] = assoc;
  }
  auto pc = std::make_shared<HyUDPConn>(o->conn, o->stream, o->sessions, resp->udp_session_id, assoc);
  // Spawning fails once Close has stopped the tasks; closing pc then removes the table entry and
  // the stream again.
  if (!tasks_.Spawn(WatchAssociation(pc, o->stream), "hysteria association")) {
    (void)pc->Close();
    co_return Fail(Error::New("closed"));
  }
  co_return UDPConnPtr(pc);
}

Error Client::Close() {
  quic::ConnectionPtr conn;
  {
    std::lock_guard lk(state_mu_);
    closed_ = true;
    tasks_.Stop();
    // Moved out under the lock and closed after it. A second Close, or one before any dial, finds
    // null and returns no error.
    conn = std::move(conn_);
    // Drops only the client's reference; open associations hold their own and can still take
    // themselves out of the table.
    sessions_.reset();
  }
  if (!conn) return {};
  return conn->CloseWithError(0, "");
}

}  // namespace harlix::transport::hysteria
