/*
 * Implements yamux sessions, which carry many flow-controlled streams over one connection.
 * RecvLoop is the connection's only reader: it passes data, window grants and flags to the
 * YamuxStream they name and queues newly opened streams for AcceptStream. Writers on all streams
 * meet in WriteFrame, where write_lock_ keeps frames whole. The session's mu_ guards the stream
 * map and the state of every stream, and it is released before any frame is written. A failed
 * read, a failed write or a protocol error ends the whole session through YamuxSession::Close,
 * which wakes everyone still waiting.
 */
#include "Harlix/transport/mux/yamux.h"

#include <array>
#include <cstring>
#include <deque>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/transport/mux/session.h"

namespace harlix::transport::mux {
namespace {

constexpr std::uint8_t kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3;
constexpr std::uint16_t kFlagSyn = 1, kFlagAck = 2, kFlagFin = 4, kFlagRst = 8;
constexpr size_t kHeaderSize = 12;
// Both sides assume this window for a new stream without announcing it, so an opening carries a
// grant of zero.
constexpr std::uint32_t kInitialWindow = 256 * 1024;
// Splits long writes, so that other streams get turns at write_lock_ in between.
constexpr size_t kMaxDataFrame = 32 * 1024;
constexpr auto kKeepAliveInterval = std::chrono::seconds(30);

std::uint32_t BE32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) << 24 | std::to_integer<std::uint32_t>(p[1]) << 16 |
         std::to_integer<std::uint32_t>(p[2]) << 8 | std::to_integer<std::uint32_t>(p[3]);
}
void PutBE32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (24 - 8 * i));
}

}  // namespace

