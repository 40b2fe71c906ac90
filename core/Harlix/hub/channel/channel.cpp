#include "Harlix/hub/channel/channel.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/runtime/worker_shard.h"
#include "Harlix/hub/channel/internal.h"
#include "Harlix/hub/executor/executor.h"
#include "Harlix/hub/request/lines.h"
#include "Harlix/hub/route/handlers.h"
#include "Harlix/log/log.h"
#include "Harlix/tunnel/statistic/manager.h"
#include "Harlix/tunnel/statistic/tracker_json.h"

namespace harlix::hub::channel {
namespace {

// One writer thread owns the connection's sending side: a handler queues its
// line and goes on, so a slow reader at the app's end never holds up a
// worker, and each line leaves whole. A line may also be queued as the work
// that encodes it (a new connection's record): the writer encodes it on its
// own thread, so a worker that accepts a connection spends nothing on the
// app's copy of its record. What has come by the time the writer wakes
// leaves in one send.
// A reply wakes the writer at once; records do not: they wait in a queue of
// the worker that made them (whose lock only the writer's collection ever
// meets), the first record after a quiet spell wakes the writer, and the
// writer then lets kRecordDelay pass before it collects, so that under a
// stream of new connections it wakes at most once per delay and no worker
// pays a wake-up (a futex call and a switch to the writer's thread) or a
// shared lock per connection.
class LineWriter {
 public:
  using Encoder = std::function<std::string()>;

