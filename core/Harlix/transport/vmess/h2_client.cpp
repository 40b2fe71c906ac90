/*
 * Runs HTTP/2 connections on nghttp2 for both ends and offers each stream as two byte queues.
 * ReadLoop feeds received bytes to nghttp2, whose callbacks fill the stream states and wake their
 * readers. Written bytes wait in the state until WriteLoop collects output and nghttp2 fetches
 * them through DataRead. One mutex covers the session and its streams, and it is released while
 * socket reads and writes are awaited. Code that gives nghttp2 something to send must notify
 * want_write_, or it stays queued. A running connection ends through Fail, which keeps the first
 * error and wakes the waiters.
 */
#include "Harlix/transport/vmess/h2_client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/runtime/time_source.h"

namespace harlix::transport::vmess {
namespace {

constexpr std::int32_t kStreamWindow = 4 << 20;      // per stream, as large HTTP/2 clients use
// Room for 256 full stream windows of 4 MiB, so one stream that is not read does not use up the
// window the others share.
constexpr std::int32_t kConnectionWindow = 1 << 30;  // the whole connection
// Frames up to this size may come in: fewer frames for bulk data.
constexpr std::uint32_t kMaxFrame = 256 << 10;
// The most streams one session serves at once: one connection must not make
// the server hold any number.
constexpr std::uint32_t kMaxServerStreams = 1024;
constexpr size_t kReadChunk = 64 << 10;
// A mark at which collecting stops, not a hard limit: the chunk that crosses it is still taken
// whole.
constexpr size_t kWriteBatch = 256 << 10;
// How long a PING sent to probe an idle connection may go unanswered.
constexpr auto kPingTimeout = std::chrono::seconds(15);

// Body bytes a stream queues before its writer waits.
constexpr size_t kMaxQueued = 256 << 10;

Error H2Error(int code) { return Errorf("http2: %s", nghttp2_strerror(code)); }

}  // namespace

// Owned jointly by the H2Stream handle and the session's map, while nghttp2 holds a bare pointer
// to it. The map entry stays until OnStreamClose, so the pointer remains good even after the
// handle is gone.
struct H2Stream::State {
  std::int32_t id = -1;
  // Server side: the request head, and whether the answer went out.
  std::string method, path, authority;
  // The regular (not pseudo) headers of the peer's head, lower-case names.
  std::vector<std::pair<std::string, std::string>> peer_headers;
  bool responded = false;
  // The peer's head (the response; on a server, the request).
  bool headers_done = false;
  // 0 until a status has been parsed.
  int status = 0;
  // Received bytes, of which those before `in_off` have been read. The buffer is cleared once the
  // reader has caught up.
  std::vector<std::byte> in;
  size_t in_off = 0;
  bool in_eof = false;
  // Request body: the caller's bytes, held until nghttp2 took them all.
  // Body bytes queued for nghttp2 (at most about kMaxQueued).
  std::vector<std::byte> out;
  // Bytes before this offset already belong to nghttp2; the next Write removes them.
  size_t out_off = 0;
  bool out_closed = false;
  // DataRead found nothing and nghttp2 stopped asking for this stream. Whoever adds bytes or ends
  // the body must clear this and resume the stream, or they are not sent.
  bool deferred = false;
  // Lifecycle.
  bool ended = false;         // closed by the HTTP/2 layer
  bool local_closed = false;  // Close() was called
  // The first error stays; later ones do not replace it.
  Error err;
  // `head` wakes Response, `readable` wakes Read and `writable` wakes a Write held back by a full
  // queue.
  CondVar head, readable, writable;

  void NotifyAll() {
    head.NotifyAll();
    readable.NotifyAll();
    writable.NotifyAll();
  }
};

// The shared state of one HTTP/2 connection: the nghttp2 session and every
// stream, under one mutex that nghttp2 is always called with. Two tasks
// move the bytes: the reader feeds nghttp2, the writer sends what it queued.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  using StatePtr = std::shared_ptr<H2Stream::State>;

  H2Session(net::NetConnPtr conn, bool server) : conn_(std::move(conn)), server_(server) {}
  ~H2Session() { nghttp2_session_del(session_); }