// Stream and session hold each other by shared pointer while the stream is in streams_.
// StreamClosed or the session's Close breaks that cycle by removing the entry.
class YamuxStream final : public net::NetConn {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> sess, std::uint32_t sid) : sess_(std::move(sess)), sid_(sid) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    YamuxSession& s = *sess_;
    size_t n = 0;
    std::uint32_t grant = 0;
    {
      std::unique_lock lk(s.mu_);
      // Reset, end of stream and closing are looked at only when nothing is buffered, so data that
      // arrived before a FIN or reset is still delivered.
      while (buffered_ == 0) {
        if (reset_) co_return Fail(Error::New("yamux: stream reset", ErrorKind::kReset));
        if (fin_) co_return Fail(errors::EndOfStream());
        if (closed_ || s.closed_) co_return Fail(errors::Closed());
        if (read_deadline_ != kNoDeadline && RuntimeNow() >= read_deadline_) co_return Fail(errors::Timeout());
        (void)co_await readable_.Wait(lk, read_deadline_);
      }
      // One call may drain several chunks: with chunks of 10 and 20 bytes and room for 15, it
      // takes all of the first and 5 of the second, leaving front_at_ at 5.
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
      consumed_ += static_cast<std::uint32_t>(n);
      // Half the window read: open it again by what was read.
      if (consumed_ >= kInitialWindow / 2 && !fin_) {
        grant = consumed_;
        // Raised before the grant is sent, since the peer may use it as soon as it arrives and
        // Push would then take the data for an overrun. Grants are gathered up to 131072 bytes,
        // which spares a frame per small read.
        recv_window_ += consumed_;
        consumed_ = 0;
      }
    }
    // Sent without mu_ held: WriteFrame suspends, and on a failed write it calls Close, which
    // takes mu_ itself.
    if (grant > 0) (void)co_await s.WriteFrame(kTypeWindowUpdate, 0, sid_, grant);
    co_return n;
  }

  // Sends as much as the peer's window allows and waits for grants for the rest. On a fresh stream
  // 300000 bytes go out as eight frames of 32768, which use up the window, and the last 37856
  // wait. An error partway is returned without the count already sent.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    YamuxSession& s = *sess_;
    size_t sent = 0;
    while (sent < buf.size()) {
      size_t n = std::min(buf.size() - sent, kMaxDataFrame);
      {
        std::unique_lock lk(s.mu_);
        while (true) {
          if (reset_) co_return Fail(Error::New("yamux: stream reset", ErrorKind::kReset));
          if (closed_ || s.closed_) co_return Fail(errors::Closed());
          if (send_window_ > 0) {
            n = std::min<size_t>(n, send_window_);
            break;
          }
          if (write_deadline_ != kNoDeadline && RuntimeNow() >= write_deadline_) co_return Fail(errors::Timeout());
          (void)co_await writable_.Wait(lk, write_deadline_);
        }
        // Taken under the lock before sending, so two writers on one stream cannot spend the same
        // bytes of window.
        send_window_ -= static_cast<std::uint32_t>(n);
      }
      const auto len = static_cast<std::uint32_t>(n);
      if (Error e = co_await s.WriteFrame(kTypeData, 0, sid_, len, buf.subspan(sent, n))) co_return Fail(e);
      sent += n;
    }
    co_return sent;
  }

  // The lock is dropped before StreamClosed, which takes it again. The FIN is sent from a task of
  // the session because this method is no coroutine and cannot wait for write_lock_. Frames that
  // still arrive for the id find no stream in RecvLoop, which reads and discards their data.
  Error Close() override {
    {
      std::lock_guard lk(sess_->mu_);
      if (closed_) return errors::Closed();
      closed_ = true;
      readable_.NotifyAll();
      writable_.NotifyAll();
    }
    sess_->StreamClosed(sid_);
    sess_->tasks_.Spawn(
        [](std::shared_ptr<YamuxSession> s, std::uint32_t sid) -> Task<void> {
          (void)co_await s->WriteFrame(kTypeWindowUpdate, kFlagFin, sid, 0);
        }(sess_, sid_),
        "yamux fin");
    return Error();
  }

  net::SocketAddr LocalAddr() const override { return sess_->conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return sess_->conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override {
    (void)SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(sess_->mu_);
    read_deadline_ = t;
    // A reader already waiting has the old deadline, so it is woken to wait again with the new
    // one.
    readable_.NotifyAll();
    return Error();
  }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(sess_->mu_);
    write_deadline_ = t;
    writable_.NotifyAll();
    return Error();
  }

  // The rest runs with the session's lock held.
  // False when the data exceeds the window the peer was given.
  bool Push(std::vector<std::byte> data) {
    if (data.size() > recv_window_) return false;
    recv_window_ -= static_cast<std::uint32_t>(data.size());
    if (closed_) return true;  // nobody reads it any more
    buffered_ += data.size();
    chunks_.push_back(std::move(data));
    readable_.NotifyAll();
    return true;
  }
  // A FIN ends only the reading side, and Write goes on working after it; a reset fails both. SYN
  // and ACK change nothing here.
  void Flags(std::uint16_t flags) {
    if (flags & kFlagFin) fin_ = true;
    if (flags & kFlagRst) reset_ = true;
    if (flags & (kFlagFin | kFlagRst)) Wake();
  }
  void Grant(std::uint32_t delta) {
    send_window_ += delta;
    writable_.NotifyAll();
  }
  void Wake() {
    readable_.NotifyAll();
    writable_.NotifyAll();
  }

 private:
  const std::shared_ptr<YamuxSession> sess_;
  const std::uint32_t sid_;
  std::deque<std::vector<std::byte>> chunks_;
  size_t front_at_ = 0, buffered_ = 0;
  // recv_window_ is what the peer may still send, send_window_ what this side may. While the
  // stream is open, recv_window_, buffered_ and consumed_ add up to kInitialWindow, so unread data
  // never exceeds it.
  std::uint32_t recv_window_ = kInitialWindow, send_window_ = kInitialWindow, consumed_ = 0;
  // fin_ and reset_ come from the peer, closed_ from the local Close.
  bool fin_ = false, reset_ = false, closed_ = false;
  CondVar readable_, writable_;
  TimePoint read_deadline_ = kNoDeadline, write_deadline_ = kNoDeadline;
};

// Clients open odd ids and servers even ones, so both sides can open streams without agreeing on
// ids first.
YamuxSession::YamuxSession(net::NetConnPtr conn, bool client)
    : conn_(std::move(conn)), client_(client), next_id_(client ? 1 : 2) {}

YamuxSession::~YamuxSession() = default;

