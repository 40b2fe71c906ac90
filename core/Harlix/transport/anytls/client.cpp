/*
 * Carries proxied connections as streams over a pool of authenticated sessions. CreateProxy asks
 * the pool for a stream; the pool takes an idle session or dials a new one, and the dialer sends
 * the password preamble before the session starts. When a stream ends, its hook puts the session
 * back among the idle ones, where a periodic task closes those unused for too long. The idle map
 * and the map of all sessions have separate locks, and the two are never held together.
 */
#include "Harlix/transport/anytls/client.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/log/log.h"

namespace harlix::transport::anytls {
namespace {

constexpr size_t kPreambleBuffer = 16384;
constexpr size_t kPasswordDigest = 32;

// Five seconds or less, zero and negative values included, becomes 30 seconds; anything longer is
// kept. So 5 s gives 30 s, while 6 s stays 6 s.
Duration AtLeast6s(Duration d) { return d <= std::chrono::seconds(5) ? Duration(std::chrono::seconds(30)) : d; }

}  // namespace

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Lays out the 32-byte digest, the filler length in two bytes with the high one first, and that
// many zeros. A filler of 300 is announced as bytes 1 and 44. The largest accepted is 16384 - 32 -
// 2 = 16350, which fits the two bytes.
std::vector<std::byte> BuildPreamble(const std::array<std::uint8_t, 32>& password_sha256,
                                     const PaddingFactory& scheme) {
  // A check mark or a size beyond the preamble buffer announces no filler:
  // the announced length always equals the zeros that follow.
  size_t filler = 0;
  auto sizes = scheme.GenerateRecordPayloadSizes(0);
  if (!sizes.empty() && sizes.front() > 0 &&
      static_cast<size_t>(sizes.front()) <= kPreambleBuffer - kPasswordDigest - 2) {
    filler = static_cast<size_t>(sizes.front());
  }
  std::vector<std::byte> p(kPasswordDigest + 2 + filler);
  std::memcpy(p.data(), password_sha256.data(), kPasswordDigest);
  p[kPasswordDigest] = std::byte(filler >> 8);
  p[kPasswordDigest + 1] = std::byte(filler);
  return p;
}

std::shared_ptr<SessionClient> SessionClient::New(ContextPtr ctx, DialFunc dial, PaddingSlotPtr padding,
                                                  Duration check_interval, Duration idle_timeout, int min_idle) {
  auto c = std::shared_ptr<SessionClient>(new SessionClient());
  std::tie(c->die_, c->die_cancel_) = Context::WithCancel(std::move(ctx));
  c->dial_ = std::move(dial);
  c->padding_ = std::move(padding);
  c->check_interval_ = AtLeast6s(check_interval);
  c->idle_timeout_ = AtLeast6s(idle_timeout);
  c->min_idle_ = min_idle;
  // The task holds the client weakly, so it does not keep an abandoned pool alive. Its values are
  // parameters and not captures because the lambda object is gone before the coroutine ends.
  c->tasks_.Spawn(
      [](std::weak_ptr<SessionClient> weak, ContextPtr die, Duration interval) -> Task<void> {
        Event never;
        for (;;) {
          // Nothing sets this event, so the wait is a sleep of one interval that cancelling die
          // can cut short.
          co_await never.Wait(RuntimeNow() + interval, die.get());
          auto self = weak.lock();
          if (!self) co_return;
          self->IdleCleanup();
          if (die->Done()) co_return;
        }
      }(c, c->die_, c->check_interval_),
      "anytls-idle-cleanup");
  return c;
}

Task<Result<StreamPtr>> SessionClient::CreateStream(ContextPtr ctx) {
  if (die_->Done()) co_return Fail(errors::ClosedPipe());
  SessionPtr sess;
  {
    std::lock_guard lk(idle_mu_);
    if (!idle_.empty()) {
      // Keys are the inverted sequence numbers, so the first entry is the newest session: of 3 and
      // 7, 7 is taken. Removing it under the same lock keeps two callers from getting one session.
      sess = idle_.begin()->second;
      idle_.erase(idle_.begin());
    }
  }
  if (!sess) {
    auto conn = co_await dial_(ctx);
    if (!conn) co_return Fail(Errorf("failed to create session: %w", conn.error()));
    sess = Session::NewClient(*conn, padding_);
    sess->seq = ++session_counter_;
    std::weak_ptr<SessionClient> weak = weak_from_this();
    const std::uint64_t seq = sess->seq;
    // The hook holds the client weakly and removes the session from both maps, so a dead one is
    // not handed out again. Each lock is released before the next is taken.
    sess->SetDieHook([weak, seq] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lk(self->idle_mu_);
        self->idle_.erase(~seq);
      }
      std::lock_guard lk(self->sessions_mu_);
      self->sessions_.erase(seq);
    });
    {
      std::lock_guard lk(sessions_mu_);
      // Registered before it runs, so that Close can find it and the hook has an entry to remove.
      sessions_[seq] = sess;
    }
    co_await sess->Run();
  }
  auto stream = co_await sess->OpenStream();
  if (!stream) {
    // A session that cannot open a stream is closed instead of going back to the idle map, and the
    // caller gets the error without a second attempt.
    sess->Close();
    co_return Fail(Errorf("failed to create stream: %w", stream.error()));
  }
  // Ending a stream frees its session for the next caller. Both references are weak, so a waiting
  // hook keeps neither alive, and a session already closed is left out.
  std::weak_ptr<SessionClient> weak = weak_from_this();
  std::weak_ptr<Session> weak_sess = sess;
  (*stream)->SetDieHook([weak, weak_sess] {
    auto self = weak.lock();
    auto s = weak_sess.lock();
    if (!self || !s || s->IsClosed()) return;
    if (self->die_->Done()) {
      // Once the pool is shut down the session is closed in a task of its own, whose parameter
      // keeps it alive until then.
      self->tasks_.Spawn(
          [](SessionPtr s) -> Task<void> {
            s->Close();
            co_return;
          }(s),
          "anytls-close");
      return;
    }
    self->ReturnIdle(s);
  });
  co_return *stream;
}

