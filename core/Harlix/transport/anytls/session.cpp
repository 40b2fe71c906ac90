/*
 * Carries numbered streams over one connection as frames with a seven-byte header. A stream's
 * writes become PSH frames through WriteDataFrame and WriteConn, where a client session also cuts
 * its first packets to the padding scheme. Incoming frames are read by RecvLoop, which passes them
 * to HandleFrame, and that feeds the stream's Pipe. streams_mu_ guards the map from ids to
 * streams, and conn_lock_ keeps one packet's writes together. On a client Run must come before
 * OpenStream, because it queues the settings ahead of the first SYN.
 */
#include "Harlix/transport/anytls/session.h"

#include <charconv>
#include <cstring>
#include <exception>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/carried.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/log/log.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::transport::anytls {
namespace {

constexpr auto kControlWriteTimeout = std::chrono::seconds(5);
constexpr auto kSynAckTimeout = std::chrono::seconds(3);

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string_view AsText(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::optional<std::int64_t> ParseVersion(const StringMap& m) {
  auto it = m.find("v");
  if (it == m.end()) return std::nullopt;
  std::int64_t v = 0;
  std::string_view s = it->second;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Why the receive loop stops after an alert.
const Error& SessionEnded() {
  static const Error e = Error::New("session ended");
  return e;
}

}  // namespace

std::vector<std::byte> EncodeFrame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::byte> payload) {
  std::vector<std::byte> f(kHeaderSize + payload.size());
  f[0] = std::byte{cmd};
  // The header is command, id and length, both numbers high byte first: id 258 becomes 0, 0, 1, 2
  // and a length of 300 becomes 1, 44. The length keeps 16 bits, so a payload must not exceed
  // 65535 bytes.
  for (int i = 0; i < 4; ++i) f[1 + i] = std::byte(sid >> (24 - 8 * i));
  f[5] = std::byte(payload.size() >> 8);
  f[6] = std::byte(payload.size());
  if (!payload.empty()) std::memcpy(f.data() + kHeaderSize, payload.data(), payload.size());
  return f;
}

bool CarriesPayload(std::uint8_t cmd) {
  switch (cmd) {
    case kCmdWaste:
    case kCmdPSH:
    case kCmdSettings:
    case kCmdAlert:
    case kCmdUpdatePaddingScheme:
    case kCmdSYNACK:
    case kCmdServerSettings:
      return true;
    default:
      return false;
  }
}

// ---- Stream ----

Stream::Stream(std::uint32_t id, std::shared_ptr<Session> sess)
    : id_(id), sess_(std::move(sess)), pipe_(std::make_shared<Pipe>()) {}

void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  die_hook_ = std::move(hook);
}

// The first caller sets the reason and gets true; later ones change nothing. The hook is moved out
// under the lock and called after it, so it can use the stream without deadlocking on mu_.
bool Stream::Die(Error reason) {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    if (dead_) return false;
    dead_ = true;
    die_err_ = reason;
    hook = std::exchange(die_hook_, nullptr);
  }
  // dead_ is set before the pipe closes, so a Read woken by the close finds die_err_ and returns
  // that instead of the pipe's own error.
  pipe_->CloseRead();
  if (hook) hook();
  return true;
}

void Stream::CloseLocally() { Die(errors::Closed()); }

Task<Result<size_t>> Stream::Read(std::span<std::byte> buf) {
  auto r = co_await pipe_->Read(buf);
  if (r && *r > 0) co_return r;
  {
    std::lock_guard lk(mu_);
    if (dead_) co_return Fail(die_err_);
  }
  co_return r;
}

Task<Result<size_t>> Stream::Write(std::span<const std::byte> buf) {
  if (write_deadline_.Passed()) co_return Fail(errors::Timeout());
  {
    std::lock_guard lk(mu_);
    if (dead_) co_return Fail(die_err_);
  }
  co_return co_await sess_->WriteDataFrame(id_, buf);
}

Error Stream::Close() {
  if (!Die(errors::ClosedPipe())) {
    std::lock_guard lk(mu_);
    return die_err_;
  }
  if (sess_->IsClosed()) return errors::ClosedPipe();
  // The stream leaves the map before the FIN goes out, so data still arriving for its id is read
  // and dropped.
  sess_->RemoveStream(id_);
  // The FIN queues behind the frames this stream already wrote.
  sess_->tasks_.Spawn([](std::shared_ptr<Session> s,
                         std::uint32_t id) -> Task<void> { co_await s->WriteControlFrame(kCmdFIN, id); }(sess_, id_),
                      "anytls-fin");
  return Error();
}