// The loops call shared_from_this, which needs an owning shared pointer, so they are started here
// and not in the constructor. Each holds the session until it ends, so dropping the last outside
// reference does not stop a session; Close does.
std::shared_ptr<YamuxSession> YamuxSession::New(net::NetConnPtr conn, bool client) {
  auto s = std::make_shared<YamuxSession>(std::move(conn), client);
  s->tasks_.Spawn(s->RecvLoop(), "yamux recv");
  s->tasks_.Spawn(s->KeepAlive(), "yamux keepalive");
  return s;
}

// `length` depends on the type: the payload size for data, the grant for a window update, an
// opaque value for a ping. The FIN of stream 3 is 00 01 00 04, then 3 and 0 as 32-bit big-endian
// numbers. Header and payload go out in one Write.
Task<Error> YamuxSession::WriteFrame(std::uint8_t type, std::uint16_t flags, std::uint32_t sid, std::uint32_t length,
                                     std::span<const std::byte> payload) {
  std::vector<std::byte> frame(kHeaderSize + payload.size());
  frame[0] = std::byte{0};
  frame[1] = static_cast<std::byte>(type);
  frame[2] = static_cast<std::byte>(flags >> 8);
  frame[3] = static_cast<std::byte>(flags & 0xFF);
  PutBE32(frame.data() + 4, sid);
  PutBE32(frame.data() + 8, length);
  if (!payload.empty()) std::memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
  auto guard = co_await write_lock_.Lock();
  // Checked after the lock is gained, as the session may have closed during the wait.
  if (closed_) co_return errors::Closed();
  auto w = co_await conn_->Write(frame);
  if (!w.has_value()) {
    guard.Unlock();
    (void)Close();
    co_return w.error();
  }
  co_return Error();
}

Task<Result<net::NetConnPtr>> YamuxSession::OpenStream() {
  std::shared_ptr<YamuxStream> st;
  std::uint32_t sid = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(errors::Closed());
    sid = next_id_;
    // next_id_ is not advanced past this point, so ids never wrap round to reuse old ones. The
    // last id a client gets is 0xFFFFFFFD.
    if (sid > 0xFFFFFFFDu) co_return Fail(Error::New("yamux: streams exhausted"));
    next_id_ += 2;
    st = std::make_shared<YamuxStream>(shared_from_this(), sid);
    // Registered before the SYN goes out, so that RecvLoop finds the stream when the peer's first
    // frames arrive. The caller gets the stream without waiting for the ACK.
    streams_[sid] = st;
  }
  if (Error e = co_await WriteFrame(kTypeWindowUpdate, kFlagSyn, sid, 0)) {
    // Without this the failed opening would go on counting in NumStreams.
    StreamClosed(sid);
    co_return Fail(e);
  }
  co_return net::NetConnPtr(st);
}

Task<Result<net::NetConnPtr>> YamuxSession::AcceptStream() {
  auto st = co_await accepts_.Recv();
  if (!st) co_return Fail(errors::Closed());
  co_return net::NetConnPtr(*st);
}

size_t YamuxSession::NumStreams() {
  std::lock_guard lk(mu_);
  return streams_.size();
}

// Call it without mu_ held. An id that is already gone, for instance after the session's Close, is
// ignored.
void YamuxSession::StreamClosed(std::uint32_t sid) {
  std::lock_guard lk(mu_);
  streams_.erase(sid);
}

