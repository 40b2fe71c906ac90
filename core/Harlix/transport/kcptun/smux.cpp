/*
 * Splits one byte stream into many independent streams of frames. RecvLoop is the only reader of
 * the connection: it hands payloads to the stream with the matching id, queues newly opened
 * streams for AcceptStream and closes the session on a broken or unknown frame. Sending goes
 * through WriteFrame, which keeps frames whole. The session's mu_ also guards the state of its
 * streams, so methods that lock it, such as ReturnTokens and StreamClosed, must be called without
 * it. Tokens count the free receive space shared by the streams: delivered data takes them, and
 * reading or closing a stream gives them back.
 */
#include "Harlix/transport/kcptun/smux.h"

#include <array>
#include <cstring>
#include <deque>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"

namespace harlix::transport::kcptun {
namespace {

constexpr std::uint8_t kSyn = 0, kFin = 1, kPsh = 2, kNop = 3, kUpd = 4;
constexpr size_t kHeaderSize = 8;
// The window assumed for the peer until its first update frame tells the real one.
constexpr std::uint32_t kInitialPeerWindow = 262144;

std::uint32_t LE32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | std::to_integer<std::uint32_t>(p[1]) << 8 |
         std::to_integer<std::uint32_t>(p[2]) << 16 | std::to_integer<std::uint32_t>(p[3]) << 24;
}
void PutLE32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}

}  // namespace

Error VerifySmuxConfig(const SmuxConfig& c) {
  if (c.Version != 1 && c.Version != 2) return Error::New("unsupported protocol version", ErrorKind::kInvalid);
  if (c.KeepAliveInterval <= Duration::zero()) return Error::New("keep-alive interval must be positive");
  if (c.KeepAliveTimeout < c.KeepAliveInterval) {
    return Error::New("keep-alive timeout must be larger than keep-alive interval");
  }
  if (c.MaxFrameSize <= 0) return Error::New("max frame size must be positive");
  // The frame header holds the payload length in two bytes, so 65535 is the most it can express.
  if (c.MaxFrameSize > 65535) return Error::New("max frame size must not be larger than 65535");
  if (c.MaxReceiveBuffer <= 0) return Error::New("max receive buffer must be positive");
  if (c.MaxStreamBuffer <= 0) return Error::New("max stream buffer must be positive");
  if (c.MaxStreamBuffer > c.MaxReceiveBuffer) {
    return Error::New("max stream buffer must not be larger than max receive buffer");
  }
  return Error();
}