  // Sends the preface (client) or the settings (server) and starts the tasks.
  static Task<Result<std::shared_ptr<H2Session>>> Start(net::NetConnPtr conn, bool server);

  // Queues the settings and the larger connection window without sending them; Start collects and
  // writes them. `this` becomes the user pointer of the callbacks, so the session must not move.
  Error Init() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnStreamClose);
    if (server_) nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &OnBeginHeaders);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Window updates follow what the reader consumed, so a slow reader
    // holds the sender back instead of growing a buffer here.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = server_ ? nghttp2_session_server_new2(&session_, cb, this, opt)
                     : nghttp2_session_client_new2(&session_, cb, this, opt);
    // nghttp2 has copied the options and callbacks by now. Freeing them before the check of `rv`
    // covers success and failure alike.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return H2Error(rv);
    // A server takes at most kMaxServerStreams streams at once: nghttp2
    // refuses one beyond with RST_STREAM before anything is made for it.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                               {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame},
                                               {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxServerStreams}};
    // A client leaves out the last entry, the stream limit, by passing a count one lower. That
    // entry must therefore stay last in the array.
    rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings) - (server_ ? 0 : 1));
    // Stream 0 stands for the connection as a whole.
    if (rv == 0) rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return rv == 0 ? Error{} : H2Error(rv);
  }

  // What nghttp2 wants to send, at most about kWriteBatch bytes; locked.
  Error Collect(std::vector<std::byte>& out) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      // The memory behind `data` is valid until the next call into the session, hence the copy
      // below.
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return H2Error(static_cast<int>(n));
      if (n == 0) break;
      const auto* p = reinterpret_cast<const std::byte*>(data);
      out.insert(out.end(), p, p + n);
    }
    return {};
  }

  // Fails the connection and every stream; locked.
  void Fail(Error err) {
    // Later calls change nothing, so the first cause is the one reported. Shutdown and both loops
    // can thus call this without asking whether another was faster.
    if (failed_) return;
    failed_ = err;
    // The streams stay in the map; they get the error and are woken, so a Read, Write or Response
    // that waits returns instead of hanging.
    for (auto& [id, st] : streams_) {
      if (!st->err) st->err = err;
      st->NotifyAll();
    }
    conn_->Close();
    want_write_.NotifyAll();
    idle_.NotifyAll();
    incoming_cv_.NotifyAll();
    health_.NotifyAll();
    // The connection's tasks see the failure and end; none starts any more.
    tasks_.Stop();
  }

  // Holds the session by shared pointer, so it lives as long as the loop. The mutex is taken after
  // the read has returned, which leaves the streams free to work while the socket is quiet.
  static Task<void> ReadLoop(std::shared_ptr<H2Session> s) {
    std::vector<std::byte> buf(kReadChunk);
    for (;;) {
      auto n = co_await s->conn_->Read(buf);
      std::unique_lock lk(s->mu_);
      if (!n) {
        // The text changes but the kind stays kEOF, by which ServeH2Conn tells a peer that simply
        // left from a real failure.
        s->Fail(n.error().Is(ErrorKind::kEOF) ? Error::New("http2: client connection lost", ErrorKind::kEOF)
                                              : n.error());
        break;
      }
      // Any received bytes count as a sign of life and move the next probe of HealthLoop back.
      s->last_read_ = RuntimeNow();
      const ssize_t rv = nghttp2_session_mem_recv(s->session_, reinterpret_cast<const std::uint8_t*>(buf.data()), *n);
      if (rv < 0) {
        s->Fail(H2Error(static_cast<int>(rv)));
        break;
      }
      // Feeding nghttp2 can make it queue answers such as acknowledgements of PING and SETTINGS,
      // so the writer is woken after each read.
      s->want_write_.NotifyAll();
      if (s->failed_) break;
    }
  }

  // While nothing is read for `read_idle`, the peer is asked for a PING
  // answer; a connection that gives none within kPingTimeout is lost.
  static Task<void> HealthLoop(std::shared_ptr<H2Session> s, Duration read_idle) {
    std::unique_lock lk(s->mu_);
    for (;;) {
      if (s->failed_) co_return;
      // With `read_idle` at 30 s and the last read at second 100, the probe is due at 130 and must
      // be answered by 145. A read at 120 moves the due time to 150, which the loop finds out by
      // computing it anew after the wait.
      const TimePoint due = s->last_read_ + read_idle;
      if (RuntimeNow() < due) {
        co_await s->health_.Wait(lk, due);
        continue;
      }
      // The count of answers must reach this number, so the answer to an earlier PING cannot pass
      // for this one. The answer itself comes through ReadLoop and renews `last_read_`, which
      // starts the next idle period.
      const std::uint64_t want = ++s->pings_sent_;
      if (int rv = nghttp2_submit_ping(s->session_, NGHTTP2_FLAG_NONE, nullptr); rv != 0) {
        s->Fail(H2Error(rv));
        co_return;
      }
      s->want_write_.NotifyAll();
      const TimePoint limit = RuntimeNow() + kPingTimeout;
      while (!s->failed_ && s->pings_acked_ < want && RuntimeNow() < limit) co_await s->health_.Wait(lk, limit);
      if (s->failed_) co_return;
      if (s->pings_acked_ < want) {
        s->Fail(Error::New("http2: client connection lost: no answer to PING", ErrorKind::kTimeout));
        co_return;
      }
    }
  }

  // A wrapper so that the event is set whichever way the inner loop returns; Shutdown waits for
  // it.
  static Task<void> WriteLoop(std::shared_ptr<H2Session> s) {
    co_await WriteLoopInner(s);
    s->writer_done_.Set();
  }

  static Task<void> WriteLoopInner(std::shared_ptr<H2Session> s) {
    std::vector<std::byte> out;
    for (;;) {
      {
        // The lock covers the collecting but not the write below, so streams can queue more while
        // the socket is busy.
        std::unique_lock lk(s->mu_);
        for (;;) {
          if (s->failed_) co_return;
          if (Error e = s->Collect(out)) {
            s->Fail(e);
            co_return;
          }
          if (!out.empty()) break;
          // Asked after Collect has found nothing left, so the GOAWAY queued by Shutdown is on the
          // wire before the connection closes.
          if (s->close_when_flushed_) {
            s->Fail(errors::Closed());
            co_return;
          }
          // Both the output and the flags are checked again after the wait, since a wake may come
          // with nothing to send.
          co_await s->want_write_.Wait(lk);
        }
      }
      if (Error e = co_await net::WriteAll(*s->conn_, out)) {
        std::lock_guard lk(s->mu_);
        s->Fail(e);
        co_return;
      }
    }
  }

  // Called by nghttp2 inside Collect, hence with the mutex held. It copies what fits from the
  // stream's queue; with an empty queue it reports the end of the body if the writer has closed,
  // and otherwise defers the stream.
  static ssize_t DataRead(nghttp2_session*, std::int32_t, std::uint8_t* buf, size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream::State*>(source->ptr);
    const size_t avail = st->out.size() - st->out_off;
    if (avail == 0) {
      if (st->out_closed) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(avail, length);
    std::memcpy(buf, st->out.data() + st->out_off, n);
    st->out_off += n;
    if (st->out_off == st->out.size()) {
      st->out.clear();
      st->out_off = 0;
    }
    // Sent even if the queue is still above the limit; Write checks the size again after waking.
    st->writable.NotifyAll();
    return static_cast<ssize_t>(n);
  }

  // Gives null for stream 0 and for streams nghttp2 has already closed, so callers must check.
  static H2Stream::State* StreamOf(nghttp2_session* session, std::int32_t id) {
    return static_cast<H2Stream::State*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name, size_t namelen,
                      const std::uint8_t* value, size_t valuelen, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream::State* st = StreamOf(session, frame->hd.stream_id);
    // Once the head is complete, further headers are trailers and are ignored.
    if (st == nullptr || st->headers_done) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // A server sorts the pseudo headers into fields and keeps the regular ones; a client needs
    // only the status from the pseudo headers.
    if (static_cast<H2Session*>(user)->server_) {
      if (n == ":method") {
        st->method = v;
      } else if (n == ":path") {
        st->path = v;
      } else if (n == ":authority") {
        st->authority = v;
      } else if (!n.starts_with(":")) {
        st->peer_headers.emplace_back(n, v);
      }
      return 0;
    }
    if (n == ":status") {
      // An interim (1xx) head's headers are not the response's.
      st->peer_headers.clear();
      const char* v = reinterpret_cast<const char*>(value);
      std::from_chars(v, v + valuelen, st->status);
    } else if (!n.starts_with(":")) {
      st->peer_headers.emplace_back(n, v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // Streams already open go on; CanTakeNewRequestLocked refuses new ones from here.
      self->goaway_ = true;
      return 0;
    }
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      ++self->pings_acked_;
      self->health_.NotifyAll();
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Stream::State* st = StreamOf(session, frame->hd.stream_id);
    if (st == nullptr) return 0;
    // The request is handed to ServeH2Conn when its head is complete, not when it begins, so a
    // handler finds method, path and headers in place. Setting `headers_done` here also keeps the
    // client branch below from running for it.
    if (self->server_ && frame->hd.type == NGHTTP2_HEADERS && !st->headers_done) {
      st->headers_done = true;
      auto it = self->streams_.find(frame->hd.stream_id);
      if (it != self->streams_.end()) self->incoming_.push_back(it->second);
      self->incoming_cv_.NotifyAll();
    }
    // An informational (1xx) head is followed by the real one.
    if (frame->hd.type == NGHTTP2_HEADERS && !st->headers_done &&
        (st->status >= 200 || st->status == 0 || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))) {
      st->headers_done = true;
      st->head.NotifyAll();
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      // The data of this frame have already gone through OnDataChunk, and Read drains the buffer
      // before it looks at this flag, so no bytes are lost.
      st->in_eof = true;
      st->readable.NotifyAll();
    }
    return 0;
  }

  // A client opened a stream: its state collects the request head.
  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = static_cast<H2Session*>(user);
    auto st = std::make_shared<H2Stream::State>();
    st->id = frame->hd.stream_id;
    // The map holds the owning reference; nghttp2 gets the bare pointer on the next line.
    self->streams_[st->id] = st;
    nghttp2_session_set_stream_user_data(session, st->id, st.get());
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, size_t len,
                         void*) {
    H2Stream::State* st = StreamOf(session, id);
    // Nobody will read these bytes, so they are credited to the connection window at once.
    // Otherwise closed streams would slowly use up the window of the others.
    if (st == nullptr || st->local_closed) {
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    const auto* p = reinterpret_cast<const std::byte*>(data);
    // Not reported as consumed here: Read does that, which keeps the unread bytes of a stream
    // within its window.
    st->in.insert(st->in.end(), p, p + len);
    st->readable.NotifyAll();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    // Keeps the state alive past the erase, which may drop the last other reference.
    StatePtr st = it->second;
    self->streams_.erase(it);
    st->ended = true;
    // A stream that closes with an error code gets that error, and one that closes without its end
    // mark an unexpected end. After a regular end no error is set, and Read still delivers what is
    // buffered.
    if (code != NGHTTP2_NO_ERROR && !st->err) {
      st->err = Errorf("stream error: stream ID %d; %s", id, nghttp2_http2_strerror(code));
    } else if (!st->in_eof && !st->err) {
      st->err = errors::UnexpectedEOF();
    }
    st->NotifyAll();
    self->idle_.NotifyAll();
    return 0;
  }

  // Must be called with the mutex held. Write and CloseWrite use it too, to send status 200 when a
  // handler gave no answer of its own.
  Error RespondLocked(H2Stream::State& st, int status,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
    if (!server_ || st.responded) return Error::New("http2: response already sent", ErrorKind::kInvalid);
    if (st.ended || failed_) return failed_ ? failed_ : errors::ClosedPipe();
    // Set before the submission, so a second answer is refused even if this one fails.
    st.responded = true;
    const std::string code = std::to_string(status);
    static const std::string kStatus = ":status";
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](const std::string& name, const std::string& value) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(kStatus, code);
    for (const auto& [name, value] : headers) add(name, value);
    nghttp2_data_provider provider;
    // nghttp2 keeps this pointer for as long as it sends the body, whereas the names and values
    // are copied by the submission and may be locals.
    provider.source.ptr = &st;
    provider.read_callback = &H2Session::DataRead;
    const int rv = nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), &provider);
    if (rv != 0) return H2Error(rv);
    want_write_.NotifyAll();
    return {};
  }

  // Needs the mutex. The peer's stream limit is compared with all the streams in the map, which
  // includes those closed by the caller but not yet by nghttp2.
  bool CanTakeNewRequestLocked() const {
    if (failed_ || closing_ || goaway_) return false;
    const std::uint32_t max = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    if (streams_.size() >= max) return false;
    // Client stream ids are odd, 31 bits wide and not reused. The last one taken here is
    // 2147483645; after that a new connection is needed.
    return nghttp2_session_get_next_stream_id(session_) < (1u << 31) - 2;
  }

  // Guards the session, the fields below and the states of the streams.
  std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  net::NetConnPtr conn_;
  const bool server_;
  std::deque<StatePtr> incoming_;  // server: requests not yet accepted
  CondVar incoming_cv_;
  CondVar want_write_;  // the writer waits here for work
  CondVar idle_;        // a stream ended or the connection failed
  std::map<std::int32_t, StatePtr> streams_;
  Error failed_;
  bool goaway_ = false;
  // Set by Shutdown as it begins: new requests are refused while the open streams may finish.
  bool closing_ = false;
  // Set once GOAWAY is queued; tells the writer to end the connection when it has nothing more to
  // send.
  bool close_when_flushed_ = false;
  Event writer_done_;
  // The reader, the writer, the read-idle probe, delayed resets and (serving)
  // the request handlers.
  TaskGroup tasks_;
  // Read-idle probing (client connections that ask for it).
  CondVar health_;
  // Starts at construction, so a peer that never sends a byte is probed as well.
  TimePoint last_read_ = RuntimeNow();
  std::uint64_t pings_sent_ = 0;
  std::uint64_t pings_acked_ = 0;
};

