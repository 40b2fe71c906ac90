/*
 * Loads provider content from a local copy, a vehicle or a caller, and keeps it fresh with either
 * a timed pull loop or an inotify thread. Loads meet in LoadBuf, which under load_mu_ compares
 * hashes, parses, writes the file and numbers the load; Publish then runs the update callback
 * under publish_mu_, using that number to drop late results. Initial has to run first, since it
 * starts the loop or the watcher. Close ends both, and the destructor calls it too.
 */
#include "Harlix/component/resource/fetcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/log/log.h"

namespace harlix::component::resource {
namespace {

constexpr auto kSettle = std::chrono::milliseconds(100);

Duration Min(Duration a, Duration b) { return a < b ? a : b; }

}  // namespace

std::shared_ptr<Fetcher> Fetcher::New(std::string name, Duration interval,
                                      std::shared_ptr<constant::provider::Vehicle> vehicle, ParserFunc parser,
                                      UpdateFunc on_update, ParseOn parse_on) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required: Load
  // and the background loops call shared_from_this or weak_from_this.
  return std::shared_ptr<Fetcher>(
      new Fetcher(std::move(name), interval, std::move(vehicle), std::move(parser), std::move(on_update), parse_on));
}

Fetcher::Fetcher(std::string name, Duration interval, std::shared_ptr<constant::provider::Vehicle> vehicle,
                 ParserFunc parser, UpdateFunc on_update, ParseOn parse_on)
    : ctx_(Context::WithCancel(Context::Background())),
      name_(std::move(name)),
      vehicle_(std::move(vehicle)),
      parser_(std::move(parser)),
      interval_(interval),
      on_update_(std::move(on_update)),
      parse_on_(parse_on),
      backoff_(2, false, Min(interval, std::chrono::seconds(10)), interval) {}

Fetcher::~Fetcher() { Close(); }

// Can run twice, for instance explicitly and then from the destructor: wake_fd_ is -1 and the
// thread no longer joinable by then. Cancelling the context and setting closed_ come before
// stopping the tasks, so a waiting pull loop sees the end.
Error Fetcher::Close() {
  ctx_.second();
  closed_.Set();
  tasks_.Stop();
  if (wake_fd_ >= 0) {
    // An eventfd takes an 8-byte counter. WatchLoop never reads it back, so the descriptor stays
    // readable and the wake-up cannot be missed, even if the thread is not in poll yet.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  bool joined = true;
  if (watcher_.joinable()) {
    // The watcher itself may drop the last reference to this fetcher; it
    // then ends on its own, and its wake-up descriptor stays open for it.
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
      joined = false;
    } else {
      watcher_.join();
    }
  }
  if (wake_fd_ >= 0 && joined) ::close(wake_fd_);
  wake_fd_ = -1;
  return Error();
}

std::chrono::system_clock::time_point Fetcher::UpdatedAt() const {
  std::lock_guard lk(load_mu_);
  return updated_at_;
}

Fetcher::Loaded Fetcher::LoadBuf(std::span<const std::uint8_t> bytes, const common::utils::HashType* hash,
                                 bool update_file) {
  // Hashing happens before the lock is taken, so other loads need not wait for it.
  const common::utils::HashType made = hash ? common::utils::HashType() : common::utils::MakeHash(bytes);
  if (!hash) hash = &made;
  std::lock_guard lk(load_mu_);
  // Numbered under the lock, so a higher number means a later load; Publish relies on this.
  const std::uint64_t seq = ++loads_;
  const auto now = std::chrono::system_clock::now();
  if (*hash == hash_) {
    if (update_file) {
      std::error_code ec;
      // Initial judges the copy's age by its modification time, so confirming unchanged content
      // must renew it, or the next start would see a stale file. A failed touch is ignored and
      // does not fail the load.
      std::filesystem::last_write_time(vehicle_->Path(), std::filesystem::file_time_type::clock::now(), ec);
    }
    updated_at_ = now;
    backoff_.Reset();
    return {Outcome{nullptr, true}, seq};
  }
  // Empty content never reaches the parser. It is reported as unchanged and leaves the hash,
  // update time and back-off as they were.
  if (bytes.empty()) return {Outcome{nullptr, true}, seq};
  auto contents = parser_(bytes);
  if (!contents.has_value()) {
    // A refused parse returns before hash_ and the file are touched, so the last accepted content
    // remains the one compared against.
    backoff_.AddAttempt();
    return {Fail(contents.error()), seq};
  }
  backoff_.Reset();
  if (update_file) {
    // Written before hash_ is stored: if the write fails, the old hash remains and the same bytes
    // are parsed and written again next time, not skipped as unchanged.
    if (Error err = vehicle_->Write(bytes)) return {Fail(err), seq};
  }
  updated_at_ = now;
  hash_ = *hash;
  return {Outcome{*contents, false}, seq};
}

