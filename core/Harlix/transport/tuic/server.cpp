/*
 * Runs the server side of TUIC: a loop accepts QUIC connections and gives each a session with
 * three loops, for datagrams, bidirectional streams and unidirectional streams. The first byte of
 * each selects a version's authentication state, and relayed work waits on that state until it is
 * settled. Accepted Connects go to the TCP callback, and whole packets go to the UDP callback with
 * a reply connection attached. Associations are shared by the datagram and unidirectional paths
 * and guarded by a mutex. Sessions keep themselves alive through the shared pointer that their
 * tasks hold.
 */
#include "Harlix/transport/tuic/server.h"

#include <openssl/crypto.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/transport/quic/transport.h"
#include "Harlix/transport/tuic/session.h"

namespace harlix::transport::tuic {
namespace {

// One version's authentication of one connection: settled once.
struct Auth {
  // Set last in a settlement, so whoever has waited on it may read `ok` and `user`.
  Event done;
  std::atomic<bool> settled{false};
  std::atomic<bool> ok{false};
  std::string user;  // written before `done` is set

  // False when an earlier settlement stands.
  bool Settle(bool accepted, std::string who) {
    // The exchange lets one caller through. A late time-out and an arriving Authenticate can thus
    // race, and the loser changes nothing and gets false.
    bool expected = false;
    if (!settled.compare_exchange_strong(expected, true)) return false;
    user = std::move(who);
    ok = accepted;
    done.Set();
    return true;
  }
  // Waits for the settlement; true when it accepted the client.
  Task<bool> Accepted() {
    // Skips the wait once settled. The wait's own result is dropped, because the answer is in
    // `ok`, which stays false unless a settlement accepted the client.
    if (!done.IsSet()) (void)co_await done.Wait();
    co_return ok.load();
  }
};

// What one association id keeps between packets. The flag has its own shared pointer because reply
// connections hold it too and may outlive the map entry; setting it stops their writes.
struct Association {
  std::shared_ptr<std::atomic<bool>> write_closed = std::make_shared<std::atomic<bool>>(false);
  Defragger defrag;
};

// One whole datagram handed to the engine; replies go back through the
// association's reply connection.
class ServerPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  ServerPacket(std::shared_ptr<UdpConn> reply, std::vector<std::byte> data, net::SocketAddr source, net::SocketAddr in)
      : reply_(std::move(reply)), data_(std::move(data)), source_(std::move(source)), in_(std::move(in)) {}
  std::span<const std::byte> Data() const override { return data_; }
  // Swapping with an empty vector releases the memory at once, which clear() would not do. Spans
  // obtained from Data() are invalid afterwards.
  void Drop() override { std::vector<std::byte>().swap(data_); }
  // The name built from the session and association ids, so datagrams of one association show the
  // engine the same source.
  net::SocketAddr LocalAddr() const override { return source_; }
  net::SocketAddr InAddr() const override { return in_; }
  // `addr` is the address the reply came from; it travels to the client inside the Packet.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) override {
    return reply_->WriteTo(b, addr);
  }

 private:
  std::shared_ptr<UdpConn> reply_;
  std::vector<std::byte> data_;
  net::SocketAddr source_, in_;
};

