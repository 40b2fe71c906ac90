#include "Harlix/hub/channel/channel.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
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
class LineWriter {
 public:
  using Encoder = std::function<std::string()>;

  void Start(int fd) {
    std::lock_guard lk(mu_);
    fd_ = fd;
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }
  // Stops accepting lines; queued ones are dropped.
  void Stop() {
    std::unique_lock lk(mu_);
    fd_ = -1;
    written_ += pending_.size();
    pending_.clear();
    encoding_ = 0;
    cv_.notify_all();
    // The caller closes the descriptor next: no write may still use it.
    cv_.wait(lk, [&] { return !busy_; });
  }
  void Queue(std::string line) { Add(Item{std::move(line), nullptr}); }
  // Queues a line to be encoded by the writer; dropped while kMaxEncoding
  // such lines wait already (an app that stopped reading must not make the
  // core keep every connection's record).
  void QueueEncoded(Encoder encode) { Add(Item{{}, std::move(encode)}); }
  static constexpr size_t kMaxEncoding = 4096;
  void Flush() {
    std::unique_lock lk(mu_);
    const std::uint64_t target = queued_;
    cv_.wait(lk, [&] { return written_ >= target || fd_ < 0; });
  }

 private:
  struct Item {
    std::string line;
    Encoder encode;  // when set, makes the line
  };

  void Add(Item item) {
    std::lock_guard lk(mu_);
    if (fd_ < 0) return;
    if (item.encode && ++encoding_ > kMaxEncoding) {
      --encoding_;
      return;
    }
    pending_.push_back(std::move(item));
    ++queued_;
    cv_.notify_all();
  }

  void Loop() {
    std::unique_lock lk(mu_);
    std::vector<Item> batch;
    std::string out;
    for (;;) {
      cv_.wait(lk, [&] { return !pending_.empty(); });
      batch.swap(pending_);
      encoding_ = 0;
      const int fd = fd_;
      busy_ = true;
      lk.unlock();
      out.clear();
      for (Item& item : batch) out += item.encode ? EncodeNow(item.encode) : item.line;
      batch.clear();
      // Write errors are ignored: reading notices a dead connection.
      for (size_t off = 0; fd >= 0 && off < out.size();) {
        ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // A burst must not keep its memory for the rest of the process.
      if (out.capacity() > kKeptBuffer) std::string().swap(out);
      lk.lock();
      busy_ = false;
      written_ = std::max(written_, queued_ - pending_.size());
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

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> pending_;
  size_t encoding_ = 0;  // the items of pending_ that the writer encodes
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  int fd_ = -1;
  bool busy_ = false;
  std::thread thread_;  // runs for the life of the process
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