// A stream holds its session and the session's map holds the stream. The cycle is broken when the
// stream is closed or the session clears the map, so one of the two has to happen for both to be
// freed.
class SmuxStream final : public net::NetConn {
 public:
  SmuxStream(std::shared_ptr<SmuxSession> sess, std::uint32_t sid) : sess_(std::move(sess)), sid_(sid) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    SmuxSession& s = *sess_;
    size_t n = 0;
    bool update = false;
    std::uint32_t consumed = 0;
    {
      std::unique_lock lk(s.mu_);
      // The order of the checks matters: buffered bytes come first, then the peer's finish as end
      // of stream, then a local close. Data that arrived before a FIN or a session close can
      // therefore still be read.
      while (buffered_ == 0) {
        if (fin_) co_return Fail(errors::EndOfStream());
        if (closed_ || s.closed_) co_return Fail(errors::Closed());
        if (read_deadline_ != kNoDeadline && RuntimeNow() >= read_deadline_) co_return Fail(errors::Timeout());
        (void)co_await readable_.Wait(lk, read_deadline_);
      }
      // Copies across chunk borders. With chunks of 5 and 3 bytes and room for 6, it takes 5,
      // drops that chunk, takes 1 more and leaves front_at_ at 1.
      while (n < buf.size() && !chunks_.empty()) {
        auto& front = chunks_.front();
        const size_t k = std::min(buf.size() - n, front.size() - front_at_);
        std::memcpy(buf.data() + n, front.data() + front_at_, k);
        n += k;
        front_at_ += k;
        if (front_at_ == front.size()) {
          chunks_.pop_front();
          front_at_ = 0;
        }
      }
      buffered_ -= n;
      num_read_ += static_cast<std::uint32_t>(n);
      incr_ += n;
      // Reports consumption once half the stream buffer has been read since the last report, 32768
      // bytes with the default of 65536. The first read also reports, whatever its size, so that
      // the peer learns the real window early.
      if (s.cfg_.Version == 2 &&
          (incr_ >= static_cast<size_t>(s.cfg_.MaxStreamBuffer / 2) || num_read_ == static_cast<std::uint32_t>(n))) {
        update = true;
        consumed = num_read_;
        incr_ = 0;
      }
    }
    // Runs after the lock is released, since ReturnTokens takes it again. The update frame also
    // waits until then, because writing can suspend and a failed write closes the session, which
    // needs the lock.
    s.ReturnTokens(n);
    if (update) {
      std::array<std::byte, 8> upd{};
      PutLE32(upd.data(), consumed);
      PutLE32(upd.data() + 4, static_cast<std::uint32_t>(s.cfg_.MaxStreamBuffer));
      (void)co_await s.WriteFrame(kUpd, sid_, upd);
    }
    co_return n;
  }

  // Cuts the data into frames and awaits each one. If a frame fails, the caller gets only the
  // error, not the number of bytes sent before it.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    SmuxSession& s = *sess_;
    size_t sent = 0;
    while (sent < buf.size()) {
      size_t n = std::min(buf.size() - sent, static_cast<size_t>(s.cfg_.MaxFrameSize));
      // Only version 2 has a window per stream. In version 1 a slow reader holds the sender back
      // only through the connection itself, once the peer stops reading it.
      if (s.cfg_.Version == 2) {
        std::unique_lock lk(s.mu_);
        while (true) {
          if (closed_ || s.closed_) co_return Fail(errors::Closed());
          // Both counters wrap at 32 bits and the unsigned difference stays right across the wrap:
          // 5 written after 4294967290 consumed gives 11 in flight.
          const auto inflight = static_cast<std::int32_t>(num_written_ - peer_consumed_);
          // With a window of 262144 and 262000 bytes in flight, the next frame is cut to 144
          // bytes. The result can be negative when the peer shrinks its window, and then the
          // writer waits too.
          const std::int64_t win = static_cast<std::int64_t>(peer_window_) - inflight;
          if (win > 0) {
            n = std::min<size_t>(n, static_cast<size_t>(win));
            break;
          }
          if (write_deadline_ != kNoDeadline && RuntimeNow() >= write_deadline_) co_return Fail(errors::Timeout());
          (void)co_await writable_.Wait(lk, write_deadline_);
        }
        // Counted under the lock before the frame is sent, so two writers on one stream cannot
        // both use the same part of the window.
        num_written_ += static_cast<std::uint32_t>(n);
      } else if (closed_ || s.closed_) {
        co_return Fail(errors::Closed());
      }
      if (Error e = co_await s.WriteFrame(kPsh, sid_, buf.subspan(sent, n))) co_return Fail(e);
      sent += n;
    }
    co_return sent;
  }

  Error Close() override {
    {
      std::lock_guard lk(sess_->mu_);
      if (closed_) return errors::Closed();
      closed_ = true;
      readable_.NotifyAll();
      writable_.NotifyAll();
    }
    // Takes the stream out of the map and returns the tokens of its unread bytes. Data frames that
    // still arrive for this id are then read and dropped.
    sess_->StreamClosed(sid_);
    // A closed session sends nothing more (its connection is closed too).
    sess_->tasks_.Spawn(
        [](std::shared_ptr<SmuxSession> s, std::uint32_t sid) -> Task<void> {
          (void)co_await s->WriteFrame(kFin, sid, {});
        }(sess_, sid_),
        "smux fin");
    return Error();
  }

  net::SocketAddr LocalAddr() const override { return sess_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return sess_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override {
    (void)SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(sess_->mu_);
    read_deadline_ = t;
    readable_.NotifyAll();
    return Error();
  }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(sess_->mu_);
    write_deadline_ = t;
    writable_.NotifyAll();
    return Error();
  }

  // The rest is used by the session with its lock held.
  void Push(std::vector<std::byte> data) {
    // The tokens for these bytes were already taken by the reader loop.
    buffered_ += data.size();
    chunks_.push_back(std::move(data));
    readable_.NotifyAll();
  }
  void Finish() {
    // Only marks the end; the stream stays in the session's map until it is closed on this side.
    fin_ = true;
    readable_.NotifyAll();
  }
  void Wake() {
    readable_.NotifyAll();
    writable_.NotifyAll();
  }
  void Update(std::uint32_t consumed, std::uint32_t window) {
    // The peer sends its running total, not an increment, so each update simply replaces the last.
    peer_consumed_ = consumed;
    peer_window_ = window;
    writable_.NotifyAll();
  }
  size_t Buffered() const { return buffered_; }

 private:
  const std::shared_ptr<SmuxSession> sess_;
  const std::uint32_t sid_;
  std::deque<std::vector<std::byte>> chunks_;
  // front_at_ is the read position in the first chunk, buffered_ the unread bytes in all chunks,
  // and incr_ the bytes read since the last window update.
  size_t front_at_ = 0, buffered_ = 0, incr_ = 0;
  // Running totals modulo 2^32, as they travel in update frames.
  std::uint32_t num_read_ = 0, num_written_ = 0, peer_consumed_ = 0, peer_window_ = kInitialPeerWindow;
  bool fin_ = false, closed_ = false;
  CondVar readable_, writable_;
  TimePoint read_deadline_ = kNoDeadline, write_deadline_ = kNoDeadline;
};