// --- H2ClientConn --------------------------------------------------------------

Task<Result<std::shared_ptr<H2ClientConn>>> H2ClientConn::New(net::NetConnPtr conn, Duration read_idle) {
  auto s = co_await H2Session::Start(std::move(conn), false);
  if (!s) co_return Fail(s.error());
  // A `read_idle` of zero or less leaves the probe out.
  if (read_idle > Duration::zero()) (*s)->tasks_.Spawn(H2Session::HealthLoop(*s, read_idle), "h2 health");
  co_return std::make_shared<H2ClientConn>(std::move(*s));
}

// The first bytes are written here, before the tasks exist, so a connection that fails at once is
// reported to the caller directly. From the spawns on, ReadLoop and WriteLoop are the ones that
// use the socket.
Task<Result<std::shared_ptr<H2Session>>> H2Session::Start(net::NetConnPtr conn, bool server) {
  auto s = std::make_shared<H2Session>(std::move(conn), server);
  if (Error e = s->Init()) co_return harlix::Fail(e);
  std::vector<std::byte> preface;
  {
    std::lock_guard lk(s->mu_);
    if (Error e = s->Collect(preface)) co_return harlix::Fail(e);
  }
  if (Error e = co_await net::WriteAll(*s->conn_, preface)) co_return harlix::Fail(e);
  s->tasks_.Spawn(H2Session::ReadLoop(s), "h2 read");
  s->tasks_.Spawn(H2Session::WriteLoop(s), "h2 write");
  co_return s;
}