net::SocketAddr Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
net::SocketAddr Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }

Error Stream::SetReadDeadline(TimePoint t) { return pipe_->SetReadDeadline(t); }
Error Stream::SetWriteDeadline(TimePoint t) {
  write_deadline_.Set(t);
  return Error();
}
Error Stream::SetDeadline(TimePoint t) {
  write_deadline_.Set(t);
  return pipe_->SetReadDeadline(t);
}

Task<Error> Stream::Report(std::string text) {
  // The flag is raised before the version check, so with a version 1 peer the single report is
  // used up with nothing sent.
  if (reported_.exchange(true)) co_return Error();
  if (sess_->PeerVersion() < 2) co_return Error();
  auto payload = AsBytes(text);
  co_return co_await sess_->WriteControlFrame(kCmdSYNACK, id_, payload);
}

Task<Error> Stream::HandshakeSuccess() { co_return co_await Report(std::string()); }

Task<Error> Stream::HandshakeFailure(Error e) {
  if (!e) {
    // A failure without an error still counts as the one report.
    reported_.store(true);
    co_return Error();
  }
  co_return co_await Report(e.Text());
}

// ---- Session ----

Session::Session(net::NetConnPtr conn, bool client, StreamHandler on_new_stream, PaddingSlotPtr padding)
    : conn_(std::move(conn)),
      padding_(std::move(padding)),
      is_client_(client),
      send_padding_(client),
      on_new_stream_(std::move(on_new_stream)) {
  // The session's small frames (stream opens, heartbeats, short writes) must
  // not wait for the peer's delayed acknowledgement of the one before.
  net::SetNoDelay(*conn_);
}

SessionPtr Session::NewClient(net::NetConnPtr conn, PaddingSlotPtr padding) {
  return SessionPtr(new Session(std::move(conn), true, nullptr, std::move(padding)));
}

SessionPtr Session::NewServer(net::NetConnPtr conn, StreamHandler on_new_stream, PaddingSlotPtr padding) {
  return SessionPtr(new Session(std::move(conn), false, std::move(on_new_stream), std::move(padding)));
}

void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard lk(hook_mu_);
  die_hook_ = std::move(hook);
}

Task<void> Session::Run() {
  if (!is_client_) {
    co_await RecvLoop();
    co_return;
  }
  StringMap settings{{"v", "2"}, {"client", std::string(kClientName)}, {"padding-md5", padding_->LoadBox()->Md5()}};
  // From here writes collect in buffer_: the settings, then the first SYN. OpenStream switches
  // this off afterwards, so the next write, normally the first data frame, takes both along as one
  // packet.
  buffering_.store(true);
  const std::string text = StringMapToBytes(settings);
  co_await WriteControlFrame(kCmdSettings, 0, AsBytes(text));
  // The session is passed as a parameter, which lives in the coroutine's frame; a capture would go
  // with the temporary lambda while the task still runs.
  tasks_.Spawn([](SessionPtr s) -> Task<void> { co_await s->RecvLoop(); }(shared_from_this()), "anytls-recv");
}

Task<Result<StreamPtr>> Session::OpenStream() {
  if (IsClosed()) co_return Fail(errors::ClosedPipe());
  std::uint32_t id = ++stream_id_;
  auto s = std::make_shared<Stream>(id, shared_from_this());
  // The watch leaves out id 1 and needs a peer known to speak version 2, which a client learns
  // from the server's settings frame.
  if (id >= 2 && peer_version_.load() >= 2) StartSynAckWatch();
  if (Error e = co_await WriteControlFrame(kCmdSYN, id)) co_return Fail(e);
  buffering_.store(false);
  {
    std::lock_guard lk(streams_mu_);
    // Close sets died_ before it empties streams_ under this same lock. Either it finds this
    // stream in the map or this check sees the closed session, so no stream stays open behind it.
    if (IsClosed()) co_return Fail(errors::ClosedPipe());
    streams_[id] = s;
  }
  co_return s;
}