SmuxSession::SmuxSession(net::NetConnPtr conn, const SmuxConfig& cfg, bool client)
    : conn_(std::move(conn)), cfg_(cfg), next_id_(client ? 1 : 0), tokens_(cfg.MaxReceiveBuffer) {}

SmuxSession::~SmuxSession() = default;

std::shared_ptr<SmuxSession> SmuxSession::New(net::NetConnPtr conn, const SmuxConfig& cfg, bool client) {
  auto s = std::make_shared<SmuxSession>(std::move(conn), cfg, client);
  // The session must be owned by a shared_ptr before its loops start, because they call
  // shared_from_this.
  s->tasks_.Spawn(s->RecvLoop(), "smux recv");
  if (!cfg.KeepAliveDisabled) s->tasks_.Spawn(s->KeepAlive(), "smux keepalive");
  return s;
}

Task<Error> SmuxSession::WriteFrame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::byte> payload) {
  // Header and payload are built into one buffer and written under write_lock_, so frames of
  // different streams never mix. The length goes low byte first: 300 is stored as 2C 01.
  std::vector<std::byte> frame(kHeaderSize + payload.size());
  frame[0] = static_cast<std::byte>(cfg_.Version);
  frame[1] = static_cast<std::byte>(cmd);
  frame[2] = static_cast<std::byte>(payload.size() & 0xFF);
  frame[3] = static_cast<std::byte>((payload.size() >> 8) & 0xFF);
  PutLE32(frame.data() + 4, sid);
  if (!payload.empty()) std::memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
  auto guard = co_await write_lock_.Lock();
  // Checked after the lock is obtained, since the session may have closed while this frame waited
  // its turn.
  if (closed_) co_return errors::Closed();
  auto w = co_await conn_->Write(frame);
  // A failed write ends the whole session: part of the frame may have gone out, and the peer could
  // no longer find the next header.
  if (!w.has_value()) {
    guard.Unlock();
    (void)Close();
    co_return w.error();
  }
  co_return Error();
}

Task<Result<net::NetConnPtr>> SmuxSession::OpenStream() {
  std::shared_ptr<SmuxStream> st;
  std::uint32_t sid = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(errors::Closed());
    // Added before use, so a client's ids start at 3 and a server's at 2. Odd and even ids keep
    // the two sides from choosing the same one.
    next_id_ += 2;
    sid = next_id_;
    // Catches the wrap: 4294967295 plus 2 gives 1 on a client, 4294967294 plus 2 gives 0 on a
    // server.
    if (sid < 2) co_return Fail(Error::New("stream id overflows, should start a new connection"));
    st = std::make_shared<SmuxStream>(shared_from_this(), sid);
    // Registered before the opening frame goes out, so that an early answer from the peer finds
    // its stream.
    streams_[sid] = st;
  }
  // Success means that the opening was written; no confirmation from the peer is awaited.
  if (Error e = co_await WriteFrame(kSyn, sid, {})) {
    StreamClosed(sid);
    co_return Fail(e);
  }
  co_return net::NetConnPtr(st);
}

Task<Result<net::NetConnPtr>> SmuxSession::AcceptStream() {
  auto st = co_await accepts_.Recv();
  if (!st) co_return Fail(errors::Closed());
  co_return net::NetConnPtr(*st);
}

size_t SmuxSession::NumStreams() {
  std::lock_guard lk(mu_);
  return streams_.size();
}

void SmuxSession::StreamClosed(std::uint32_t sid) {
  size_t unread = 0;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(sid);
    // A stream already removed returns here, so its unread bytes are credited once.
    if (it == streams_.end()) return;
    unread = it->second->Buffered();
    streams_.erase(it);
  }
  ReturnTokens(unread);
}

void SmuxSession::ReturnTokens(size_t n) {
  if (n == 0) return;
  std::lock_guard lk(mu_);
  tokens_ += static_cast<std::int64_t>(n);
  tokens_cv_.NotifyAll();
}