H2ClientConn::~H2ClientConn() = default;

// Queues the request and returns without waiting for an answer. The header list only points at the
// strings in `req`, which is enough because nghttp2 copies them during the submission.
Result<H2StreamPtr> H2ClientConn::Open(const H2Request& req) {
  auto st = std::make_shared<H2Stream::State>();
  std::vector<nghttp2_nv> nva;
  auto add = [&nva](const std::string& name, const std::string& value) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                             value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path";
  add(kMethod, req.method);
  add(kScheme, req.scheme);
  add(kAuthority, req.authority);
  add(kPath, req.path);
  for (const auto& [name, value] : req.headers) add(name, value);

  std::lock_guard lk(s_->mu_);
  if (!s_->CanTakeNewRequestLocked()) {
    return Fail(s_->failed_ ? s_->failed_ : Error::New("http2: client conn not usable", ErrorKind::kClosed));
  }
  nghttp2_data_provider provider;
  provider.source.ptr = st.get();
  provider.read_callback = &H2Session::DataRead;
  // The state goes in twice: as the source of the body for DataRead and as the stream's user data
  // for the callbacks. The mutex is held until it is in the map too, so neither loop can touch the
  // stream before that.
  const std::int32_t id = nghttp2_submit_request(s_->session_, nullptr, nva.data(), nva.size(), &provider, st.get());
  if (id < 0) return Fail(H2Error(id));
  st->id = id;
  s_->streams_[id] = st;
  s_->want_write_.NotifyAll();
  return std::make_shared<H2Stream>(s_, std::move(st));
}

