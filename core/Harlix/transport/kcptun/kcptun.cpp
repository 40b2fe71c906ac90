/*
 * Runs both ends of a link: the client dials UDP sockets and spreads new streams over a fixed set
 * of sessions, while the server sorts the packets of one socket into sessions by sender address
 * and passes accepted streams to a handler. Both ends stack the same layers: a KCP session,
 * compression unless disabled, then the multiplexer. On the client, conn_mu_ guards the slots
 * across a dial and mu_ guards the state shared with Close and the scavenger; where both are
 * needed, conn_mu_ is taken first.
 */
#include "Harlix/transport/kcptun/kcptun.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <map>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/kcptun/comp.h"
#include "Harlix/transport/kcptun/session.h"

namespace harlix::transport::kcptun {
namespace {

constexpr auto kScavengePeriod = std::chrono::seconds(5);

// Uses the upper half of a 64-bit draw and draws again while that half is zero, so the id is never
// 0, the value Kcp::PeekConv gives for a packet that is too short.
std::uint32_t RandomConv() {
  std::uint64_t r = 0;
  while (r >> 32 == 0) (void)RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return static_cast<std::uint32_t>(r >> 32);
}

// The stream a multiplexer runs over: the session, compressed unless turned off.
net::NetConnPtr Layer(const std::shared_ptr<Session>& s, const Config& cfg) {
  if (cfg.NoComp) return s;
  return std::make_shared<CompStream>(s);
}

// Reads byte by byte, so neither alignment nor host byte order matters; the caller must have
// checked that four bytes are there.
std::uint32_t LE32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | std::to_integer<std::uint32_t>(p[1]) << 8 |
         std::to_integer<std::uint32_t>(p[2]) << 16 | std::to_integer<std::uint32_t>(p[3]) << 24;
}

}  // namespace

SmuxConfig SmuxConfigOf(const Config& c) {
  SmuxConfig s;
  s.Version = c.SmuxVer;
  s.KeepAliveInterval = std::chrono::seconds(c.KeepAlive);
  // Three intervals apply only from 30 seconds up; below that the timeout is a flat 30, still
  // longer than the interval: 20 gives 30 s, 30 gives 90 s.
  s.KeepAliveTimeout = c.KeepAlive >= 30 ? std::chrono::seconds(3 * c.KeepAlive) : std::chrono::seconds(30);
  s.MaxFrameSize = 32768;
  s.MaxReceiveBuffer = c.SmuxBuf;
  s.MaxStreamBuffer = c.StreamBuf;
  return s;
}