// The tasks of one accepted connection.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<const ServerOption> opt, quic::ConnectionPtr conn)
      : opt_(std::move(opt)), conn_(std::move(conn)), id_(common::utils::NewUUIDV4()) {
    // A version without credentials gets no state. For() then returns null, and the loops ignore
    // traffic of that version. The pointers do not change after construction, so they are read
    // without the lock.
    if (!opt_->tokens.empty()) v4_ = std::make_unique<Auth>();
    if (!opt_->users.empty()) v5_ = std::make_unique<Auth>();
  }

  // Starts the three loops and then serves as the authentication timer. The loops start before the
  // handshake is awaited, so streams and datagrams arriving meanwhile are taken up, while the
  // time-out counts from the completed handshake.
  static Task<void> Run(std::shared_ptr<Session> self) {
    SetCongestionController(*self->conn_, self->opt_->congestion_controller, self->opt_->cwnd);
    self->tasks_.Spawn(Datagrams(self), "tuic server datagrams");
    self->tasks_.Spawn(Streams(self), "tuic server streams");
    self->tasks_.Spawn(UniStreams(self), "tuic server uni streams");
    const bool up = co_await self->conn_->HandshakeComplete();
    if (!up) co_return;
    co_await Sleep(self->opt_->authentication_timeout);
    // One accepted version is enough to keep the connection, even when the other was never used.
    const bool any_ok = (self->v4_ && self->v4_->ok) || (self->v5_ && self->v5_->ok);
    if (any_ok) co_return;
    for (Auth* a : {self->v4_.get(), self->v5_.get()}) {
      // Settling as refused also wakes the tasks waiting in Accepted(), which then give up. When
      // an Authenticate was settled first, Settle returns false and the close is skipped for that
      // version.
      if (a && a->Settle(false, "")) self->conn_->CloseWithError(kCodeAuthTimeout, "AuthenticationTimeout");
    }
  }

 private:
  // The returned pointer is owned by the session, so callers must hold the session while they use
  // it across a wait.
  Auth* For(std::uint8_t ver) const {
    if (ver == kVer4) return v4_.get();
    if (ver == kVer5) return v5_.get();
    return nullptr;
  }

  static Task<void> Datagrams(std::shared_ptr<Session> self) {
    for (;;) {
      auto d = co_await self->conn_->ReceiveDatagram();
      if (!d) co_return;
      // An empty datagram has no version byte, and indexing it would read out of bounds.
      if (d->empty()) continue;
      const auto ver = static_cast<std::uint8_t>((*d)[0]);
      Auth* auth = self->For(ver);
      if (!auth) continue;
      ByteReader r(*d);
      auto h = ReadCommandHead(r);
      if (!h || h->type != kPacket) continue;
      auto p = ReadPacketWithHead(*h, r);
      if (!p) continue;
      // Once settled, the packet is handled in place, which keeps arrival order. Before that,
      // waiting here would stall the loop, so the packet gets a task of its own.
      if (auth->done.IsSet()) {
        co_await self->HandlePacket(ver, std::move(*p), true);
      } else {
        self->tasks_.Spawn(self->HandlePacketOwned(self, ver, std::move(*p), true), "tuic server packet");
      }
    }
  }

  static Task<void> Streams(std::shared_ptr<Session> self) {
    for (;;) {
      auto s = co_await self->conn_->AcceptStream();
      if (!s) co_return;
      // The task owns the stream's connection object, and no close callback is needed on this
      // side.
      self->tasks_.Spawn(ServeStream(self, std::make_shared<StreamConn>(std::move(*s), nullptr)), "tuic server stream");
    }
  }

  static Task<void> UniStreams(std::shared_ptr<Session> self) {
    for (;;) {
      auto s = co_await self->conn_->AcceptUniStream();
      if (!s) co_return;
      self->tasks_.Spawn(ServeUniStream(self, std::move(*s)), "tuic server uni stream");
    }
  }

  static Task<void> ServeStream(std::shared_ptr<Session> self, std::shared_ptr<StreamConn> sc) {
    // Exactly two header bytes are read, and the body reader takes no more than its fields.
    // Payload sent right behind the Connect therefore stays in the stream for the relay.
    std::array<std::byte, 2> head{};
    if (Error e = co_await net::ReadFull(*sc, head)) co_return;
    const auto ver = static_cast<std::uint8_t>(head[0]);
    const auto type = static_cast<std::uint8_t>(head[1]);
    Auth* auth = self->For(ver);
    if (!auth || type != kConnect) co_return;
    auto addr = co_await ReadConnectBody(*sc, ver);
    if (!addr) co_return;
    // The request may arrive before the Authenticate, which comes on another stream, so it is
    // parsed first and then held here.
    const bool accepted = co_await auth->Accepted();
    if (!accepted) co_return;
    if (ver == kVer4) {
      // Answered before the relay starts, so no relayed byte can come first.
      std::vector<std::byte> response;
      // This success byte says the client was accepted; the TCP callback has not yet been called.
      WriteResponse(response, true);
      auto w = co_await sc->Write(response);
      if (!w) co_return;
    }
    // The callback shares ownership of the stream. If it reports an error, the stream is closed
    // here.
    if (Error e = self->opt_->handle_tcp(sc, SocksAddr(*addr), auth->user)) sc->Close();
  }

  // Reads the whole stream first, within the size limit of ReadUni, then dispatches on the type.
  // Commands that do not parse, and types without a case such as a heartbeat, are dropped without
  // closing the connection.
  static Task<void> ServeUniStream(std::shared_ptr<Session> self, quic::StreamPtr s) {
    auto bytes = co_await ReadUni(*s);
    if (!bytes || bytes->empty()) co_return;
    ByteReader r(*bytes);
    auto h = ReadCommandHead(r);
    if (!h) co_return;
    Auth* auth = self->For(h->ver);
    if (!auth) co_return;
    switch (h->type) {
      case kAuthenticate: {
        auto a = ReadAuthenticateWithHead(*h, r);
        if (a) self->Authenticate(*auth, h->ver, *a);
        break;
      }
      case kPacket: {
        auto p = ReadPacketWithHead(*h, r);
        // The false marks a packet that came by stream, so replies to it are sent by stream as
        // well.
        if (p) co_await self->HandlePacket(h->ver, std::move(*p), false);
        break;
      }
      case kDissociate: {
        auto id = ReadDissociateWithHead(*h, r);
        if (id) self->Dissociate(h->ver, *id);
        break;
      }
      default:
        break;
    }
  }

  // Checks the credentials for one version and settles its state. Version 4 compares the token
  // with the configured list and leaves the user empty. Version 5 looks up the UUID's password and
  // derives the expected token from this TLS session, so a token is tied to the connection it was
  // made for.
  void Authenticate(Auth& auth, std::uint8_t ver, const tuic::Authenticate& a) {
    bool ok = false;
    std::string user;
    if (ver == kVer4) {
      // Every configured token is compared, in constant time each.
      for (const auto& t : opt_->tokens) ok |= CRYPTO_memcmp(t.data(), a.token.data(), t.size()) == 0;
    } else {
      common::utils::UUID uuid;
      uuid.bytes = a.uuid;
      auto it = opt_->users.find(uuid);
      if (it != opt_->users.end()) {
        auto token = GenToken(*conn_, uuid, it->second);
        if (!token) return;  // unsettled: a later Authenticate may try again
        ok = CRYPTO_memcmp(token->data(), a.token.data(), token->size()) == 0;
      }
      // A refused client gets the text of a default UUID, not the one it claimed.
      user = ok ? uuid.String() : common::utils::UUID().String();
    }
    // The first settlement stands. A further Authenticate for the same version returns here and
    // cannot change the user or close the connection.
    if (!auth.Settle(ok, std::move(user))) return;
    if (!ok) conn_->CloseWithError(kCodeAuthFailed, "AuthenticationFailed");
  }

  // Puts the version above the 32-bit id, so id 7 of version 4 is 0x400000007 and id 7 of version
  // 5 is 0x500000007, two separate associations.
  static std::uint64_t Key(std::uint8_t ver, std::uint32_t id) { return (std::uint64_t{ver} << 32) | id; }

  void Dissociate(std::uint8_t ver, std::uint32_t id) {
    std::lock_guard lk(mu_);
    auto it = assocs_.find(Key(ver, id));
    if (it == assocs_.end()) return;
    // The flag is set before the entry goes, so reply connections already handed out stop writing.
    // A later Packet with the same id opens a new association with a fresh flag.
    it->second->write_closed->store(true);
    assocs_.erase(it);
  }

  // HandlePacket holds a bare `this`, so a spawned call needs this wrapper, whose frame keeps the
  // session alive until the packet is done.
  static Task<void> HandlePacketOwned(std::shared_ptr<Session> self, std::uint8_t ver, Packet p, bool native) {
    co_await self->HandlePacket(ver, std::move(p), native);
  }

  // Waits for authentication, finds or opens the association, joins fragments, and passes the
  // whole datagram to the engine. No association exists for a client that was not accepted,
  // because the lookup comes after the wait.
  Task<void> HandlePacket(std::uint8_t ver, Packet p, bool native) {
    Auth* auth = For(ver);
    const bool accepted = co_await auth->Accepted();
    if (!accepted) co_return;
    std::shared_ptr<Association> assoc;
    {
      // The lock covers the lookup and the insertion together, so two first packets of one id
      // cannot open two associations. It is released before any further work.
      std::lock_guard lk(mu_);
      auto it = assocs_.find(Key(ver, p.assoc_id));
      if (it != assocs_.end()) {
        assoc = it->second;
      } else {
        // At the limit a packet with a new id is dropped, while ids already in the map go on
        // working.
        if (assocs_.size() >= kMaxAssociations) co_return;
        assoc = std::make_shared<Association>();
        assocs_.emplace(Key(ver, p.assoc_id), assoc);
      }
    }
    // A Dissociate may have run between the release of the lock and this line.
    if (assoc->write_closed->load()) co_return;
    // Version 4 never fragments; a version-5 fragment waits for the rest.
    std::optional<Packet> whole;
    if (ver == kVer4) {
      whole = std::move(p);
    } else {
      whole = assoc->defrag.Feed(std::move(p));
    }
    if (!whole) co_return;
    // No input is set, which makes this a write-only connection: reading from it fails, and
    // closing it sends no Dissociate.
    UdpConn::Options o;
    o.assoc_id = whole->assoc_id;
    o.ver = ver;
    o.native = native;
    o.max_relay_packet_size = opt_->max_udp_relay_packet_size;
    // Shares the association's flag, so one Dissociate stops the replies of all its earlier
    // datagrams.
    o.write_closed = assoc->write_closed;
    auto reply = std::make_shared<UdpConn>(conn_, std::move(o));
    auto source = net::SocketAddr::Named("tuic", Sprintf("tuic-%s-%d", id_.String(), whole->assoc_id));
    auto target = SocksAddr(whole->addr);
    auto packet =
        std::make_shared<ServerPacket>(std::move(reply), std::move(whole->data), std::move(source), conn_->LocalAddr());
    (void)opt_->handle_udp(std::move(target), std::move(packet), auth->user);
  }

  const std::shared_ptr<const ServerOption> opt_;
  const quic::ConnectionPtr conn_;
  const common::utils::UUID id_;
  std::unique_ptr<Auth> v4_, v5_;
  // Guards assocs_; the authentication state has its own atomics and event.
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Association>> assocs_;
  // The connection's loops and what they serve; each ends with its stream
  // or the connection.
  TaskGroup tasks_;
};

}  // namespace