bool H2ClientConn::CanTakeNewRequest() const {
  std::lock_guard lk(s_->mu_);
  return s_->CanTakeNewRequestLocked();
}

size_t H2ClientConn::OpenStreams() const {
  std::lock_guard lk(s_->mu_);
  return s_->streams_.size();
}

// Runs in three steps: wait for the open streams until `deadline`, let the writer send GOAWAY,
// then fail the connection. The result holds no error in any case.
Task<Error> H2ClientConn::Shutdown(TimePoint deadline) {
  {
    std::unique_lock lk(s_->mu_);
    s_->closing_ = true;
    while (!s_->streams_.empty() && !s_->failed_) {
      if (co_await s_->idle_.Wait(lk, deadline) == WakeReason::kTimeout) break;
    }
    if (!s_->failed_) {
      // Ends the streams that outlasted the deadline together with the session.
      nghttp2_session_terminate_session(s_->session_, NGHTTP2_NO_ERROR);
      s_->close_when_flushed_ = true;
      s_->want_write_.NotifyAll();
    }
  }
  // The writer sends GOAWAY and closes; a stuck write is cut after a second.
  co_await s_->writer_done_.Wait(Clock::now() + std::chrono::seconds(1));
  std::lock_guard lk(s_->mu_);
  // Does nothing if the writer has closed already; needed when it was stuck and the wait ran out.
  s_->Fail(errors::Closed());
  co_return Error{};
}