Error Session::Close() {
  if (died_.exchange(true)) return errors::ClosedPipe();
  die_.Set();
  std::function<void()> hook;
  {
    std::lock_guard lk(hook_mu_);
    hook = std::exchange(die_hook_, nullptr);
  }
  if (hook) hook();
  StopSynAckWatch();
  std::map<std::uint32_t, StreamPtr> streams;
  {
    std::lock_guard lk(streams_mu_);
    // The map is emptied under the lock and the streams are closed outside it, since their hooks
    // may come back to the session. Closing them also ends a pipe write that is holding the
    // receive loop.
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->CloseLocally();
  tasks_.Stop();
  return conn_->Close();
}

void Session::RemoveStream(std::uint32_t sid) {
  std::lock_guard lk(streams_mu_);
  streams_.erase(sid);
}

void Session::StartSynAckWatch() {
  auto done = std::make_shared<Event>();
  {
    std::lock_guard lk(syn_mu_);
    // Setting the previous event ends the older watch as answered, so a replaced watch does not
    // close the session.
    if (syn_done_) syn_done_->Set();
    syn_done_ = done;
  }
  tasks_.Spawn(
      [](SessionPtr s, std::shared_ptr<Event> done) -> Task<void> {
        const bool answered = co_await done->Wait(RuntimeNow() + kSynAckTimeout);
        if (!answered) s->Close();
      }(shared_from_this(), done),
      "anytls-synack-watch");
}

void Session::StopSynAckWatch() {
  std::lock_guard lk(syn_mu_);
  if (syn_done_) std::exchange(syn_done_, nullptr)->Set();
}

Task<Error> Session::WriteControlFrame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::byte> payload) {
  conn_->SetWriteDeadline(RuntimeNow() + kControlWriteTimeout);
  auto frame = EncodeFrame(cmd, sid, payload);
  auto r = co_await WriteConn(std::move(frame));
  if (!r) {
    // A failed write may leave part of a frame on the connection, after which the peer could not
    // find the next header, so the whole session ends.
    Close();
    co_return r.error();
  }
  conn_->SetWriteDeadline(kNoDeadline);
  co_return Error();
}

Task<Result<size_t>> Session::WriteDataFrame(std::uint32_t sid, std::span<const std::byte> data) {
  // The length field has 16 bits: a longer write goes out as several frames.
  size_t done = 0;
  do {
    auto chunk = data.subspan(done, std::min(kMaxFramePayload, data.size() - done));
    auto frame = EncodeFrame(kCmdPSH, sid, chunk);
    auto r = co_await WriteConn(std::move(frame));
    if (!r) co_return Fail(r.error());
    done += chunk.size();
  } while (done < data.size());
  co_return done;
}

Task<Result<size_t>> Session::WriteConn(std::vector<std::byte> b) {
  // Held through all the records of one packet, so frames from other streams cannot land between
  // its pieces.
  auto hold = co_await conn_lock_.Lock();
  // Taken before the buffered frames go in front, so the result leaves out both them and the
  // padding.
  const size_t caller = b.size();
  if (buffering_.load()) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    co_return caller;
  }
  if (!buffer_.empty()) {
    b.insert(b.begin(), buffer_.begin(), buffer_.end());
    buffer_.clear();
  }
  if (send_padding_.load()) {
    std::uint32_t pkt = ++pkt_counter_;
    auto scheme = padding_->LoadBox();
    // With stop=8, packets 1 to 7 are shaped, and packet 8 turns padding off for the rest of the
    // session.
    if (pkt < scheme->Stop()) {
      std::span<const std::byte> rest(b);
      // Take 1200 bytes and the draws 450, c, 700, c, 800, c. The 450 and 700 are cut off and
      // leave 50, and the marks after them pass because data remains. The 800 record holds those
      // 50 bytes plus a waste frame of 7 header bytes and 743 zeros. The last mark then finds
      // nothing left and stops.
      for (std::int64_t size : scheme->GenerateRecordPayloadSizes(pkt)) {
        const size_t r = rest.size();
        if (size == kCheckMark) {
          if (r == 0) break;
          continue;
        }
        const auto l = static_cast<size_t>(size);
        Error e;
        if (l < r) {
          e = co_await net::WriteAll(*conn_, rest.first(l));
          rest = rest.subspan(l);
        } else if (r > 0) {
          std::vector<std::byte> rec(rest.begin(), rest.end());
          // A waste frame needs its header and at least one zero, 8 bytes together. With 495 bytes
          // left and a size of 500 the record goes out unpadded.
          if (l >= r + kHeaderSize + 1) {
            std::vector<std::byte> zeros(l - r - kHeaderSize);
            auto waste = EncodeFrame(kCmdWaste, 0, zeros);
            rec.insert(rec.end(), waste.begin(), waste.end());
          }
          e = co_await net::WriteAll(*conn_, rec);
          rest = {};
        } else {
          // Here the size counts the zeros without the header, so 500 puts 507 bytes on the
          // connection.
          std::vector<std::byte> zeros(l);
          auto waste = EncodeFrame(kCmdWaste, 0, zeros);
          e = co_await net::WriteAll(*conn_, waste);
        }
        if (e) co_return Fail(e);
      }
      // Data beyond the listed sizes leaves in one write; this also serves a packet for which the
      // scheme has no line.
      if (!rest.empty()) {
        if (Error e = co_await net::WriteAll(*conn_, rest)) co_return Fail(e);
      }
      co_return caller;
    }
    send_padding_.store(false);
  }
  if (Error e = co_await net::WriteAll(*conn_, b)) co_return Fail(e);
  co_return caller;
}

