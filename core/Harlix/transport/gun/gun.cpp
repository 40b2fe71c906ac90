/*
 * Carries a byte stream inside the messages of one gRPC call over HTTP/2, for both ends. On the
 * client a transport keeps a pool of HTTP/2 connections, and each tunnel opens its POST call in a
 * background task while reads and writes wait for the outcome. On the server a handler matches
 * path, method and content type and hands the request stream to a callback as a connection. Both
 * ends share one connection class: writes put a message header before the payload, reads strip it
 * and track what is left of the current message.
 */
#include "Harlix/transport/gun/gun.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/bufio.h"
#include "Harlix/common/net/deadline/conn.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/pool/buffer.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/ca/trust.h"
#include "Harlix/transport/vmess/h2_client.h"
#include "Harlix/transport/vmess/headroom.h"

namespace harlix::transport::gun {
namespace {

// Covers the dial callback and the TLS handshake together, not each of them separately.
constexpr auto kDialBound = std::chrono::seconds(5);
constexpr std::string_view kUserAgent = "grpc-go/1.36.0";
// Ten groups of 7 bits are enough for 64 bits.
constexpr size_t kMaxVarint = 10;

// One byte for each started group of 7 bits: 127 takes one, 128 takes two, and 0 still takes one.
size_t VarintSize(std::uint64_t n) {
  size_t v = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++v;
  }
  return v;
}

const Error& ErrInvalidLength() {
  static const Error e = Error::New("invalid length", ErrorKind::kInvalid);
  return e;
}

}  // namespace

// The fixed 6 bytes are the compression flag, a 4-byte length and the field tag. A payload of 300
// bytes needs a 2-byte varint, so its header is 8 bytes long.
size_t MessageHeaderSize(std::uint64_t n) { return 6 + VarintSize(n); }

