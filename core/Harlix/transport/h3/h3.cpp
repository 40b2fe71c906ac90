/*
 * Runs HTTP/3 over a QUIC connection, with nghttp3 doing the framing and header compression. A
 * Session serves either side: reader tasks feed stream bytes to nghttp3, its callbacks fill the
 * Exchange of the request, and one writer task sends what nghttp3 produces. On the client
 * RoundTrip waits for the exchange to finish; on the server the end of a request starts the
 * handler, whose response goes back the same way. One mutex guards the nghttp3 connection and the
 * stream maps, and it is released around stream reads, stream writes and handler calls. ClientConn
 * and Server wrap the session for their side.
 */
#include "Harlix/transport/h3/h3.h"

#include <nghttp3/nghttp3.h>

#include <charconv>
#include <mutex>
#include <unordered_map>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::transport::h3 {

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// The largest header section either side takes.
constexpr std::uint64_t kMaxFieldSection = 64 * 1024;
constexpr std::uint64_t kMaxClientStreams = 100;

// Borrows the buffer's memory, so a callback must copy what it wants to keep.
std::string_view View(nghttp3_rcbuf* buf) {
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

Error LibError(std::string_view what, int rv) { return Errorf("http3: %s: %s", what, nghttp3_strerror(rv)); }

// The kClosed error for a connection that ended without giving an error of its own.
const Error& ErrConnectionEnded() {
  static const Error e = Error::New("http3: connection ended", ErrorKind::kClosed);
  return e;
}

// Field lines for nghttp3; they point into `fields`, which outlives them.
std::vector<nghttp3_nv> FieldLines(const Headers& fields) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    // nghttp3 takes non-const pointers but does not write through them. With no flags set it
    // copies names and values, so the fields need to last just for the submit call.
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP3_NV_FLAG_NONE});
  }
  return nva;
}

}  // namespace

// Returns the first match by exact comparison. HTTP/3 carries field names in lower case, so ask in
// lower case; a missing field and an empty value both give "".
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("http3: response body too large", ErrorKind::kInvalid);
  return e;
}