namespace {

// The settings with their defaults filled in, once every one is checked: both
// ends start from them.
Result<Config> Completed(Config cfg) {
  cfg.FillDefaults();
  if (Error e = CheckConfig(cfg)) return Fail(e);
  if (Error e = VerifySmuxConfig(SmuxConfigOf(cfg))) return Fail(e);
  return cfg;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(Config cfg) {
  auto completed = Completed(std::move(cfg));
  if (!completed) return Fail(completed.error());
  return std::make_shared<Client>(std::move(*completed));
}

// cfg_ is declared before cipher_ and so is initialized first: NewBlock reads the stored settings,
// not the moved-from parameter. Conn must be at least 1, since OpenStream takes a remainder by the
// slot count.
Client::Client(Config cfg) : cfg_(std::move(cfg)), cipher_(NewBlock(cfg_.Key, cfg_.Crypt)) {
  cfg_.Crypt = cipher_.crypt;
  muxes_.resize(static_cast<size_t>(cfg_.Conn));
}

Client::~Client() { Close(); }

Task<Result<std::shared_ptr<SmuxSession>>> Client::CreateConn(ContextPtr ctx, const DialFunc& dial) {
  auto d = co_await dial(ctx);
  if (!d.has_value()) co_return Fail(d.error());
  auto& [pc, addr] = *d;
  TuneSocket(pc, cfg_.SockBuf, cfg_.DSCP);
  auto session = std::make_shared<Session>(pc, addr, RandomConv(), cfg_, cipher_, /*owns_conn=*/true);
  session->Start();
  co_return SmuxSession::New(Layer(session, cfg_), SmuxConfigOf(cfg_), /*client=*/true);
}

Task<Result<net::NetConnPtr>> Client::OpenStream(ContextPtr ctx, const DialFunc& dial) {
  std::shared_ptr<SmuxSession> session;
  {
    // Held across the dial, so two callers cannot both dial for the same slot; mu_ is a plain
    // mutex and is released before every co_await.
    auto guard = co_await conn_mu_.Lock();
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(errors::Closed());
      if (cfg_.AutoExpire > 0 && !scavenger_started_) {
        scavenger_started_ = true;
        tasks_.Spawn(Scavenger(), "kcptun scavenger");
      }
    }
    // rr_ advances only on success, so a failed dial leaves the next call on the same slot. With 3
    // slots, calls use 0, 1, 2, 0, 1.
    Slot& slot = muxes_[rr_ % muxes_.size()];
    const bool expired = cfg_.AutoExpire > 0 && RuntimeNow() > slot.expiry;
    if (!slot.session || slot.session->IsClosed() || expired) {
      auto made = co_await CreateConn(ctx, dial);
      if (!made.has_value()) {
        slot.session = nullptr;
        co_return Fail(made.error());
      }
      std::lock_guard lk(mu_);
      // Close does not take conn_mu_, so it may have run during the dial. The new session is not
      // in made_ yet and Close could not reach it, so it is closed here.
      if (closed_) {
        (void)(*made)->Close();
        co_return Fail(errors::Closed());
      }
      if (slot.session && cfg_.AutoExpire > 0) {
        // The replaced session lives on until its streams end, at most
        // until its expiry plus the scavenger's TTL.
        expiring_.push_back({slot.session, slot.expiry + std::chrono::seconds(cfg_.ScavengeTTL)});
      }
      slot.session = *made;
      slot.expiry = RuntimeNow() + std::chrono::seconds(cfg_.AutoExpire);
      // A weak reference lets Close find the session, even after it has left its slot, without
      // keeping it alive.
      made_.push_back(slot.session);
    }
    ++rr_;
    session = slot.session;
  }
  // Runs after conn_mu_ is released, so a slow open does not hold up callers bound for other
  // slots.
  co_return co_await session->OpenStream();
}

Task<void> Client::Scavenger() {
  // Keeps the client alive while the loop runs, so the destructor alone cannot end it; the owner
  // has to call Close.
  auto self = shared_from_this();
  while (!co_await stop_.Wait(RuntimeNow() + kScavengePeriod)) {
    std::vector<std::shared_ptr<SmuxSession>> to_close;
    {
      std::lock_guard lk(mu_);
      const TimePoint now = RuntimeNow();
      // With AutoExpire 60 and ScavengeTTL 600, a session made at second 0 and replaced at second
      // 70 has close_at 660. The first pass from then on that finds it without streams closes it.
      std::erase_if(expiring_, [&](Expiring& e) {
        if (e.session->IsClosed()) {
          log::Debugln("scavenger: session normally closed: %s", e.session->LocalAddr().String());
          return true;
        }
        // Past its time and without streams: nothing uses it any more. A
        // session that still carries streams is left to finish them.
        if (now >= e.close_at && e.session->NumStreams() == 0) {
          log::Debugln("scavenger: session closed due to ttl: %s", e.session->LocalAddr().String());
          to_close.push_back(e.session);
          return true;
        }
        return false;
      });
    }
    // Closed after mu_ is released, so the lock is not held while a session shuts down.
    for (auto& s : to_close) (void)s->Close();
  }
}

// Only the first call does the work. closed_ is set under the same lock that collects the
// sessions, so a session is either in made_ by then or refused by OpenStream's second check.
void Client::Close() {
  std::vector<std::shared_ptr<SmuxSession>> sessions;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& w : made_) {
      if (auto s = w.lock()) sessions.push_back(std::move(s));
    }
    made_.clear();
    expiring_.clear();
  }
  stop_.Set();
  tasks_.Stop();
  for (auto& s : sessions) (void)s->Close();
}

Result<std::shared_ptr<Server>> Server::New(Config cfg) {
  auto completed = Completed(std::move(cfg));
  if (!completed) return Fail(completed.error());
  return std::make_shared<Server>(std::move(*completed));
}

Server::Server(Config cfg) : cfg_(std::move(cfg)), cipher_(NewBlock(cfg_.Key, cfg_.Crypt)) {
  cfg_.Crypt = cipher_.crypt;
}

namespace {

// The sessions of one served socket by the sender's address.
struct SessionTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>> by_addr;
};