// Ends the connection at once, without GOAWAY and without waiting for streams.
void H2ClientConn::Close(Error err) {
  std::lock_guard lk(s_->mu_);
  s_->Fail(std::move(err));
}

const net::NetConnPtr& H2ClientConn::Conn() const { return s_->conn_; }

int H2ClientConn::RunningTasks() const { return s_->tasks_.Running(); }

// --- H2Stream ------------------------------------------------------------------

H2Stream::H2Stream(std::shared_ptr<H2Session> session, std::shared_ptr<State> state)
    : session_(std::move(session)), st_(std::move(state)) {}

// Giving up the handle acts like Close. The exception lets a handler drop its server stream after
// CloseWrite while the answer is still on its way.
H2Stream::~H2Stream() {
  // A server stream whose answer is complete finishes by itself; anything
  // else still open is reset.
  if (session_->server_ && st_->out_closed) return;
  Close();
}

const std::string& H2Stream::Method() const { return st_->method; }
const std::string& H2Stream::Path() const { return st_->path; }
const std::string& H2Stream::Authority() const { return st_->authority; }

// `name` must be in lower case, as the stored names are; the first match wins, and a missing
// header gives an empty string. No lock is taken: on a server the head is complete before a
// handler gets the stream.
std::string H2Stream::RequestHeader(std::string_view name) const {
  for (const auto& [k, v] : st_->peer_headers) {
    if (k == name) return v;
  }
  return {};
}

std::string H2Stream::ResponseHeader(std::string_view name) const {
  // Unlike on a server, the head may still be arriving while a client asks.
  std::lock_guard lk(session_->mu_);
  return RequestHeader(name);
}