// The HTTP/3 state of one QUIC connection: the nghttp3 connection under one
// lock, a reader task per stream feeding it, and one writer task that sends
// what it produces.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // One request stream: what it received, what it sends, and its end.
  struct Exchange {
    quic::StreamPtr stream;
    // Set when our reading and our sending have ended. The stream is forgotten once both are true,
    // whichever comes first.
    bool fin_read = false, fin_sent = false;
    // The message received (a response on the client, a request on the server).
    int status = 0;
    // Gets the pseudo-header fields alone; headers and body collect beside it and are joined to it
    // in Answer.
    Request request;
    Headers headers;
    std::vector<std::byte> body;
    size_t max_body = 0;
    // Once set, further body data is dropped and AfterRead decides how the stream ends.
    bool too_large = false;
    // The body sent, handed to nghttp3 once.
    std::vector<std::byte> out_body;
    bool out_given = false;
    Error err;
    Event done;  // the message received is whole, or the stream failed
  };
  using ExchangePtr = std::shared_ptr<Exchange>;

  Session(quic::ConnectionPtr conn, Handler handler, size_t max_body, StreamTaker taker)
      : conn_(std::move(conn)), handler_(std::move(handler)), max_body_(max_body), taker_(std::move(taker)) {}
  // h3_ is still null if New failed before making the connection.
  ~Session() {
    if (h3_) nghttp3_conn_del(h3_);
  }

  // Makes the nghttp3 connection and our three unidirectional streams, then
  // starts the tasks.
  static Result<std::shared_ptr<Session>> New(quic::ConnectionPtr conn, bool server, Handler handler, size_t max_body,
                                              StreamTaker taker = nullptr) {
    // nghttp3 is given this object's raw address for its callbacks, so the session must own h3_
    // and outlive it.
    auto s = std::make_shared<Session>(std::move(conn), std::move(handler), max_body, std::move(taker));
    nghttp3_callbacks cb{};
    cb.recv_header = &Session::OnHeader;
    cb.recv_data = &Session::OnData;
    cb.end_stream = &Session::OnEndStream;
    cb.stop_sending = &Session::OnStopSending;
    cb.reset_stream = &Session::OnResetStream;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    settings.max_field_section_size = kMaxFieldSection;
    const int rv = server ? nghttp3_conn_server_new(&s->h3_, &cb, &settings, nghttp3_mem_default(), s.get())
                          : nghttp3_conn_client_new(&s->h3_, &cb, &settings, nghttp3_mem_default(), s.get());
    if (rv != 0) return Fail(LibError("new connection", rv));
    if (server) nghttp3_conn_set_max_client_streams_bidi(s->h3_, kMaxClientStreams);
    // In order: the control stream, the QPACK encoder stream and the QPACK decoder stream. They
    // are entered in streams_ because Collect looks there for the stream to write to.
    quic::StreamPtr uni[3];
    for (auto& u : uni) {
      auto opened = s->conn_->OpenUniStream();
      if (!opened) return Fail(opened.error());
      u = *opened;
      s->streams_[u->StreamID()] = u;
    }
    int bound = nghttp3_conn_bind_control_stream(s->h3_, uni[0]->StreamID());
    if (bound == 0) bound = nghttp3_conn_bind_qpack_streams(s->h3_, uni[1]->StreamID(), uni[2]->StreamID());
    if (bound != 0) return Fail(LibError("binding streams", bound));
    // Set before any task starts, since the callbacks choose between client and server behaviour
    // by it.
    s->server_ = server;
    s->tasks_.Spawn(Watch(s), "h3 watch");
    s->tasks_.Spawn(WriteLoop(s), "h3 writer");
    s->tasks_.Spawn(AcceptUni(s), "h3 uni accept");
    if (server) s->tasks_.Spawn(AcceptRequests(s), "h3 accept");
    s->Kick();
    return s;
  }

  // Sends one request and waits for the whole response. The request is submitted under the lock,
  // the writer sends it, and the stream's reader sets `done`. A cancelled context abandons the
  // stream and returns the context's error.
  Task<Result<Response>> RoundTrip(Request req, size_t max_body, const Context* ctx) {
    auto self = shared_from_this();
    auto opened = co_await conn_->OpenStreamSync(ctx);
    if (!opened) co_return Fail(opened.error());
    quic::StreamPtr stream = *opened;
    const std::int64_t id = stream->StreamID();
    auto ex = std::make_shared<Exchange>();
    ex->stream = stream;
    ex->max_body = max_body;
    // nghttp3 is later given a pointer into this body, so it must live in the exchange and not in
    // this call's argument.
    ex->out_body = std::move(req.body);
    {
      std::lock_guard lk(mu_);
      // EndLocked fails the exchanges that are registered at that moment. One added afterwards
      // would never be woken, so the check and the registration share one hold of the lock.
      if (ended_) co_return Fail(err_ ? err_ : ErrConnectionEnded());
      // HTTP/3 requires the pseudo-header fields to come before the ordinary ones.
      Headers fields{
          {":method", req.method}, {":scheme", req.scheme}, {":authority", req.authority}, {":path", req.path}};
      fields.insert(fields.end(), req.headers.begin(), req.headers.end());
      auto nva = FieldLines(fields);
      nghttp3_data_reader dr{&Session::ReadBody};
      // Without a data reader nghttp3 ends the stream right after the headers, which is what an
      // empty body needs.
      const int rv =
          nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), ex->out_body.empty() ? nullptr : &dr, nullptr);
      // The stream is not in the maps yet, so Abandon could not find it; it is cancelled directly.
      if (rv != 0) {
        stream->CancelWrite(kInternalError);
        stream->CancelRead(kInternalError);
        co_return Fail(LibError("submitting request", rv));
      }
      // Entered before the lock is released, so the writer cannot collect this request while its
      // stream is still unknown.
      exchanges_[id] = ex;
      streams_[id] = stream;
    }
    Kick();
    tasks_.Spawn(ReadStream(self, stream), "h3 read");
    const bool finished = co_await ex->done.Wait(kNoDeadline, ctx);
    std::lock_guard lk(mu_);
    if (!finished) {
      Abandon(id, kRequestCancelled);
      co_return Fail(ctx->Err());
    }
    if (ex->err) co_return Fail(ex->err);
    co_return Response{ex->status, std::move(ex->headers), std::move(ex->body)};
  }

  // The flag keeps a wake-up that arrives while the writer is not waiting. This takes mu_ itself,
  // so code that already holds the lock sets the flag and notifies by hand.
  void Kick() {
    std::lock_guard lk(mu_);
    kicked_ = true;
    wake_.NotifyAll();
  }

  Error Err() const {
    std::lock_guard lk(mu_);
    return err_;
  }

  // A close made here: what waits fails at once and Err() answers as soon
  // as the close returns, instead of once the connection's end has come
  // round to Watch (a waiting request could fail through its stream first,
  // with Err() still nil).
  void EndHere() {
    std::lock_guard lk(mu_);
    // A session that has already ended keeps its first error.
    if (!ended_) EndLocked(ErrConnectionEnded());
  }

 private:
  // Owns a copy of the bytes, so it can be written to QUIC after the lock is released.
  struct Chunk {
    quic::StreamPtr stream;
    std::vector<std::byte> bytes;
    bool fin = false;
  };

  static Session& Of(void* user_data) { return *static_cast<Session*>(user_data); }

  // Null for unidirectional streams and for requests already forgotten; callers take that as
  // nothing to do. The lock must be held.
  ExchangePtr Find(std::int64_t id) {
    auto it = exchanges_.find(id);
    return it == exchanges_.end() ? nullptr : it->second;
  }

  // Forgets a request stream in nghttp3 and here (lock held).
  void Forget(std::int64_t id, std::uint64_t code) {
    // From here on Find returns null for this id, which is how an Answer still running its handler
    // learns that the stream is gone.
    nghttp3_conn_close_stream(h3_, id, code);
    exchanges_.erase(id);
    streams_.erase(id);
  }

  // Gives up a request stream in both directions (lock held).
  void Abandon(std::int64_t id, std::uint64_t code) {
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      it->second->CancelRead(code);
      it->second->CancelWrite(code);
    }
    Forget(id, code);
  }

  // Ends the stream's exchange with `err` (lock held).
  void FailExchange(const ExchangePtr& ex, Error err) {
    // The first error is kept: a later connection error does not hide why the stream failed.
    if (!ex->err) ex->err = std::move(err);
    ex->done.Set();
  }

  // Both directions of a request stream ended cleanly (lock held).
  void MaybeForget(std::int64_t id, const ExchangePtr& ex) {
    // Called by both the reader and the writer; the one that finishes second does the cleanup.
    if (ex->fin_read && ex->fin_sent) Forget(id, kNoError);
  }

  // A fatal HTTP/3 error ends the connection (lock held).
  void Fatal(int rv) { (void)conn_->CloseWithError(nghttp3_err_infer_quic_app_error_code(rv), nghttp3_strerror(rv)); }

  // Like the other receive callbacks, this runs inside nghttp3_conn_read_stream, which ReadStream
  // calls with mu_ held. Locking mu_ here would deadlock.
  static int OnHeader(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                      std::uint8_t, void* user, void*) {
    Session& s = Of(user);
    auto ex = s.Find(id);
    if (!ex) return 0;
    const std::string_view n = View(name), v = View(value);
    if (n == ":status") {
      int status = 0;
      // Leaves 0 if the value does not start with a number.
      std::from_chars(v.data(), v.data() + v.size(), status);
      ex->status = status;
    } else if (n == ":method") {
      ex->request.method = v;
    } else if (n == ":scheme") {
      ex->request.scheme = v;
    } else if (n == ":authority") {
      ex->request.authority = v;
    } else if (n == ":path") {
      ex->request.path = v;
    } else {
      ex->headers.emplace_back(n, v);
    }
    return 0;
  }

  // Collects the body up to its limit. With max_body 10 and 8 bytes held, 2 more are kept, while 3
  // more would make 11, so the body is dropped and marked too large.
  static int OnData(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, size_t len, void* user, void*) {
    Session& s = Of(user);
    auto ex = s.Find(id);
    if (!ex || ex->too_large) return 0;
    if (ex->body.size() + len > ex->max_body) {
      ex->too_large = true;
      ex->body.clear();
      return 0;
    }
    const auto* p = reinterpret_cast<const std::byte*>(data);
    ex->body.insert(ex->body.end(), p, p + len);
    return 0;
  }

  // The message is whole. A client wakes RoundTrip; a server starts the handler as a task of its
  // own, because the lock is held here. A body over its limit is left to AfterRead.
  static int OnEndStream(nghttp3_conn*, std::int64_t id, void* user, void*) {
    Session& s = Of(user);
    auto ex = s.Find(id);
    if (!ex || ex->too_large) return 0;
    if (s.server_) {
      s.tasks_.Spawn(Answer(s.shared_from_this(), id, ex), "h3 handler");
    } else {
      ex->done.Set();
    }
    return 0;
  }

  // nghttp3 wants the peer to stop sending on this stream, which for us means cancelling the read
  // side.
  static int OnStopSending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    Session& s = Of(user);
    if (auto it = s.streams_.find(id); it != s.streams_.end()) it->second->CancelRead(code);
    return 0;
  }

  // The counterpart for our sending side: nghttp3 wants the stream reset, so the write side is
  // cancelled.
  static int OnResetStream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    Session& s = Of(user);
    if (auto it = s.streams_.find(id); it != s.streams_.end()) it->second->CancelWrite(code);
    return 0;
  }

  // The body of a request or response, handed over whole.
  static nghttp3_ssize ReadBody(nghttp3_conn*, std::int64_t id, nghttp3_vec* vec, size_t, std::uint32_t* flags,
                                void* user, void*) {
    Session& s = Of(user);
    auto ex = s.Find(id);
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    // The end flag is already set, so returning 0 here finishes the body with nothing more to
    // send.
    if (!ex || ex->out_given || ex->out_body.empty()) return 0;
    ex->out_given = true;
    // Points into the exchange without copying. The bytes must stay in place until Collect has
    // copied them out.
    vec[0].base = reinterpret_cast<std::uint8_t*>(ex->out_body.data());
    vec[0].len = ex->out_body.size();
    return 1;
  }

  // After a read handed to nghttp3: a body over its limit ends the stream
  // (lock held).
  void AfterRead(std::int64_t id, const ExchangePtr& ex) {
    // `done` makes this act once per stream. It is called after nghttp3 has returned, because it
    // closes streams and submits responses, which should not happen in the middle of a data
    // callback.
    if (!ex || !ex->too_large || ex->done.IsSet()) return;
    if (!server_) {
      FailExchange(ex, ErrBodyTooLarge());
      Abandon(id, kRequestCancelled);
      return;
    }
    // The request is refused without its body: stop reading it and answer 413.
    ex->done.Set();
    // Nothing more will be read, so the read side counts as ended; the stream can then be
    // forgotten when the 413 has been sent.
    ex->fin_read = true;
    ex->stream->CancelRead(kRequestCancelled);
    // Tells nghttp3 to expect no more input on this stream while its response still goes out.
    nghttp3_conn_shutdown_stream_read(h3_, id);
    SubmitResponse(id, ex, Response{413, {}, {}});
  }

  // Queues a response in nghttp3 and wakes the writer; the caller holds mu_. The body moves into
  // the exchange because ReadBody hands out a pointer to it later.
  void SubmitResponse(std::int64_t id, const ExchangePtr& ex, Response r) {
    Headers fields{{":status", std::to_string(r.status)}};
    fields.insert(fields.end(), r.headers.begin(), r.headers.end());
    ex->out_body = std::move(r.body);
    auto nva = FieldLines(fields);
    nghttp3_data_reader dr{&Session::ReadBody};
    const int rv = nghttp3_conn_submit_response(h3_, id, nva.data(), nva.size(), ex->out_body.empty() ? nullptr : &dr);
    if (rv != 0) Abandon(id, kInternalError);
    kicked_ = true;
    wake_.NotifyAll();
  }

  // Runs the handler for one whole request, without the lock, so a slow handler does not hold up
  // other streams.
  static Task<void> Answer(std::shared_ptr<Session> self, std::int64_t id, ExchangePtr ex) {
    Request req = std::move(ex->request);
    req.headers = std::move(ex->headers);
    req.body = std::move(ex->body);
    Response r = co_await self->handler_(std::move(req));
    std::lock_guard lk(self->mu_);
    // While the handler ran, the connection may have ended or the stream may have been given up.
    // Comparing with `ex` makes sure the response goes to the request it answers.
    if (self->ended_ || self->Find(id) != ex) co_return;
    self->SubmitResponse(id, ex, std::move(r));
  }

  // `first`: bytes already read from the stream, handled before reading on.
  static Task<void> ReadStream(std::shared_ptr<Session> self, quic::StreamPtr stream,
                               std::vector<std::byte> first = {}) {
    const std::int64_t id = stream->StreamID();
    // `first` can be longer than one chunk: Offer may get 1 byte and then a full 16384, which
    // makes 16385.
    std::vector<std::byte> buf(std::max(kReadChunk, first.size()));
    for (;;) {
      // Bytes read earlier are treated as the result of a Read. `first` is then cleared, so the
      // next pass reads from the stream.
      Result<size_t> n = first.size();
      if (first.empty()) {
        n = co_await stream->Read(buf);
      } else {
        std::copy(first.begin(), first.end(), buf.begin());
        first.clear();
      }
      // A clean end arrives as an error value. Any other error is a failure of the stream.
      const bool fin = !n && n.error().Is(errors::EndOfStream());
      {
        std::lock_guard lk(self->mu_);
        auto ex = self->Find(id);
        // A broken stream fails its request. A unidirectional stream has no exchange, so its
        // reader just stops.
        if (!n && !fin) {
          if (ex) {
            self->FailExchange(ex, n.error());
            self->Forget(id, kRequestCancelled);
          }
          co_return;
        }
        // The stream was already failed or refused by AfterRead, so nghttp3 gets no more of it.
        if (ex && ex->too_large) co_return;
        const size_t len = fin ? 0 : *n;
        // Runs the callbacks above before it returns. The end of the stream is passed as zero
        // bytes with the fin flag set.
        const auto rv = nghttp3_conn_read_stream(self->h3_, id, reinterpret_cast<const std::uint8_t*>(buf.data()), len,
                                                 fin ? 1 : 0);
        if (rv < 0) {
          if (ex) self->FailExchange(ex, LibError("reading stream", static_cast<int>(rv)));
          // A fatal error means nghttp3's connection state cannot be used further, so the whole
          // connection is closed. Otherwise this stream alone is given up.
          if (nghttp3_err_is_fatal(static_cast<int>(rv))) {
            self->Fatal(static_cast<int>(rv));
          } else {
            self->Abandon(id, nghttp3_err_infer_quic_app_error_code(static_cast<int>(rv)));
          }
          co_return;
        }
        self->AfterRead(id, ex);
        if (ex && ex->too_large) co_return;
        if (fin) {
          if (ex) {
            ex->fin_read = true;
            // A response that ended without its end being reported (a cut
            // header section) fails instead of waiting.
            if (!self->server_ && !ex->done.IsSet()) self->FailExchange(ex, errors::UnexpectedEOF());
            self->MaybeForget(id, ex);
          }
        }
        // What was read may have given nghttp3 something to send, such as QPACK acknowledgements,
        // so the writer is woken. The lock is held, hence no call to Kick.
        self->kicked_ = true;
        self->wake_.NotifyAll();
      }
      if (fin) co_return;
    }
  }

  // Takes what nghttp3 has to send (lock held).
  void Collect(std::vector<Chunk>& chunks) {
    // Takes output piece by piece until nghttp3 has none left. Up to 16 buffers come per pass, all
    // for one stream, and are joined into one chunk.
    for (;;) {
      std::int64_t id = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      const auto n = nghttp3_conn_writev_stream(h3_, &id, &fin, vec, std::size(vec));
      if (n < 0) {
        Fatal(static_cast<int>(n));
        return;
      }
      // The id stays -1 when no stream has anything to send.
      if (id < 0) return;
      const size_t len = nghttp3_vec_len(vec, static_cast<size_t>(n));
      Chunk c;
      c.fin = fin != 0;
      c.bytes.reserve(len);
      for (nghttp3_ssize i = 0; i < n; ++i) {
        const auto* p = reinterpret_cast<const std::byte*>(vec[i].base);
        c.bytes.insert(c.bytes.end(), p, p + vec[i].len);
      }
      // Without this nghttp3 would offer the same bytes again. It is also needed with length 0,
      // when the stream's end is all there is to send.
      nghttp3_conn_add_write_offset(h3_, id, len);
      // The QUIC stream keeps its own copy until the peer acknowledged it.
      if (len > 0) nghttp3_conn_add_ack_offset(h3_, id, len);
      // Output for a stream that is no longer in the map is dropped.
      if (auto it = streams_.find(id); it != streams_.end()) {
        c.stream = it->second;
        chunks.push_back(std::move(c));
      }
      // Nothing was taken in this pass, so another one could repeat it without end.
      if (len == 0 && !fin) return;
    }
  }

  static Task<void> WriteLoop(std::shared_ptr<Session> self) {
    for (;;) {
      std::vector<Chunk> chunks;
      {
        // A unique_lock, because the wait has to release the mutex and take it again.
        std::unique_lock lk(self->mu_);
        for (;;) {
          if (self->ended_) co_return;
          // Cleared before collecting: work queued after this point sets it again, and the wait
          // below then returns at once.
          self->kicked_ = false;
          self->Collect(chunks);
          if (!chunks.empty()) break;
          while (!self->kicked_ && !self->ended_) co_await self->wake_.Wait(lk);
        }
      }
      // Written without the lock, so readers and new requests go on while QUIC takes the bytes.
      // This one task does the writing, which keeps each stream's chunks in order.
      for (auto& c : chunks) {
        if (!c.bytes.empty()) {
          auto written = co_await c.stream->Write(c.bytes);
          // A failed write skips this chunk's end mark too, but the writer carries on with the
          // other streams.
          if (!written) continue;
        }
        if (!c.fin) continue;
        (void)c.stream->CloseWrite();
        std::lock_guard lk(self->mu_);
        const std::int64_t id = c.stream->StreamID();
        // Finds nothing for the control and QPACK streams, which have no exchange to finish.
        if (auto ex = self->Find(id)) {
          ex->fin_sent = true;
          self->MaybeForget(id, ex);
        }
      }
    }
  }

  // Accepts the peer's unidirectional streams. Each goes to ReadStream without an exchange, and
  // nghttp3 tells from the first bytes what kind it is.
  static Task<void> AcceptUni(std::shared_ptr<Session> self) {
    for (;;) {
      auto s = co_await self->conn_->AcceptUniStream();
      if (!s) co_return;
      self->tasks_.Spawn(ReadStream(self, *s), "h3 uni read");
    }
  }

  static Task<void> AcceptRequests(std::shared_ptr<Session> self) {
    for (;;) {
      auto s = co_await self->conn_->AcceptStream();
      if (!s) co_return;
      // Offer has to wait for the stream's first bytes. A task per stream keeps a silent one from
      // blocking the accept loop.
      if (self->taker_) {
        self->tasks_.Spawn(Offer(self, *s), "h3 offer");
      } else {
        Serve(self, *s, {});
      }
    }
  }

  // Registers the exchange before the reader starts; otherwise the callbacks would find none and
  // drop the request's headers.
  static void Serve(const std::shared_ptr<Session>& self, quic::StreamPtr s, std::vector<std::byte> first) {
    auto ex = std::make_shared<Exchange>();
    ex->stream = s;
    ex->max_body = self->max_body_;
    {
      std::lock_guard lk(self->mu_);
      self->exchanges_[s->StreamID()] = ex;
      self->streams_[s->StreamID()] = s;
    }
    self->tasks_.Spawn(ReadStream(self, s, std::move(first)), "h3 read");
  }

  // Reads the stream's first frame type and offers the stream to the taker.
  static Task<void> Offer(std::shared_ptr<Session> self, quic::StreamPtr s) {
    std::vector<std::byte> first;
    std::vector<std::byte> buf(kReadChunk);
    for (;;) {
      // The frame type is a QUIC variable-length integer whose top two bits give its size. A first
      // byte of 0x41 has 01 there, so 1 << 1 = 2 bytes are needed; 0xC0 has 11, so 1 << 3 = 8.
      const size_t need = first.empty() ? 1 : size_t{1} << (static_cast<std::uint8_t>(first[0]) >> 6);
      if (first.size() >= need) break;
      auto n = co_await s->Read(buf);
      if (!n) break;  // HTTP/3 reads the end or the failure again
      first.insert(first.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // If the taker accepts, the stream is its own and HTTP/3 never registers it. Otherwise the
    // bytes already read are passed on, so the request is parsed from its start.
    if (self->taker_(s, first)) co_return;
    Serve(self, std::move(s), std::move(first));
  }

  // Fails what waits once the connection ended.
  static Task<void> Watch(std::shared_ptr<Session> self) {
    // Waits for the connection to end for whatever reason, including a close made by Fatal.
    Error err = co_await self->conn_->Done();
    std::lock_guard lk(self->mu_);
    self->EndLocked(err ? err : ErrConnectionEnded());
  }

  // Marks the session ended with `err` and fails every waiting exchange;
  // the caller holds mu_.
  void EndLocked(Error err) {
    // Set under the same lock that RoundTrip checks it with, so a request is either failed by the
    // loop below or refused there.
    ended_ = true;
    err_ = std::move(err);
    for (auto& [id, ex] : exchanges_) FailExchange(ex, err_);
    // Lets a waiting writer see ended_ and return.
    wake_.NotifyAll();
  }

  const quic::ConnectionPtr conn_;
  const Handler handler_;
  // The limit for request bodies on a server; a client passes its limit with each RoundTrip.
  const size_t max_body_;
  // Null on clients and on servers that offer no streams; requests then go straight to Serve.
  const StreamTaker taker_;
  // The session's loops and the readers and handlers of its streams; each
  // ends when its stream or the connection does.
  TaskGroup tasks_;
  bool server_ = false;
  nghttp3_conn* h3_ = nullptr;

  mutable std::mutex mu_;                                      // guards h3_ and everything below
  std::unordered_map<std::int64_t, quic::StreamPtr> streams_;  // streams we write
  std::unordered_map<std::int64_t, ExchangePtr> exchanges_;    // request streams
  bool kicked_ = false;
  bool ended_ = false;
  Error err_;
  CondVar wake_;  // the writer
};

// The handler is null and the limit 0 because both are used just on the server's paths.
Result<std::shared_ptr<ClientConn>> ClientConn::New(quic::ConnectionPtr conn) {
  auto session = Session::New(conn, false, nullptr, 0);
  if (!session) return Fail(session.error());
  return std::shared_ptr<ClientConn>(new ClientConn(std::move(conn), std::move(*session)));
}

ClientConn::ClientConn(quic::ConnectionPtr conn, std::shared_ptr<Session> session)
    : conn_(std::move(conn)), session_(std::move(session)) {}

// Closing here fails the requests that still wait.
ClientConn::~ClientConn() { (void)Close(); }

Task<Result<Response>> ClientConn::RoundTrip(Request req, size_t max_body, const Context* ctx) {
  // The local copy keeps the session alive while the request waits, even if this ClientConn is
  // destroyed meanwhile.
  auto session = session_;
  co_return co_await session->RoundTrip(std::move(req), max_body, ctx);
}

Error ClientConn::Close() {
  // Comes first, so the waiting requests get the closed error and not one from their streams
  // breaking.
  session_->EndHere();
  return conn_->CloseWithError(kNoError, "");
}

Error ClientConn::Err() const { return session_->Err(); }

// Shared with the accept loop, which can still be running when the Server object goes away.
struct Server::State {
  std::shared_ptr<quic::Listener> listener;
  Handler handler;
  size_t max_body = 0;
  // The accept loop and the connections it serves.
  TaskGroup tasks;
};

Server::Server(std::shared_ptr<quic::Listener> listener, Handler handler, size_t max_request_body)
    : st_(std::make_shared<State>()) {
  st_->listener = std::move(listener);
  st_->handler = std::move(handler);
  st_->max_body = max_request_body;
}

Server::~Server() { (void)Close(); }

void Server::Start() {
  // The state is a parameter and not a capture: the coroutine frame keeps it, while the lambda is
  // gone when Start returns.
  auto loop = [](std::shared_ptr<State> st) -> Task<void> {
    for (;;) {
      auto c = co_await st->listener->Accept();
      if (!c) co_return;
      // If the task group refuses the task, nobody would serve this connection, so it is closed
      // and the loop ends.
      if (!st->tasks.Spawn(ServeConn(*c, st->handler, st->max_body), "h3 serve")) {
        (void)(*c)->CloseWithError(kNoError, "");
        co_return;
      }
    }
  };
  st_->tasks.Spawn(loop(st_), "h3 server");
}

// Serves one connection until it ends. Start passes no taker, so one comes into play when other
// code calls this directly.
Task<void> Server::ServeConn(quic::ConnectionPtr conn, Handler handler, size_t max_request_body, StreamTaker taker) {
  // Our unidirectional streams need the client's transport parameters.
  const bool ready = co_await conn->HandshakeComplete();
  // The connection ended before its handshake did, so there is nothing to serve.
  if (!ready) co_return;
  auto session = Session::New(conn, true, std::move(handler), max_request_body, std::move(taker));
  if (!session) {
    (void)conn->CloseWithError(kInternalError, "");
    co_return;
  }
  (void)co_await conn->Done();
}

Error Server::Close() {
  // Stops the group before the listener closes, so a connection accepted in between is turned away
  // by the refused Spawn in Start.
  st_->tasks.Stop();
  return st_->listener->Close();
}

}  // namespace harlix::transport::h3