// The session owns its streams' tasks; each ends with its stream, which
// the session's close ends.
Task<void> ServeSession(std::shared_ptr<SmuxSession> mux, std::function<Task<void>(net::NetConnPtr)> handler) {
  TaskGroup streams;
  while (true) {
    auto st = co_await mux->AcceptStream();
    if (!st.has_value()) break;
    streams.Spawn(handler(std::move(*st)), "kcptun stream");
  }
  (void)mux->Close();
}

}  // namespace

Task<Error> Server::Serve(net::NetPacketConnPtr pc, std::function<Task<void>(net::NetConnPtr)> handler) {
  TuneSocket(pc, cfg_.SockBuf, cfg_.DSCP);
  auto table = std::make_shared<SessionTable>();
  // A separate clone for testing packets of unknown senders; it stays null when the cipher has no
  // block, and then the checksum test is skipped too.
  std::unique_ptr<BlockCrypt> probe = cipher_.block ? cipher_.block->Clone() : nullptr;
  const size_t head = cipher_.block ? kCryptHeaderSize : 0;
  const bool fec = cfg_.DataShard > 0 && cfg_.ParityShard > 0;
  std::vector<std::byte> buf(kMaxPacket), copy;
  // The accept loops of the sessions' multiplexers, closed and awaited when
  // the socket ends.
  TaskGroup accepting;
  std::vector<std::weak_ptr<SmuxSession>> muxes;
  Error err;
  while (true) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r.has_value()) {
      if (r.error().IsTimeout()) continue;
      err = r.error();
      break;
    }
    const auto packet = std::span(buf).first(r->first);
    const std::string key = r->second.String();
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(table->mu);
      if (auto it = table->by_addr.find(key); it != table->by_addr.end()) s = it->second;
    }
    if (!s) {
      // A new peer: only a packet that deciphers and checks out, and is a
      // data packet, opens a session.
      copy.assign(packet.begin(), packet.end());
      // Deciphering works in place on the copy, because the session is later given the packet as
      // it arrived.
      if (probe) {
        if (copy.size() < kCryptHeaderSize) continue;
        probe->Decrypt(copy);
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(copy.data() + head), static_cast<uInt>(copy.size() - head)));
        if (crc != LE32(copy.data() + kNonceSize)) continue;
      }
      size_t at = head;
      if (fec) {
        if (copy.size() < head + kFecHeaderSizePlus2) continue;
        // The type is a 16-bit little-endian value four bytes into the error correction header.
        // Other types are dropped here, as the conversation id is read from a data packet's
        // payload.
        const unsigned type = std::to_integer<unsigned>(copy[head + 4]) | std::to_integer<unsigned>(copy[head + 5])
                                                                              << 8;
        if (type != kTypeData) continue;
        at += kFecHeaderSizePlus2;
      }
      if (copy.size() < at + 4) continue;
      const std::uint32_t conv = LE32(copy.data() + at);
      std::weak_ptr<SessionTable> weak = table;
      // The table owns the session, so the callback holds the table weakly to avoid a reference
      // cycle. The socket is shared by all sessions, hence owns_conn is false.
      s = std::make_shared<Session>(pc, r->second, conv, cfg_, cipher_, /*owns_conn=*/false, [weak, key] {
        if (auto t = weak.lock()) {
          std::lock_guard lk(t->mu);
          t->by_addr.erase(key);
        }
      });
      {
        std::lock_guard lk(table->mu);
        // Entered before Start, so that the removal callback finds the entry however early the
        // session ends.
        table->by_addr[key] = s;
      }
      s->Start();
      auto mux = SmuxSession::New(Layer(s, cfg_), SmuxConfigOf(cfg_), /*client=*/false);
      std::erase_if(muxes, [](const std::weak_ptr<SmuxSession>& m) { return m.expired(); });
      muxes.push_back(mux);
      accepting.Spawn(ServeSession(std::move(mux), handler), "kcptun session");
    }
    // The packet that opened a session is fed to it as well. Awaiting this before the next read
    // matters, since packet is a view into the reused buf.
    co_await s->InputPacket(packet);
  }
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lk(table->mu);
    for (auto& [k, v] : table->by_addr) sessions.push_back(v);
  }
  // The sessions were copied out first because the removal callback locks table->mu, which would
  // deadlock if it were still held here.
  for (auto& s : sessions) (void)s->Close();
  for (auto& m : muxes) {
    if (auto mux = m.lock()) (void)mux->Close();
  }
  accepting.Stop();
  co_await accepting.Wait();
  co_return err;
}

}  // namespace harlix::transport::kcptun