// The listener reads its TLS and QUIC settings from `option` before the pointer is moved into the
// server. On failure the listener's error is returned and no server is made.
Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<const ServerOption> option, net::NetPacketConnPtr pc) {
  auto l = quic::Listen(std::move(pc), option->tls, option->quic);
  if (!l) return Fail(l.error());
  return std::unique_ptr<Server>(new Server(std::move(option), std::move(*l)));
}

Server::~Server() { Close(); }

namespace {

// Holds what it needs itself: the server may go before the loop ends.
// The loop owns the connections' tasks; each ends with its connection.
Task<Error> ServeLoop(std::shared_ptr<quic::Listener> listener, std::shared_ptr<const ServerOption> option) {
  TaskGroup sessions;
  for (;;) {
    // A failed accept ends the loop, and its error becomes the result of Serve().
    auto c = co_await listener->Accept();
    if (!c) co_return c.error();
    auto session = std::make_shared<Session>(option, std::move(*c));
    sessions.Spawn(Session::Run(std::move(session)), "tuic server connection");
  }
}

}  // namespace

// Passes copies of both shared pointers into the task, which therefore does not touch the server
// object again.
Task<Error> Server::Serve() { return ServeLoop(listener_, option_); }

Error Server::Close() { return listener_->Close(); }

net::SocketAddr Server::Addr() const { return listener_->Addr(); }

}  // namespace harlix::transport::tuic