void Fetcher::Publish(const Loaded& loaded) {
  if (!loaded.outcome.has_value() || !loaded.outcome->contents) return;
  std::lock_guard lk(publish_mu_);
  // load_mu_ is already released here, so two loads can arrive out of order. If load 2 publishes
  // first, load 1 finds published_ at 2 and is dropped.
  if (loaded.seq <= published_) return;
  published_ = loaded.seq;
  if (on_update_) on_update_(loaded.outcome->contents);
}

// Neither bytes nor hash is copied, even for the pool job. Callers must keep both alive until this
// task finishes, as Update and Initial do by awaiting it with the data in their own frames.
Task<Result<Fetcher::Outcome>> Fetcher::Load(std::span<const std::uint8_t> bytes, const common::utils::HashType* hash,
                                             bool update_file) {
  if (parse_on_ == ParseOn::kWorker) {
    Loaded loaded = LoadBuf(bytes, hash, update_file);
    Publish(loaded);
    co_return std::move(loaded.outcome);
  }
  // The fetcher stays alive while the pool works on it, even when its
  // provider is dropped meanwhile.
  auto job = [self = shared_from_this(), bytes, hash, update_file] { return self->LoadBuf(bytes, hash, update_file); };
  Loaded loaded = co_await RunBlocking(std::move(job));
  Publish(loaded);
  co_return std::move(loaded.outcome);
}

Task<Result<Fetcher::Outcome>> Fetcher::Update() {
  common::utils::HashType current;
  {
    // Copies the hash so that the mutex is not held while the coroutine is suspended in Read.
    std::lock_guard lk(load_mu_);
    current = hash_;
  }
  auto content = co_await vehicle_->Read(ctx_.first, current);
  if (!content.has_value()) {
    backoff_.AddAttempt();
    co_return Fail(content.error());
  }
  // A file vehicle already reads from its own path; writing back would raise events in the folder
  // that the watcher observes.
  co_return co_await Load(content->bytes, &content->hash, vehicle_->Type() != constant::provider::VehicleType::kFile);
}

// Hashes, parses and writes on the calling thread, whatever parse_on_ says.
Result<Fetcher::Outcome> Fetcher::SideUpdate(std::span<const std::uint8_t> bytes) {
  Loaded loaded = LoadBuf(bytes, nullptr, true);
  Publish(loaded);
  return std::move(loaded.outcome);
}

Task<Result<Contents>> Fetcher::Initial() {
  const std::string path = vehicle_->Path();
  struct Local {
    // Stays false on each early return, which sends Initial on to a pull.
    bool ok = false;
    std::vector<std::uint8_t> bytes;
    std::chrono::system_clock::time_point mtime;
  };
  auto read = [path] {
    Local l;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return l;
    std::ifstream in(path, std::ios::binary);
    if (!in) return l;
    l.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return l;
    l.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    l.ok = !in.bad();
    return l;
  };
  Local local = co_await RunBlocking(std::move(read));
  if (local.ok) {
    auto loaded = co_await Load(local.bytes, nullptr, false);
    const auto mtime = local.mtime;
    {
      std::lock_guard lk(load_mu_);
      // LoadBuf has just set the update time to now. Putting the file's time back makes PullLoop
      // count the age from when the copy was really written, so this must follow Load.
      updated_at_ = mtime;
    }
    if (loaded.has_value()) {
      // A copy two hours old with a one-hour interval is still returned at once, while the loop
      // starts with a forced refresh.
      const bool force = interval_ > Duration::zero() && std::chrono::system_clock::now() - mtime > interval_;
      if (Error err = StartPullLoop(force)) co_return Fail(err);
      co_return loaded->contents;
    }
  }
  auto pulled = co_await Update();
  // Started before the pull's own error is returned, so a failed first download is still retried,
  // or the file watched.
  if (Error err = StartPullLoop(false)) co_return Fail(err);
  if (!pulled.has_value()) co_return Fail(pulled.error());
  co_return pulled->contents;
}