// `out` must hold at least MessageHeaderSize(n) bytes. The big-endian length counts the tag and
// varint as well as the payload: for n = 300 it is 1 + 2 + 300 = 303, and the header reads 00 00
// 00 01 2F 0A AC 02.
size_t EncodeMessageHeader(std::span<std::byte> out, std::uint64_t n) {
  const size_t v = VarintSize(n);
  const std::uint64_t len = 1 + v + n;
  out[0] = std::byte{0};  // not compressed
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::byte>(len >> (24 - 8 * i));
  out[5] = std::byte{0x0A};  // field 1, length-delimited
  size_t pos = 6;
  while (n >= 0x80) {
    out[pos++] = static_cast<std::byte>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  out[pos++] = static_cast<std::byte>(n);
  return pos;
}

// Returns the value and the number of bytes it took: AC 02 gives 0x2C + (2 << 7) = 300 and 2.
// Input that ends, or reaches ten bytes, without a byte whose top bit is clear is an invalid
// length.
Result<std::pair<std::uint64_t, size_t>> DecodeVarint(std::span<const std::byte> in) {
  std::uint64_t value = 0;
  for (size_t i = 0; i < in.size() && i < kMaxVarint; ++i) {
    const auto b = std::to_integer<std::uint64_t>(in[i]);
    value |= (b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return std::make_pair(value, i + 1);
  }
  return Fail(ErrInvalidLength());
}

// --- the client transport ------------------------------------------------------

class TransportWrap : public std::enable_shared_from_this<TransportWrap> {
 public:
  TransportWrap(DialFunc dial, std::shared_ptr<const component::ca::TLSConfig> tls, std::string fingerprint,
                vmess::ECHConfigPtr ech, vmess::RealityConfigPtr reality,
                std::shared_ptr<component::tls::SessionCache> sessions)
      : dial_(std::move(dial)),
        tls_(std::move(tls)),
        fingerprint_(std::move(fingerprint)),
        ech_(std::move(ech)),
        reality_(std::move(reality)),
        sessions_(std::move(sessions)) {
    // Every dial derives its context from this one, so Close also ends a dial that is still under
    // way.
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }
  ~TransportWrap() { Close(); }

  // A pooled connection that takes another stream, or a new one.
  Task<Result<vmess::H2ClientConnPtr>> GetConn(const std::string& addr) {
    if (auto c = Pooled()) co_return c;
    auto lock = co_await dial_mu_.Lock();  // concurrent streams share one new connection
    // Another stream may have finished its dial while this one waited for the lock; without a
    // second look each waiter would open a connection of its own. The pool is not keyed by
    // address, so one transport has to serve one destination.
    if (auto c = Pooled()) co_return c;
    if (ctx_->Done()) co_return Fail(ctx_->Err());
    auto conn = co_await Dial(addr);
    if (!conn) co_return Fail(conn.error());
    auto client = co_await vmess::H2ClientConn::New(*conn);
    if (!client) {
      (*conn)->Close();
      co_return Fail(client.error());
    }
    std::lock_guard lk(mu_);
    // Close sets `closed_` before it empties the pool under `mu_`. So either the flag is seen
    // here, or the connection is added in time for Close to find it; none is left open in a closed
    // transport.
    if (closed_) {
      (*client)->Close(ForceClosed());
      // Close sets the flag before it cancels the context, so the context may not have an error
      // yet.
      co_return Fail(ctx_->Err() ? ctx_->Err() : errors::Canceled());
    }
    pool_.push_back(*client);
    co_return *client;
  }

  void Close() {
    // The first call does the work and later ones return, which lets the destructor follow an
    // explicit Close.
    if (closed_.exchange(true)) return;
    cancel_();
    // The connections are moved out so that closing them runs without `mu_` held.
    std::vector<vmess::H2ClientConnPtr> pool;
    {
      std::lock_guard lk(mu_);
      pool.swap(pool_);
    }
    for (auto& c : pool) c->Close(ForceClosed());
  }

  const ContextPtr& Ctx() const { return ctx_; }

 private:
  static Error ForceClosed() {
    static const Error e = Error::New("http2: client connection force closed via ClientConn.Close", ErrorKind::kClosed);
    return e;
  }

  vmess::H2ClientConnPtr Pooled() {
    std::vector<vmess::H2ClientConnPtr> spent;  // no new streams and none left open
    vmess::H2ClientConnPtr found;
    {
      std::lock_guard lk(mu_);
      for (auto it = pool_.begin(); it != pool_.end();) {
        // A connection that takes no new streams stays in the pool while old ones are open on it.
        // It is dropped by the first lookup after the last of them has ended.
        if (!(*it)->CanTakeNewRequest() && (*it)->OpenStreams() == 0) {
          spent.push_back(std::move(*it));
          it = pool_.erase(it);
        } else {
          // The first usable connection wins, but the loop goes on so that spent ones behind it
          // are removed too.
          if (!found && (*it)->CanTakeNewRequest()) found = *it;
          ++it;
        }
      }
    }
    for (auto& c : spent) c->Close(errors::Closed());
    return found;
  }

  Task<Result<net::NetConnPtr>> Dial(const std::string& addr) {
    auto [ctx, cancel] = Context::WithTimeout(ctx_, kDialBound);
    auto conn = co_await dial_(ctx, "tcp", addr);
    if (!conn) {
      cancel();
      co_return Fail(conn.error());
    }
    if (!tls_) {
      cancel();
      co_return conn;  // cleartext HTTP/2
    }
    if (Error e = vmess::CheckTLSOptions(fingerprint_, vmess::DefaultFingerprint(ctx), ech_, reality_)) {
      (*conn)->Close();
      cancel();
      co_return Fail(e);
    }
    // The settings are shared and const, so each dial adjusts a copy.
    auto cfg = std::make_shared<component::ca::TLSConfig>(*tls_);
    // Settings without roots of their own trust the engine's pool as it is
    // now: the configuration's extra certificates join it after the
    // adapters that own transports were built.
    if (!cfg->root_cas) cfg->root_cas = component::ca::GetCertPool();
    // The connection is only usable if the peer selects "h2", so it is offered first when the
    // settings do not already list it.
    if (std::find(cfg->next_protos.begin(), cfg->next_protos.end(), "h2") == cfg->next_protos.end()) {
      cfg->next_protos.insert(cfg->next_protos.begin(), "h2");
    }
    // Cuts at the last colon: "host:443" gives "host".
    if (cfg->server_name.empty()) cfg->server_name = addr.substr(0, addr.rfind(':'));
    auto tls = co_await vmess::HandshakeTLS(ctx, *conn, std::move(cfg), fingerprint_, false, sessions_, reality_, ech_);
    cancel();
    if (!tls) {
      (*conn)->Close();
      co_return Fail(tls.error());
    }
    // A peer that negotiated something else would not understand the HTTP/2 frames that follow, so
    // the connection is given up here.
    if (std::string proto = vmess::NegotiatedProtocol(**tls); proto != "h2") {
      (*tls)->Close();
      co_return Fail(Errorf("http2: unexpected ALPN protocol %s, want %s", proto, "h2"));
    }
    co_return tls;
  }

  DialFunc dial_;
  std::shared_ptr<const component::ca::TLSConfig> tls_;
  std::string fingerprint_;
  vmess::ECHConfigPtr ech_;
  vmess::RealityConfigPtr reality_;
  std::shared_ptr<component::tls::SessionCache> sessions_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  // Atomic because Close sets it before taking `mu_`.
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<vmess::H2ClientConnPtr> pool_;
  // Held across the dial's suspension points, hence an async mutex; `mu_` guards short sections
  // that never suspend. Where both are needed, `dial_mu_` is taken first.
  AsyncMutex dial_mu_;
};

// --- one tunnel stream ------------------------------------------------------------

namespace {

class GunConn final : public net::NetConn, public vmess::ExtendedWriter, public std::enable_shared_from_this<GunConn> {
 public:
  // Does not start the call: Start needs shared_from_this, which works only once a shared_ptr owns
  // the object.
  GunConn(TransportWrapPtr transport, Config cfg) : transport_(std::move(transport)), cfg_(std::move(cfg)) {}
  // The server side: the request stream is the call, open at once.
  explicit GunConn(vmess::H2StreamPtr stream) : server_(true) {
    stream_ = std::move(stream);
    br_ = std::make_shared<net::BufferedReader>(stream_, net::BufferedReader::kDefaultSize);
    Settle(Error{});
  }
  ~GunConn() override {
    if (deadline_cancel_) deadline_cancel_();
  }

  // Call it before the connection is shared, because `closer_` is read without a lock.
  void SetCloser(std::function<void()> closer) { closer_ = std::move(closer); }

  // Opens the call in the background; Read and Write wait for it.
  void Start() { tasks_.Spawn(Init(shared_from_this()), "gun init"); }

  // Returns bytes of one message at most, and waits until it has filled the buffer or reached that
  // message's end. With a 300-byte message and a 100-byte buffer, `remain_` goes 300, 200, 100, 0
  // over three calls. `br_` and `remain_` have no lock, so only one Read may run at a time.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (Error e = co_await WaitInit()) co_return Fail(e);
    if (buf.empty()) co_return 0;
    while (remain_ == 0) {
      // Prefix and field tag are not checked; the varint gives the length.
      auto skipped = co_await br_->Discard(6);
      // An end of stream at a message boundary is passed on as it is; this is how a normal end
      // reaches the caller.
      if (!skipped) co_return Fail(skipped.error());
      std::uint64_t len = 0;
      bool done = false;
      for (size_t i = 0; i < 10 && !done; ++i) {
        auto b = co_await br_->ReadByte();
        if (!b) co_return Fail(ErrInvalidLength());
        const auto v = std::to_integer<std::uint64_t>(*b);
        len |= (v & 0x7F) << (7 * i);
        done = (v & 0x80) == 0;
      }
      if (!done) co_return Fail(ErrInvalidLength());
      remain_ = len;  // an empty message carries nothing: read the next one
    }
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), remain_));
    size_t got = 0;
    while (got < want) {
      auto n = co_await br_->Read(buf.subspan(got, want - got));
      if (!n) {
        // Bytes already copied are delivered first; the next call goes on with the rest of the
        // message.
        if (got > 0) break;
        // The header promised more bytes, so an end of stream here means a truncated message.
        co_return Fail(n.error().Is(ErrorKind::kEOF) ? errors::UnexpectedEOF() : n.error());
      }
      got += *n;
    }
    remain_ -= got;
    co_return got;
  }

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    const size_t total = MessageHeaderSize(buf.size()) + buf.size();
    std::vector<std::byte> big;
    common::pool::Buffer pooled;
    std::span<std::byte> frame;
    // The limit includes the header: a payload of 65527 bytes has a 9-byte header and just fits 64
    // KiB, while one byte more goes to the vector. Header and payload share one buffer so that
    // they leave in a single stream write.
    if (total <= 64 * 1024) {
      pooled = common::pool::Buffer::NewSize(total);
      frame = pooled.Extend(total);
    } else {
      big.resize(total);
      frame = big;
    }
    const size_t h = EncodeMessageHeader(frame, buf.size());
    std::memcpy(frame.data() + h, buf.data(), buf.size());
    if (Error e = co_await SendFrame(frame)) co_return Fail(e);
    co_return buf.size();
  }

  size_t FrontHeadroom() const override { return kFrontHeadroom; }

  Task<Error> WriteBuffer(common::pool::Buffer buf) override {
    const size_t hsize = MessageHeaderSize(buf.Len());
    // Without enough room in front of the payload the header cannot be put in place, so Write
    // copies both into a new frame.
    if (buf.Headroom() < hsize) {
      auto r = co_await Write(buf.Bytes());
      co_return r ? Error{} : r.error();
    }
    // Taken before ExtendHeader, which makes the buffer longer by the header.
    const std::uint64_t n = buf.Len();
    EncodeMessageHeader(buf.ExtendHeader(hsize), n);
    co_return co_await SendFrame(buf.Bytes());
  }

  // Client side: ends the call's request (END_STREAM after what was
  // written) and keeps reading the answer. errors::Unsupported() before the
  // call is open and on the server side, whose end of the answer is Close.
  Error CloseWrite() override {
    if (server_) return errors::Unsupported();
    vmess::H2StreamPtr stream;
    {
      std::lock_guard lk(mu_);
      if (closed_) return errors::Closed();
      stream = stream_;
    }
    if (!stream) return errors::Unsupported();
    return stream->CloseWrite();
  }

  Error Close() override {
    vmess::H2StreamPtr stream;
    {
      std::lock_guard lk(mu_);
      // Wakes readers and writers that wait for the call, with a closed error. Init then finds the
      // state no longer pending and returns without opening anything. If Init is already running,
      // it sees `closed_` once the stream is open and closes it itself.
      if (state_ == InitState::kPending) Settle(errors::Closed());  // the request is never sent
      if (closed_) return {};
      closed_ = true;
      stream = stream_;
    }
    std::vector<Error> errs;
    if (stream) {
      errs.push_back(stream->CloseWrite());
      // A server lets its answer finish; a client resets what is left.
      if (!server_) errs.push_back(stream->Close());
    }
    // Reached once, since later calls return at the `closed_` check, and run outside `mu_`.
    if (closer_) closer_();
    return Error::Join(std::move(errs));
  }

  net::SocketAddr LocalAddr() const override {
    // Until the call is open there is no stream, and the address is an empty one.
    std::lock_guard lk(mu_);
    return stream_ ? stream_->LocalAddr() : net::SocketAddr();
  }
  net::SocketAddr RemoteAddr() const override {
    std::lock_guard lk(mu_);
    return stream_ ? stream_->RemoteAddr() : net::SocketAddr();
  }

  // One deadline for both directions: when it passes the whole stream closes.
  Error SetDeadline(TimePoint t) override {
    std::lock_guard lk(deadline_mu_);
    // Cancelling the old context ends its timer; its callback then finds an error other than an
    // expired deadline and leaves the connection open.
    if (deadline_cancel_) {
      deadline_cancel_();
      deadline_cancel_ = nullptr;
    }
    if (t == kNoDeadline) return {};
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), t);
    // The callback holds weak references only: a pending deadline must not keep the connection
    // alive, nor the context own itself through its callback. `deadline_ctx_` keeps the context
    // for as long as it is needed.
    std::weak_ptr<GunConn> weak = weak_from_this();
    std::weak_ptr<const Context> wctx = ctx;
    ctx->AfterFunc([weak, wctx] {
      auto c = wctx.lock();
      if (!c || !c->Err().Is(ErrorKind::kDeadlineExceeded)) return;  // stopped, not expired
      if (auto self = weak.lock()) self->Close();
    });
    deadline_ctx_ = ctx;
    deadline_cancel_ = cancel;
    return {};
  }
  // Both setters replace the one shared deadline, so the later call wins whichever direction it
  // names.
  Error SetReadDeadline(TimePoint t) override { return SetDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return SetDeadline(t); }

 private:
  enum class InitState { kPending, kRunning, kDone };

  // Locked.
  void Settle(Error err) {
    // The result is stored before the event is set, so a woken waiter finds it. Apart from the
    // constructor, callers hold `mu_`.
    init_err_ = std::move(err);
    state_ = InitState::kDone;
    init_done_.Set();
  }

  // Static with an owning parameter, so the coroutine itself keeps the connection alive while the
  // call opens.
  static Task<void> Init(std::shared_ptr<GunConn> self) {
    {
      std::lock_guard lk(self->mu_);
      if (self->state_ != InitState::kPending) co_return;
      self->state_ = InitState::kRunning;
    }
    // `mu_` is not held while the call opens, so Close can run in the meantime; `closed_` is
    // therefore checked afterwards.
    auto stream = co_await self->Open();
    std::lock_guard lk(self->mu_);
    if (!stream) {
      self->Settle(stream.error());
      co_return;
    }
    if (self->closed_) {
      (*stream)->Close();
      self->Settle(errors::Closed());
      co_return;
    }
    // Stream and reader are in place before Settle, which is why Read and SendFrame may use them
    // without the lock once WaitInit has succeeded.
    self->stream_ = *stream;
    self->br_ = std::make_shared<net::BufferedReader>(*stream, net::BufferedReader::kDefaultSize);
    self->Settle(Error{});
  }

  Task<Result<vmess::H2StreamPtr>> Open() {
    if (transport_->Ctx()->Done()) co_return Fail(transport_->Ctx()->Err());
    // With the default name the path becomes "/GunService/Tun". The server handler has no such
    // default and compares against the name it was given.
    const std::string service = cfg_.ServiceName.empty() ? "GunService" : cfg_.ServiceName;
    auto client = co_await transport_->GetConn(cfg_.Host + ":443");
    if (!client) co_return Fail(client.error());
    vmess::H2Request req;
    req.method = "POST";
    req.scheme = "https";
    req.authority = cfg_.Host;
    req.path = "/" + service + "/Tun";
    // gRPC servers refuse a call without "te: trailers" (RFC 7540 8.1.2.2
    // lets it through HTTP/2; the gRPC protocol requires it).
    req.headers = {{"content-type", "application/grpc"}, {"user-agent", std::string(kUserAgent)}, {"te", "trailers"}};
    co_return (*client)->Open(req);
  }

  Task<Error> WaitInit() {
    if (!init_done_.IsSet()) co_await init_done_.Wait();
    std::lock_guard lk(mu_);
    co_return init_err_;
  }

  Task<Error> SendFrame(std::span<const std::byte> frame) {
    if (Error e = co_await WaitInit()) co_return e;
    auto n = co_await stream_->Write(frame);
    if (n) co_return Error{};
    std::lock_guard lk(mu_);
    co_return init_err_ ? init_err_ : n.error();
  }

  TransportWrapPtr transport_;
  Config cfg_;
  const bool server_ = false;
  std::function<void()> closer_;

  mutable std::mutex mu_;
  InitState state_ = InitState::kPending;
  Error init_err_;
  Event init_done_;
  bool closed_ = false;
  vmess::H2StreamPtr stream_;
  std::shared_ptr<net::BufferedReader> br_;
  std::uint64_t remain_ = 0;  // bytes of the current message not yet delivered

  std::mutex deadline_mu_;
  ContextPtr deadline_ctx_;
  CancelFunc deadline_cancel_;
  // The call opened in the background.
  TaskGroup tasks_;
};