Task<void> YamuxSession::RecvLoop() {
  auto self = shared_from_this();
  std::array<std::byte, kHeaderSize> h{};
  while (!closed_) {
    if (co_await net::ReadFull(*conn_, h)) break;
    heard_ = true;
    const auto version = std::to_integer<std::uint8_t>(h[0]);
    const auto type = std::to_integer<std::uint8_t>(h[1]);
    const auto flags =
        static_cast<std::uint16_t>(std::to_integer<unsigned>(h[2]) << 8 | std::to_integer<unsigned>(h[3]));
    const std::uint32_t sid = BE32(h.data() + 4);
    const std::uint32_t length = BE32(h.data() + 8);
    if (version != 0) break;
    // A ping belongs to no stream, and its length field is a value to send back, not a payload
    // size. The reply runs as a task so that the reader does not wait for write_lock_.
    if (type == kTypePing) {
      if (flags & kFlagSyn) {
        auto reply = [](std::shared_ptr<YamuxSession> s, std::uint32_t opaque) -> Task<void> {
          (void)co_await s->WriteFrame(kTypePing, kFlagAck, 0, opaque);
        };
        tasks_.Spawn(reply(self, length), "yamux pong");
      }
      continue;
    }
    if (type == kTypeGoAway) break;
    if (type != kTypeData && type != kTypeWindowUpdate) break;
    // No stream's window is ever larger than this, so a longer frame is an overrun and is caught
    // before its buffer is allocated.
    if (type == kTypeData && length > kInitialWindow) break;
    std::vector<std::byte> data;
    if (type == kTypeData && length > 0) {
      data.resize(length);
      // Read even when no stream has this id, or the next header would be looked for in the middle
      // of the payload.
      if (co_await net::ReadFull(*conn_, data)) break;
    }
    std::shared_ptr<YamuxStream> opened;
    bool bad = false, refused = false;
    {
      std::lock_guard lk(mu_);
      auto it = streams_.find(sid);
      // A SYN for an id already in the map opens nothing; the frame is applied to the existing
      // stream.
      if ((flags & kFlagSyn) && it == streams_.end() && sid != 0) {
        if (!client_ && streams_.size() >= kMaxSessionStreams) {
          refused = true;
        } else {
          opened = std::make_shared<YamuxStream>(shared_from_this(), sid);
          it = streams_.emplace(sid, opened).first;
        }
      }
      // A stream opened just above is in `it` too, so data, a grant or a FIN that came with the
      // SYN reaches it.
      if (it != streams_.end()) {
        if (type == kTypeWindowUpdate) it->second->Grant(length);
        if (type == kTypeData && !data.empty()) bad = !it->second->Push(std::move(data));
        it->second->Flags(flags);
      }
    }
    if (bad) break;  // the peer overran the window it was given
    // A server's answer to an opening is written here, in the reader: a
    // task per opening would let a flood of openings pile up tasks, and a
    // peer that does not read its answers holds back only its own frames.
    if (refused) {
      // Beyond the streams a session may hold: reset at once, nothing kept.
      if (co_await WriteFrame(kTypeWindowUpdate, kFlagRst, sid, 0)) break;
      continue;
    }
    if (opened) {
      // The ACK is written before the stream is queued, so it precedes any data the accepting side
      // sends.
      if (co_await WriteFrame(kTypeWindowUpdate, kFlagAck, sid, 0)) break;
      if (!co_await accepts_.Send(opened)) break;
    }
  }
  (void)Close();
}

// The first ping goes out after 30 seconds; if no frame of any kind arrives in the next 30, the
// session is closed. Until a ping was sent seq is 0, so a quiet new session is not taken for dead.
Task<void> YamuxSession::KeepAlive() {
  auto self = shared_from_this();
  std::uint32_t seq = 0;
  while (!closed_) {
    if (co_await done_.Wait(RuntimeNow() + kKeepAliveInterval)) break;
    if (closed_) break;
    // Nothing heard for a whole interval, not even the last ping's answer.
    if (seq > 0 && !heard_.exchange(false)) {
      (void)Close();
      break;
    }
    // Cleared just before the ping, so that its answer is enough to set it again.
    heard_ = false;
    (void)co_await WriteFrame(kTypePing, kFlagSyn, 0, ++seq);
  }
}

// The exchange lets only the first caller do the work; later ones get errors::Closed. closed_ is
// set before the streams are woken, so their waiting reads and writes see it and fail. RecvLoop
// and KeepAlive, tasks of this session, call this too, so it does not wait for them to finish.
Error YamuxSession::Close() {
  if (closed_.exchange(true)) return errors::Closed();
  done_.Set();
  tasks_.Stop();
  {
    std::lock_guard lk(mu_);
    for (auto& [sid, st] : streams_) st->Wake();
    streams_.clear();
  }
  accepts_.Close();
  // Ends a read that RecvLoop may still be waiting in.
  return conn_->Close();
}

}  // namespace harlix::transport::mux