Task<Result<std::vector<std::byte>>> Session::ReadPayload(size_t n) {
  std::vector<std::byte> p(n);
  if (n > 0) {
    if (Error e = co_await net::ReadFull(*conn_, p)) co_return Fail(e);
  }
  co_return p;
}

// Frames are handled one at a time in the order they arrive. A read error, a stop from HandleFrame
// and a caught exception all lead to the Close at the end.
Task<void> Session::RecvLoop() {
  try {
    std::byte hdr[kHeaderSize];
    while (!IsClosed()) {
      if (co_await net::ReadFull(*conn_, hdr)) break;
      auto cmd = static_cast<std::uint8_t>(hdr[0]);
      std::uint32_t sid = 0;
      for (int i = 1; i <= 4; ++i) sid = (sid << 8) | static_cast<std::uint8_t>(hdr[i]);
      auto len = static_cast<std::uint16_t>((static_cast<unsigned>(hdr[5]) << 8) | static_cast<unsigned>(hdr[6]));
      Error stop = co_await HandleFrame(cmd, sid, len);
      if (stop) break;
    }
  } catch (const std::exception& ex) {
    log::Errorln("[BUG] %v %s", ex.what(), "");
  }
  Close();
}

// A returned error ends the session. A branch whose command has a payload must read all len bytes
// even if it ignores them, or the next header would be taken from the middle of that payload.
Task<Error> Session::HandleFrame(std::uint8_t cmd, std::uint32_t sid, std::uint16_t len) {
  const Error& stop = SessionEnded();
  if (CarriesPayload(cmd) && len == 0) co_return Error();
  // A command that carries nothing but announces bytes is a broken or hostile
  // peer: reading on would take its payload for the next header.
  if (len != 0 && (cmd == kCmdSYN || cmd == kCmdFIN || cmd == kCmdHeartRequest || cmd == kCmdHeartResponse)) {
    co_return Error::New("anytls: command " + std::to_string(cmd) + " carries no payload but announces " +
                         std::to_string(len) + " bytes");
  }
  switch (cmd) {
    case kCmdSYN: {
      if (!is_client_ && !received_settings_) {
        const std::string_view msg = "client did not send its settings";
        auto payload = AsBytes(msg);
        co_await WriteControlFrame(kCmdAlert, 0, payload);
        co_return stop;
      }
      StreamPtr s;
      bool full = false;
      {
        std::lock_guard lk(streams_mu_);
        if (!is_client_ && streams_.size() >= kMaxServerStreams) {
          // The refusal is written after this block, so the coroutine does not suspend while
          // holding the mutex.
          full = true;
        } else if (!streams_.contains(sid)) {
          s = std::make_shared<Stream>(sid, shared_from_this());
          streams_[sid] = s;
        }
      }
      // A stream beyond the bound is refused with its end at once.
      if (full) co_return co_await WriteControlFrame(kCmdFIN, sid);
      if (s) {
        // The handler gets its own task; run inside this loop it would wait for data that the loop
        // itself has to deliver.
        const bool started = tasks_.Spawn(
            [](StreamPtr s, StreamHandler h) -> Task<void> {
              if (h) {
                co_await h(s);
              } else {
                s->Close();
              }
            }(s, on_new_stream_),
            "anytls-stream");
        if (!started) s->CloseLocally();  // the session is closing
      }
      co_return Error();
    }
    case kCmdPSH: {
      auto p = co_await ReadPayload(len);
      if (!p) co_return p.error();
      StreamPtr s;
      {
        std::lock_guard lk(streams_mu_);
        if (auto it = streams_.find(sid); it != streams_.end()) s = it->second;
      }
      // This waits until the stream's reader has taken everything or the pipe closes. The result
      // is dropped: a dead stream loses its data while the session goes on.
      if (s) co_await s->pipe_->Write(*p);
      co_return Error();
    }
    case kCmdFIN: {
      StreamPtr s;
      {
        std::lock_guard lk(streams_mu_);
        if (auto it = streams_.find(sid); it != streams_.end()) {
          s = it->second;
          streams_.erase(it);
        }
      }
      // Data that came before the FIN has been read or dropped by now, because its PSH frame held
      // the loop. No FIN is sent back.
      if (s) s->CloseLocally();
      co_return Error();
    }
    case kCmdSettings: {
      auto p = co_await ReadPayload(len);
      if (!p) co_return p.error();
      if (is_client_) co_return Error();
      StringMap m = StringMapFromBytes(AsText(*p));
      auto scheme = padding_->LoadBox();
      auto md5 = m.find("padding-md5");
      if (md5 == m.end() || md5->second != scheme->Md5()) {
        auto raw = AsBytes(scheme->RawScheme());
        if (Error e = co_await WriteControlFrame(kCmdUpdatePaddingScheme, 0, raw)) co_return e;
      }
      if (auto v = ParseVersion(m); v && *v > 1) {
        peer_version_.store(static_cast<std::uint8_t>(*v));
        const std::string reply = StringMapToBytes({{"v", "2"}});
        auto payload = AsBytes(reply);
        if (Error e = co_await WriteControlFrame(kCmdServerSettings, 0, payload)) co_return e;
      }
      received_settings_ = true;
      co_return Error();
    }
    case kCmdAlert: {
      auto p = co_await ReadPayload(len);
      if (!p) co_return p.error();
      if (is_client_) log::Errorln("[Alert from server] %s", std::string(AsText(*p)));
      co_return stop;
    }
    case kCmdUpdatePaddingScheme: {
      auto p = co_await ReadPayload(len);
      if (!p) co_return p.error();
      if (is_client_) {
        std::string_view raw = AsText(*p);
        // WriteConn loads the slot for each padded packet, so a new scheme already shapes this
        // session's next one, and later sessions on the slot announce its digest.
        if (UpdatePaddingScheme(raw, *padding_)) {
          log::Debugln("[Update padding succeed] %s\n", Md5Hex(raw));
        } else {
          log::Warnln("[Update padding failed] %s\n", Md5Hex(raw));
        }
      }
      co_return Error();
    }
    case kCmdSYNACK: {
      StopSynAckWatch();
      if (len == 0) co_return Error();
      auto p = co_await ReadPayload(len);
      if (!p) co_return p.error();
      StreamPtr s;
      {
        std::lock_guard lk(streams_mu_);
        if (auto it = streams_.find(sid); it != streams_.end()) s = it->second;
      }
      if (s) {
        s->Die(Errorf("remote: %s", std::string(AsText(*p))));
        if (!IsClosed()) {
          RemoveStream(sid);
          co_await WriteControlFrame(kCmdFIN, sid);
        }
      }
      co_return Error();
    }
    case kCmdHeartRequest:
      co_return co_await WriteControlFrame(kCmdHeartResponse, sid);
    case kCmdServerSettings: {
      auto p = co_await ReadPayload(len);
      if (!p) co_return p.error();
      if (is_client_) {
        // A missing or malformed version leaves peer_version_ as it was.
        if (auto v = ParseVersion(StringMapFromBytes(AsText(*p)))) peer_version_.store(static_cast<std::uint8_t>(*v));
      }
      co_return Error();
    }
    case kCmdWaste: {
      auto p = co_await ReadPayload(len);
      if (!p) co_return p.error();
      co_return Error();
    }
    default:
      // Heart responses and unknown commands carry nothing.
      co_return Error();
  }
}

}  // namespace harlix::transport::anytls

#pragma GCC diagnostic pop