// The server's view of a tunnel stream while its handler runs: once the
// handler returned, writes fail instead of touching the finished response.
class H2ConnWrapper final : public net::PassThroughConn, public vmess::ExtendedWriter {
 public:
  explicit H2ConnWrapper(net::NetConnPtr inner) : PassThroughConn(std::move(inner)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto guard = co_await access_.Lock();
    // Checked after the lock is taken, so a write that queued behind another one still notices
    // that the handler has returned.
    if (closed_) co_return Fail(errors::Closed());
    co_return co_await inner_->Write(buf);
  }
  size_t FrontHeadroom() const override { return kFrontHeadroom; }
  Task<Error> WriteBuffer(common::pool::Buffer buf) override {
    auto guard = co_await access_.Lock();
    if (closed_) co_return errors::Closed();
    if (vmess::ExtendedWriter* w = vmess::FindExtendedWriter(*inner_))
      co_return co_await w->WriteBuffer(std::move(buf));
    co_return co_await net::WriteAll(*inner_, buf.Bytes());
  }
  Error Close() override {
    MarkClosed();
    return inner_->Close();
  }
  void MarkClosed() { closed_ = true; }
  // Writing straight to the inner connection would go past the `closed_` check.
  bool WriterReplaceable() const override { return false; }

 private:
  AsyncMutex access_;
  std::atomic<bool> closed_{false};
};