void SessionClient::ReturnIdle(const SessionPtr& s) {
  std::lock_guard lk(idle_mu_);
  // Stamped under the lock that IdleCleanup holds while it compares these times.
  s->idle_since = RuntimeNow();
  idle_[~s->seq] = s;
}

size_t SessionClient::IdleCount() {
  std::lock_guard lk(idle_mu_);
  return idle_.size();
}

void SessionClient::IdleCleanup() {
  const TimePoint expiry = RuntimeNow() - idle_timeout_;
  std::vector<SessionPtr> expired;
  {
    std::lock_guard lk(idle_mu_);
    int kept = 0;
    for (auto it = idle_.begin(); it != idle_.end();) {
      // The walk runs from newest to oldest, so the newest sessions fill the minimum. With
      // min_idle_ 1 and sessions 3 and 7 both expired, 7 is kept and 3 is closed.
      if (it->second->idle_since < expiry && kept >= min_idle_) {
        expired.push_back(it->second);
        it = idle_.erase(it);
        continue;
      }
      // A session spared only by the minimum gets a fresh timeout.
      if (it->second->idle_since < expiry) it->second->idle_since = RuntimeNow();
      ++kept;
      ++it;
    }
  }
  // Closed after the lock is released, because the session's die hook takes idle_mu_ itself.
  for (auto& s : expired) s->Close();
}

Error SessionClient::Close() {
  // Cancelled first, so that CreateStream refuses new calls and streams ending from now on close
  // their session instead of returning it.
  die_cancel_();
  std::map<std::uint64_t, SessionPtr> all;
  {
    std::lock_guard lk(sessions_mu_);
    // The map is swapped out so that hooks erasing from sessions_ neither disturb the loop below
    // nor wait for a lock held here.
    all.swap(sessions_);
  }
  for (auto& [seq, s] : all) s->Close();
  return Error();
}

Client::Client(ContextPtr ctx, std::string_view password, Duration check_interval, Duration idle_timeout, int min_idle,
               DialFunc dial)
    : password_sha256_(Sha256(password)), padding_(NewDefaultPaddingSlot()) {
  auto digest = password_sha256_;
  auto padding = padding_;
  // Captures the digest and padding slot by value and not the Client, so dialing does not depend
  // on its lifetime.
  DialFunc dial_and_auth = [dial = std::move(dial), digest, padding](ContextPtr ctx) -> Task<Result<net::NetConnPtr>> {
    auto conn = co_await dial(ctx);
    if (!conn) co_return conn;
    // The slot is read for each new connection, not once at construction.
    auto preamble = BuildPreamble(digest, *padding->LoadBox());
    if (Error e = co_await net::WriteAll(**conn, preamble)) {
      (*conn)->Close();
      co_return Fail(e);
    }
    co_return conn;
  };
  pool_ =
      SessionClient::New(std::move(ctx), std::move(dial_and_auth), padding_, check_interval, idle_timeout, min_idle);
}

// The destination bytes are the first thing written on the stream. If that write fails the stream
// is closed here, since the caller receives only the error.
Task<Result<net::NetConnPtr>> Client::CreateProxy(ContextPtr ctx, std::span<const std::uint8_t> dest) {
  auto stream = co_await pool_->CreateStream(std::move(ctx));
  if (!stream) co_return Fail(stream.error());
  auto bytes = std::as_bytes(dest);
  auto w = co_await (*stream)->Write(bytes);
  if (!w) {
    (*stream)->Close();
    co_return Fail(w.error());
  }
  co_return net::NetConnPtr(*stream);
}

}  // namespace harlix::transport::anytls