Error H2Stream::Respond(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::lock_guard lk(session_->mu_);
  return session_->RespondLocked(*st_, status, headers);
}

Task<Result<int>> H2Stream::Response() {
  std::unique_lock lk(session_->mu_);
  // The head is tested before the error, so a response that came in is returned even if the stream
  // failed afterwards.
  while (!st_->headers_done) {
    if (st_->err) co_return Fail(st_->err);
    co_await st_->head.Wait(lk);
  }
  co_return st_->status;
}

Task<Result<size_t>> H2Stream::Read(std::span<std::byte> buf) {
  std::unique_lock lk(session_->mu_);
  for (;;) {
    // The order matters: after a local Close nothing is delivered, otherwise buffered bytes come
    // before the end mark, and both come before an error.
    if (st_->local_closed) co_return Fail(errors::Closed());
    if (st_->in_off < st_->in.size()) {
      const size_t n = std::min(buf.size(), st_->in.size() - st_->in_off);
      std::memcpy(buf.data(), st_->in.data() + st_->in_off, n);
      st_->in_off += n;
      if (st_->in_off == st_->in.size()) {
        st_->in.clear();
        st_->in_off = 0;
      }
      // nghttp2 no longer knows an ended stream, so only the connection window can be credited.
      if (st_->ended) {
        nghttp2_session_consume_connection(session_->session_, n);
      } else {
        nghttp2_session_consume(session_->session_, st_->id, n);
      }
      // Consuming may have queued a window update, which the peer needs in order to send more.
      session_->want_write_.NotifyAll();
      co_return n;
    }
    if (st_->in_eof) co_return Fail(errors::EndOfStream());
    if (st_->err) co_return Fail(st_->err);
    co_await st_->readable.Wait(lk);
  }
}

// The size returned means that the bytes are queued, not that they were sent; a later failure
// shows on a later call.
Task<Result<size_t>> H2Stream::Write(std::span<const std::byte> buf) {
  std::unique_lock lk(session_->mu_);
  if (st_->local_closed) co_return Fail(errors::Closed());
  if (st_->out_closed) co_return Fail(errors::ClosedPipe());
  if (st_->err) co_return Fail(st_->err);
  if (st_->ended) co_return Fail(errors::ClosedPipe());
  if (buf.empty()) co_return 0;
  if (session_->server_ && !st_->responded) {
    if (Error e = session_->RespondLocked(*st_, 200, {})) co_return Fail(e);
  }
  // The bytes are queued for nghttp2; a writer ahead of the peer's flow
  // control waits until the queue has room again.
  while (st_->out.size() - st_->out_off >= kMaxQueued && !st_->err && !st_->ended && !st_->local_closed) {
    co_await st_->writable.Wait(lk);
  }
  // Checked again because the stream may have failed, ended or been closed during the wait.
  if (st_->err || st_->ended || st_->local_closed) {
    co_return Fail(st_->err ? st_->err : errors::ClosedPipe());
  }
  // Drops what nghttp2 has taken, so the queue does not grow with all that was ever written.
  // DataRead copies its bytes, hence nothing points into the vector that is shifted here.
  if (st_->out_off > 0) {
    st_->out.erase(st_->out.begin(), st_->out.begin() + static_cast<std::ptrdiff_t>(st_->out_off));
    st_->out_off = 0;
  }
  // The whole buffer goes in once there is room, so a single large write can pass kMaxQueued: with
  // 100 KiB queued, a write of 1 MiB is taken in full.
  st_->out.insert(st_->out.end(), buf.begin(), buf.end());
  if (st_->deferred) {
    st_->deferred = false;
    nghttp2_session_resume_data(session_->session_, st_->id);
  }
  session_->want_write_.NotifyAll();
  co_return buf.size();
}