Task<void> ServeTunnel(vmess::H2StreamPtr stream, ConnHandler handler) {
  // The answer's headers are sent before the handler runs, so the client need not wait for the
  // first tunnel data to see the call accepted.
  stream->Respond(200, {{"content-type", "application/grpc"}, {"te", "trailers"}});
  auto wrapper = std::make_shared<H2ConnWrapper>(net::deadline::NewDeadlineConn(std::make_shared<GunConn>(stream)));
  co_await handler(wrapper);
  // The handler may have left references to the wrapper elsewhere; from here on their writes fail.
  wrapper->MarkClosed();
}

Task<void> NotFound(vmess::H2StreamPtr stream) {
  stream->Respond(404, {});
  co_return;
}

// The dial of a private transport: its one connection, once.
Task<Result<net::NetConnPtr>> HandOver(net::NetConnPtr conn, std::shared_ptr<std::atomic<bool>> handed) {
  // The exchange lets exactly one caller have the connection. A second dial by the same transport
  // gets an error instead of a connection already in use.
  if (handed->exchange(true)) co_return Fail(Error::New("gun: the connection was already used", ErrorKind::kClosed));
  co_return conn;
}

}  // namespace

TransportWrapPtr NewHTTP2Client(DialFunc dial, std::shared_ptr<const component::ca::TLSConfig> tls,
                                std::string client_fingerprint, vmess::ECHConfigPtr ech,
                                vmess::RealityConfigPtr reality,
                                std::shared_ptr<component::tls::SessionCache> sessions) {
  return std::make_shared<TransportWrap>(std::move(dial), std::move(tls), std::move(client_fingerprint), std::move(ech),
                                         std::move(reality), std::move(sessions));
}