Task<void> SmuxSession::RecvLoop() {
  auto self = shared_from_this();
  std::array<std::byte, kHeaderSize> h{};
  while (!closed_) {
    {
      // Waits for free receive space before each frame, which holds back control frames too. The
      // balance may drop below zero by one payload: with 1 token left, a frame of 32768 bytes is
      // accepted and leaves -32767.
      std::unique_lock lk(mu_);
      while (tokens_ <= 0 && !closed_) (void)co_await tokens_cv_.Wait(lk);
    }
    if (co_await net::ReadFull(*conn_, h)) break;
    // Any frame header counts as a sign of life for KeepAlive, including a no-op.
    data_ready_ = true;
    const auto ver = std::to_integer<int>(h[0]);
    const auto cmd = std::to_integer<std::uint8_t>(h[1]);
    const size_t len = std::to_integer<size_t>(h[2]) | std::to_integer<size_t>(h[3]) << 8;
    const std::uint32_t sid = LE32(h.data() + 4);
    if (ver != cfg_.Version) break;
    if (cmd == kNop) continue;
    if (cmd == kSyn) {
      std::shared_ptr<SmuxStream> st;
      bool refused = false;
      {
        std::lock_guard lk(mu_);
        // An opening for an id already in use is ignored and the existing stream stays as it is.
        if (!streams_.contains(sid)) {
          if (cfg_.MaxAcceptedStreams > 0 && streams_.size() >= cfg_.MaxAcceptedStreams) {
            refused = true;
          } else {
            st = std::make_shared<SmuxStream>(shared_from_this(), sid);
            streams_[sid] = st;
          }
        }
      }
      // Written here, in the reader: a task per refusal would let a flood
      // of openings pile up tasks.
      if (refused && co_await WriteFrame(kFin, sid, {})) break;
      // When the accept queue is full this waits, and reading stops for the whole session until
      // AcceptStream takes a stream.
      if (st && !co_await accepts_.Send(st)) break;
      continue;
    }
    if (cmd == kFin) {
      std::lock_guard lk(mu_);
      if (auto it = streams_.find(sid); it != streams_.end()) it->second->Finish();
      continue;
    }
    if (cmd == kPsh) {
      // The payload is read before the stream is looked up, because bytes for an unknown id must
      // still be consumed to reach the next header. Only delivered bytes cost tokens.
      std::vector<std::byte> data(len);
      if (len > 0 && co_await net::ReadFull(*conn_, data)) break;
      std::lock_guard lk(mu_);
      if (auto it = streams_.find(sid); it != streams_.end() && len > 0) {
        tokens_ -= static_cast<std::int64_t>(len);
        it->second->Push(std::move(data));
      }
      continue;
    }
    if (cmd == kUpd && cfg_.Version == 2 && len == 8) {
      std::array<std::byte, 8> upd{};
      if (co_await net::ReadFull(*conn_, upd)) break;
      std::lock_guard lk(mu_);
      if (auto it = streams_.find(sid); it != streams_.end())
        it->second->Update(LE32(upd.data()), LE32(upd.data() + 4));
      continue;
    }
    break;  // a command this version does not know: the stream beneath is out of step
  }
  (void)Close();
}

Task<void> SmuxSession::KeepAlive() {
  auto self = shared_from_this();
  TimePoint next_check = RuntimeNow() + cfg_.KeepAliveTimeout;
  while (!closed_) {
    // Sleeps for one interval, or less when Close sets the event.
    if (co_await done_.Wait(RuntimeNow() + cfg_.KeepAliveInterval)) break;
    if (closed_) break;
    // Sent from its own task so that a blocked write cannot delay the timeout check below.
    tasks_.Spawn([](std::shared_ptr<SmuxSession> s) -> Task<void> { (void)co_await s->WriteFrame(kNop, 0, {}); }(self),
                 "smux nop");
    if (RuntimeNow() >= next_check) {
      // The exchange clears the flag, so each period needs a new frame. With a 30 second timeout,
      // a peer last heard at 5 seconds passes the check at about 30 and fails the one at about 60.
      if (!data_ready_.exchange(false)) {
        (void)Close();
        break;
      }
      next_check = RuntimeNow() + cfg_.KeepAliveTimeout;
    }
  }
}

Error SmuxSession::Close() {
  // Set before anything is woken, so that the loops and waiting streams see a closed session when
  // they check again.
  if (closed_.exchange(true)) return errors::Closed();
  done_.Set();
  tasks_.Stop();
  std::vector<std::shared_ptr<SmuxStream>> streams;
  {
    std::lock_guard lk(mu_);
    for (auto& [sid, st] : streams_) {
      st->Wake();
      // These copies keep the streams alive past clear(), so none of them is destroyed while mu_
      // is held.
      streams.push_back(st);
    }
    streams_.clear();
    tokens_cv_.NotifyAll();
  }
  accepts_.Close();
  return conn_->Close();
}

}  // namespace harlix::transport::kcptun