Error H2Stream::CloseWrite() {
  std::lock_guard lk(session_->mu_);
  if (st_->out_closed) return {};
  // An answer without a body still needs its head, or the peer would wait for one.
  if (session_->server_ && !st_->responded) session_->RespondLocked(*st_, 200, {});
  st_->out_closed = true;
  // A deferred stream must be resumed even without new bytes: DataRead then finds the queue empty
  // and the body closed, and reports the end. Bytes still queued go out first.
  if (st_->deferred && !st_->ended) {
    st_->deferred = false;
    nghttp2_session_resume_data(session_->session_, st_->id);
  }
  session_->want_write_.NotifyAll();
  return {};
}

namespace {

constexpr auto kDrainBound = std::chrono::seconds(5);

// Both pointers are taken by value and live in the coroutine's frame, so the session and the state
// outlast the closed handle.
Task<void> ResetLater(std::shared_ptr<H2Session> s, std::shared_ptr<H2Stream::State> st) {
  const TimePoint due = RuntimeNow() + kDrainBound;
  std::unique_lock lk(s->mu_);
  // A stream that ends and a connection that fails wake the wait early.
  while (!st->ended && !s->failed_ && RuntimeNow() < due) co_await s->idle_.Wait(lk, due);
  if (st->ended || s->failed_) co_return;
  nghttp2_submit_rst_stream(s->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  s->want_write_.NotifyAll();
}

}  // namespace

// Closes both directions, and a second call does nothing. With written bytes still queued the
// stream is left to drain for up to kDrainBound; without any it is reset right away.
Error H2Stream::Close() {
  std::lock_guard lk(session_->mu_);
  if (st_->local_closed) return {};
  st_->local_closed = true;
  if (!st_->ended && !session_->failed_) {
    if (st_->out.size() > st_->out_off) {
      // Written bytes are still queued: they go out, then the end of the
      // body, instead of a reset that would drop them.
      st_->out_closed = true;
      if (st_->deferred) {
        st_->deferred = false;
        nghttp2_session_resume_data(session_->session_, st_->id);
      }
      // A peer that never takes them does not hold the stream for good.
      session_->tasks_.Spawn(ResetLater(session_, st_), "h2 reset");
    } else {
      nghttp2_submit_rst_stream(session_->session_, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_CANCEL);
    }
    session_->want_write_.NotifyAll();
  }
  // Bytes nobody will read still count against the connection window.
  if (const size_t unread = st_->in.size() - st_->in_off; unread > 0 && !session_->failed_) {
    nghttp2_session_consume_connection(session_->session_, unread);
  }
  st_->in.clear();
  st_->in_off = 0;
  // Wakes calls that wait on this stream; a Read then finds `local_closed` and returns.
  st_->NotifyAll();
  return {};
}

// --- server ------------------------------------------------------------------

namespace {

// Ends the answer after the handler returns, so the peer sees a complete body even if the handler
// did not close it. The handler is copied into the coroutine and stays alive while it runs.
Task<void> RunHandler(H2Handler handler, H2StreamPtr stream) {
  co_await handler(stream);
  stream->CloseWrite();
}

}  // namespace

// Serves until the connection fails and starts a task per request, so a slow handler does not keep
// the next request waiting.
Task<Error> ServeH2Conn(net::NetConnPtr conn, H2Handler handler) {
  auto started = co_await H2Session::Start(std::move(conn), true);
  if (!started) co_return started.error();
  std::shared_ptr<H2Session> s = std::move(*started);
  for (;;) {
    H2Session::StatePtr st;
    {
      std::unique_lock lk(s->mu_);
      while (s->incoming_.empty() && !s->failed_) co_await s->incoming_cv_.Wait(lk);
      if (s->incoming_.empty()) break;
      st = std::move(s->incoming_.front());
      s->incoming_.pop_front();
    }
    s->tasks_.Spawn(RunHandler(handler, std::make_shared<H2Stream>(s, std::move(st))), "h2 stream");
  }
  std::lock_guard lk(s->mu_);
  // A peer that closed the connection is the normal end and gives no error.
  co_return s->failed_.Is(ErrorKind::kEOF) ? Error{} : s->failed_;
}

net::SocketAddr H2Stream::LocalAddr() const { return session_->conn_->LocalAddr(); }
net::SocketAddr H2Stream::RemoteAddr() const { return session_->conn_->RemoteAddr(); }

}  // namespace harlix::transport::vmess