void CloseTransport(const TransportWrapPtr& t) {
  if (t) t->Close();
}

// Returns before the call is open; a failed dial or handshake shows up as the error of the first
// Read or Write.
net::NetConnPtr StreamGunWithTransport(const TransportWrapPtr& t, const Config& cfg) {
  auto c = std::make_shared<GunConn>(t, cfg);
  c->Start();
  return c;
}

net::NetConnPtr StreamGunWithConn(net::NetConnPtr conn, std::shared_ptr<const component::ca::TLSConfig> tls,
                                  const Config& cfg, vmess::ECHConfigPtr ech, vmess::RealityConfigPtr reality,
                                  std::shared_ptr<component::tls::SessionCache> sessions) {
  auto handed = std::make_shared<std::atomic<bool>>(false);
  DialFunc dial = [conn, handed](ContextPtr, std::string, std::string) { return HandOver(conn, handed); };
  auto t = NewHTTP2Client(std::move(dial), std::move(tls), cfg.ClientFingerprint, std::move(ech), std::move(reality),
                          std::move(sessions));
  auto c = std::make_shared<GunConn>(t, cfg);
  // The transport exists for this tunnel alone, so closing the tunnel must also close the
  // transport and the connection it was given.
  c->SetCloser([t, conn] {
    t->Close();
    conn->Close();
  });
  c->Start();
  return c;
}

vmess::H2Handler NewServerHandler(std::string service_name, ConnHandler handler, vmess::H2Handler fallback) {
  const std::string path = "/" + service_name + "/Tun";
  return [path, handler = std::move(handler), fallback = std::move(fallback)](vmess::H2StreamPtr stream) {
    // The content type is matched by its beginning, so "application/grpc+proto" passes too.
    if (stream->Path() != path || stream->Method() != "POST" ||
        !stream->RequestHeader("content-type").starts_with("application/grpc")) {
      return fallback ? fallback(std::move(stream)) : NotFound(std::move(stream));
    }
    // ServeTunnel takes the handler by value, so the coroutine owns a copy and does not depend on
    // this lambda staying alive.
    return ServeTunnel(std::move(stream), handler);
  };
}

}  // namespace harlix::transport::gun