  void Start(int fd) {
    std::lock_guard lk(mu_);
    fd_ = fd;
    open_.store(true, std::memory_order_release);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }
  // Stops accepting lines; queued ones are dropped.
  void Stop() {
    std::unique_lock lk(mu_);
    fd_ = -1;
    open_.store(false, std::memory_order_release);
    pending_.clear();
    // Only what is dropped here leaves the count: a batch the writer holds
    // meanwhile is taken off by the writer itself.
    size_t dropped = 0;
    for (Shard& shard : shards_) {
      std::lock_guard slk(shard.mu);
      dropped += shard.records.size();
      shard.records.clear();
    }
    encoding_.fetch_sub(dropped, std::memory_order_relaxed);
    written_ = queued_.load();
    cv_.notify_all();
    // The caller closes the descriptor next: no write may still use it.
    cv_.wait(lk, [&] { return !busy_; });
  }
  void Queue(std::string line) {
    std::lock_guard lk(mu_);
    if (fd_ < 0) return;
    pending_.push_back(std::move(line));
    ++queued_;
    has_line_ = true;
    cv_.notify_all();
  }
  // Queues a line to be encoded by the writer; dropped while kMaxEncoding
  // such lines wait already (an app that stopped reading must not make the
  // core keep every connection's record).
  void QueueEncoded(Encoder encode) {
    if (!open_.load(std::memory_order_acquire)) return;
    if (encoding_.fetch_add(1, std::memory_order_relaxed) >= kMaxEncoding) {
      encoding_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    Shard& shard = shards_[WorkerShard(kShards)];
    {
      std::lock_guard lk(shard.mu);
      shard.records.push_back(std::move(encode));
    }
    ++queued_;
    // Only the first record since the writer's last collection wakes it.
    if (records_noticed_.load(std::memory_order_relaxed) || records_noticed_.exchange(true)) return;
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  static constexpr size_t kMaxEncoding = 4096;
  void Flush() {
    std::unique_lock lk(mu_);
    const std::uint64_t target = queued_.load();
    ++flushing_;  // records waiting for the delay go at once
    cv_.notify_all();
    cv_.wait(lk, [&] { return written_ >= target || fd_ < 0; });
    --flushing_;
  }
  // How long records wait for others to leave with them.
  static constexpr auto kRecordDelay = std::chrono::milliseconds(10);

 private:
  // The records of one thread (a shard per worker, one for the others).
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<Encoder> records;
  };
  static constexpr unsigned kShards = 64;

  void Loop() {
    std::unique_lock lk(mu_);
    std::vector<std::string> lines;
    std::vector<Encoder> records;
    std::string out;
    for (;;) {
      cv_.wait(lk, [&] { return !pending_.empty() || records_noticed_.load(); });
      // Only records so far: give others the delay to join them.
      cv_.wait_for(lk, kRecordDelay, [&] { return has_line_ || flushing_ > 0 || fd_ < 0; });
      lines.swap(pending_);
      has_line_ = false;
      records_noticed_.store(false);
      const int fd = fd_;
      busy_ = true;
      lk.unlock();
      // After the flag is down: a record queued from now on wakes the
      // writer again, or is taken here.
      for (Shard& shard : shards_) {
        std::lock_guard slk(shard.mu);
        if (records.empty()) {
          records.swap(shard.records);
        } else {
          std::move(shard.records.begin(), shard.records.end(), std::back_inserter(records));
          shard.records.clear();
        }
      }
      encoding_.fetch_sub(records.size(), std::memory_order_relaxed);
      const std::uint64_t taken = lines.size() + records.size();
      out.clear();
      for (std::string& line : lines) out += line;
      for (Encoder& encode : records) out += EncodeNow(encode);
      lines.clear();
      records.clear();
      // Write errors are ignored: reading notices a dead connection.
      for (size_t off = 0; fd >= 0 && off < out.size();) {
        ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // A burst must not keep its memory for the rest of the process.
      if (out.capacity() > kKeptBuffer) std::string().swap(out);
      if (records.capacity() > kKeptRecords) std::vector<Encoder>().swap(records);
      lk.lock();
      busy_ = false;
      written_ += taken;
      cv_.notify_all();
    }
  }

  // A record that cannot be encoded is left out rather than ending the writer.
  static std::string EncodeNow(const Encoder& encode) {
    try {
      return encode();
    } catch (const std::exception&) {
      return {};
    }
  }

  static constexpr size_t kKeptBuffer = 1 << 20;
  static constexpr size_t kKeptRecords = 1024;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pending_;  // replies and pushed lines, under mu_
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> encoding_{0};  // records queued and not yet taken
  std::atomic<std::uint64_t> queued_{0};
  std::uint64_t written_ = 0;  // under mu_
  int fd_ = -1;
  std::atomic<bool> open_{false};  // fd_ is set: records are taken
  bool busy_ = false;
  bool has_line_ = false;                     // pending_ holds a reply or pushed line
  std::atomic<bool> records_noticed_{false};  // the writer was woken for the records waiting
  int flushing_ = 0;                          // callers of Flush waiting
  std::thread thread_;                        // runs for the life of the process
};

LineWriter& Writer() {
  static auto* writer = new LineWriter();  // never destroyed: its thread runs to the end
  return *writer;
}

Result<int> ConnectTCP(std::string_view port_text) {
  std::string address = Sprintf("127.0.0.1:%s", port_text);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Fail(Errorf("dial tcp %s: invalid port", address));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("dial tcp %s: %w", address, Error::FromErrno(errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error err = Errorf("dial tcp %s: %w", address, Error::FromErrno(errno));
    ::close(fd);
    return Fail(err);
  }
  return fd;
}

Result<int> ConnectUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Fail(Errorf("dial unix %s: path too long", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("dial unix %s: %w", path, Error::FromErrno(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error err = Errorf("dial unix %s: %w", path, Error::FromErrno(errno));
    ::close(fd);
    return Fail(err);
  }
  // Only the user's own app may drive the core: whoever else can reach the
  // socket must not get the engine's controls.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    Error err = Errorf("dial unix %s: peer credentials: %w", path, Error::FromErrno(errno));
    ::close(fd);
    return Fail(err);
  }
  if (cred.uid != ::geteuid()) {
    ::close(fd);
    return Fail(Errorf("dial unix %s: peer runs as user %d, not as this user", path, static_cast<int>(cred.uid)));
  }
  return fd;
}

Task<void> Dispatch(Handler handler, std::string id, std::string method, Json data) {
  Reply reply;
  try {
    reply = co_await handler(std::move(data));
  } catch (const std::exception& e) {
    // A handler that could not read its data still answers: the app would
    // otherwise wait for its whole time-out.
    reply = Reply{Json(Sprintf("%s: %s", method, e.what())), -1};
  }
  Send(id, method, std::move(reply.data), reply.code);
  if (reply.crash_after) {
    FlushWrites();
    std::fputs("handle invoke crash\n", stderr);
    std::abort();
  }
}

}  // namespace

std::string EncodeLine(const std::string& id, const std::string& method, Json data, int code) {
  Json record;
  record["id"] = id;
  record["method"] = method;
  record["data"] = std::move(data);  // a proxy list can be megabytes: moved, not copied
  record["code"] = code;
  std::string line;
  try {
    line = record.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    // A record that cannot be encoded still gets its answer: an error, so
    // the app does not wait for its whole time-out.
    Json failed;
    failed["id"] = id;
    failed["method"] = method;
    failed["data"] = Sprintf("%s: %s", method, e.what());
    failed["code"] = -1;
    line = failed.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  line.push_back('\n');
  return line;
}

Json Message(std::string_view type, Json payload) {
  Json message;
  message["type"] = type;
  message["data"] = std::move(payload);
  return message;
}

std::string RequestLine(const tunnel::statistic::TrackerInfo& info) {
  std::string line = R"({"id":"","method":"message","data":{"type":"request","data":)";
  // A record with a text that is no UTF-8 takes the tree's way, which
  // answers it as EncodeLine does.
  if (!tunnel::statistic::AppendJSON(line, info)) return EncodeLine("", "message", Message("request", Json(info)), 0);
  line += R"(},"code":0})";
  line.push_back('\n');
  return line;
}

void Send(const std::string& id, const std::string& method, Json data, int code) {
  Writer().Queue(EncodeLine(id, method, std::move(data), code));
}

void Push(std::string_view type, Json payload) { Send("", "message", Message(type, std::move(payload)), 0); }

void FlushWrites() { Writer().Flush(); }

AsyncMutex& ChannelLock() { return executor::ConfigLock(); }

std::optional<std::string> TextOf(const Json& data) {
  if (!data.is_string()) return std::nullopt;
  return data.get<std::string>();
}

Reply WrongKind(std::string_view want) { return Reply{Json(Sprintf("data must be %s", want))}; }

void ReleaseMemory() { ::malloc_trim(0); }

Result<int> Connect(std::string_view argument) {
  const bool digits = !argument.empty() && argument.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) return ConnectTCP(argument);
  return ConnectUnix(std::string(argument));
}

void PushDelay(const std::string& url, const std::string& name, std::uint16_t delay) {
  Json d;
  d["url"] = url;
  d["name"] = name;
  d["value"] = delay == 0 ? -1 : static_cast<int>(delay);
  Push("delay", std::move(d));
}

void PushRequest(const tunnel::statistic::TrackerInfo& info) {
  Writer().QueueEncoded([info] { return RequestLine(info); });
}

void PushProviderLoaded(const std::string& name, const Error& err) {
  if (!err) {
    Push("loaded", Json(name));
    return;
  }
  Json d;
  d["name"] = name;
  d["error"] = err.Text();
  Push("loadFailed", std::move(d));
}

void Serve(int fd) {
  Writer().Start(fd);
  // Each request runs in a task of this group, so the end of the channel
  // can wait for them.
  TaskGroup requests;
  request::LineSplitter lines;
  const request::LineSplitter::LineFn on_line = [&requests](std::string_view line) {
    std::string id, method;
    Json data;
    if (!DecodeAction(line, id, method, data)) return false;
    Handler handler = FindAction(method);
    if (!handler) return true;  // not an action: no reply at all
    requests.Spawn(Dispatch(handler, std::move(id), std::move(method), std::move(data)), "channel request");
    return true;
  };
  const request::LineSplitter::TooLongFn on_too_long = [](size_t max_line) {
    log::Errorln("[APP] command channel: a request line longer than %d bytes was dropped",
                 static_cast<std::int64_t>(max_line));
  };
  std::vector<char> buf(64 << 10);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!lines.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), on_line, on_too_long)) break;
  }
  requests.Stop();
  if (!requests.WaitBlockingFor(kRequestDrain)) {
    log::Warnln("[APP] command channel closed with %d requests still running",
                static_cast<std::int64_t>(requests.Running()));
  }
  EndLogPump();
  Writer().Stop();
  ::close(fd);
}

}  // namespace harlix::hub::channel