Error Fetcher::StartPullLoop(bool force) {
  // A file vehicle is watched whatever the interval is, and force has no effect on it.
  if (vehicle_->Type() == constant::provider::VehicleType::kFile) return StartWatcher();
  if (interval_ > Duration::zero()) tasks_.Spawn(PullLoop(force), "provider pull");
  return Error();
}

Task<void> Fetcher::PullLoop(bool force) {
  std::weak_ptr<Fetcher> weak = weak_from_this();
  Duration wait;
  {
    auto self = weak.lock();
    if (!self) co_return;
    const auto since = std::chrono::system_clock::now() - self->UpdatedAt();
    // The first wait is what remains of the interval: 60 minutes with content 20 minutes old gives
    // 40. The cap covers a modification time in the future. Content that was never loaded has the
    // epoch as its time, so the result is negative and the first pull comes at once.
    wait = std::min<Duration>(self->interval_, std::chrono::duration_cast<Duration>(self->interval_ - since));
    if (force) {
      log::Warnln("[Provider] %s not updated for a long time, force refresh", self->name_);
      co_await self->UpdateWithLog();
    }
    if (const double n = self->backoff_.Attempt(); n > 0) wait = std::min(wait, self->backoff_.ForAttempt(n));
  }
  while (true) {
    auto self = weak.lock();
    if (!self) co_return;
    if (co_await self->closed_.Wait(Clock::now() + wait, self->ctx_.first.get())) co_return;
    if (self->ctx_.first->Done()) co_return;
    co_await self->UpdateWithLog();
    wait = self->interval_;
    // After a failure the shorter back-off replaces the interval; a success resets the attempts
    // and brings the full interval back.
    if (const double n = self->backoff_.Attempt(); n > 0) wait = std::min(wait, self->backoff_.ForAttempt(n));
  }
}

Task<void> Fetcher::UpdateWithLog() {
  auto r = co_await Update();
  if (!r.has_value()) {
    log::Warnln("[Provider] %s pull error: %s", name_, r.error().Text());
  } else if (r->same) {
    log::Debugln("[Provider] %s's content doesn't change", name_);
  } else {
    log::Infoln("[Provider] %s's content update", name_);
  }
}

Error Fetcher::StartWatcher() {
  if (watcher_.joinable()) return Error();
  const std::filesystem::path p = std::filesystem::absolute(vehicle_->Path());
  const std::string dir = p.parent_path().string();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Errorf("inotify: %s", std::string(std::strerror(errno)));
  // The folder is watched, not the file, because a watch on a file follows its inode and would
  // lose a file replaced by a rename. IN_MOVED_TO catches that case.
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    Error err = Errorf("watch %s: %s", dir, std::string(std::strerror(errno)));
    ::close(fd);
    return err;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    ::close(fd);
    return Errorf("eventfd: %s", std::string(std::strerror(errno)));
  }
  watcher_ = std::thread(&Fetcher::WatchLoop, this, fd, wake_fd_, dir, p.filename().string());
  return Error();
}

// Waits for create or write events on `file` in `dir`; once 100 ms pass
// without another, reloads. Ends when Close wakes it.
void Fetcher::WatchLoop(int fd, int wake_fd, std::string, std::string file) {
  std::weak_ptr<Fetcher> weak = weak_from_this();
  bool pending = false;
  alignas(inotify_event) char buf[4096];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // With nothing pending, poll blocks until an event. Otherwise each event in the folder
    // restarts the 100 ms, so writes at 0, 60 and 120 ms cause one reload at about 220 ms.
    const int timeout = pending ? static_cast<int>(kSettle.count()) : -1;
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (n == 0 && pending) {
      pending = false;
      // This may become the last reference, in which case the destructor runs on this thread and
      // Close detaches it. The loop therefore continues with its own copies of the descriptors and
      // the file name.
      if (auto self = weak.lock(); self && !self->ctx_.first->Done()) {
        // The pointer is a parameter, not a capture, because the coroutine frame keeps parameters
        // while captures would vanish with the lambda.
        auto reload = [](std::shared_ptr<Fetcher> self) -> Task<void> { co_await self->UpdateWithLog(); };
        self->tasks_.Spawn(reload(self), "provider file reload");
      }
      continue;
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t len = ::read(fd, buf, sizeof buf);
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && file == ev->name) pending = true;
        // Records vary in size: ev->len counts the name with its padding, so a 16-byte header and
        // a 16-byte name field advance by 32. A failed read gives -1 and skips the loop.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  ::close(fd);
}

}  // namespace harlix::component::resource
