// System calls and sleeps of a set of threads (ours, or a peer program's)
// over a stretch of a benchmark, for per-connection figures: system calls
// counted by the kernel's raw_syscalls:sys_enter tracepoint and futex calls
// by syscalls:sys_enter_futex, through perf_event_open (root, or a low
// perf_event_paranoid; none otherwise), and context switches (voluntary: each
// time a thread slept waiting for work; and involuntary),
// the time the threads ran on a CPU and the part of it spent in user space
// (in clock ticks, so meaningful over many connections), from /proc.
#pragma once

#include <dlfcn.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace harlix::bench {

// The threads of process `pid` (the calling process for 0) whose name starts
// with `prefix` ("" for all).
inline std::vector<pid_t> ThreadsOf(pid_t pid, const std::string& prefix = "") {
  std::vector<pid_t> tids;
  const std::string dir = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name;
    std::getline(std::ifstream(e.path() / "comm"), name);
    if (name.starts_with(prefix)) tids.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return tids;
}

// The child processes of `pid` (nginx's workers under its master).
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> kids;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t k; in >> k;) kids.push_back(k);
  return kids;
}

// One kernel event counted over a set of threads: a perf counter per thread,
// read as a sum. Nothing is counted unless every thread's counter opened.
class EventCount {
 public:
  EventCount() = default;
  EventCount(const std::vector<pid_t>& tids, const perf_event_attr& attr) {
    ok_ = !tids.empty();
    for (pid_t t : tids) {
      perf_event_attr a = attr;
      const int fd = static_cast<int>(::syscall(SYS_perf_event_open, &a, t, -1, -1, PERF_FLAG_FD_CLOEXEC));
      fds_.push_back(fd);
      ok_ = ok_ && fd >= 0;
    }
    at_start_ = Now();
  }
  ~EventCount() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  EventCount(EventCount&& o) noexcept : fds_(std::exchange(o.fds_, {})), ok_(o.ok_), at_start_(o.at_start_) {}
  EventCount& operator=(EventCount&& o) noexcept {
    std::swap(fds_, o.fds_);
    ok_ = o.ok_;
    at_start_ = o.at_start_;
    return *this;
  }

  // Events since the start; nothing when they could not be counted.
  std::optional<std::uint64_t> Since() const {
    if (!ok_) return std::nullopt;
    return Now() - at_start_;
  }

 private:
  std::uint64_t Now() const {
    std::uint64_t sum = 0;
    for (int fd : fds_) {
      std::uint64_t v = 0;
      if (fd >= 0 && ::read(fd, &v, sizeof v) == sizeof v) sum += v;
    }
    return sum;
  }
  std::vector<int> fds_;
  bool ok_ = false;
  std::uint64_t at_start_ = 0;
};

// The kernel's tracepoint `event` (under tracefs's events/, which must be
// mounted: perf mounts it at its first run).
inline std::optional<perf_event_attr> TracepointEvent(const std::string& event) {
  std::uint64_t id = 0;
  std::ifstream("/sys/kernel/tracing/events/" + event + "/id") >> id;
  if (id == 0) return std::nullopt;
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.config = id;
  return attr;
}

// The kernel's counter of entries into the system-call layer.
inline std::optional<perf_event_attr> SyscallEvent() { return TracepointEvent("raw_syscalls/sys_enter"); }

// Entries into futex alone: a thread that waits for or wakes another through
// a lock, a condition or a semaphore. Only futex calls pay for the probe.
inline std::optional<perf_event_attr> FutexEvent() { return TracepointEvent("syscalls/sys_enter_futex"); }

// A user-space probe on the C library's function `name` as this process maps
// it (the same file serves the peers started from Debian's packages): each
// call into it, from any caller in the threads counted, is one event. The
// probe's place is the function's offset in the library's file, read from
// this process's mappings.
inline std::optional<perf_event_attr> LibcCallEvent(const char* name) {
  static std::string path;  // the perf attribute points at it
  unsigned type = 0;
  std::ifstream("/sys/bus/event_source/devices/uprobe/type") >> type;
  void* fn = ::dlsym(RTLD_DEFAULT, name);
  if (type == 0 || fn == nullptr) return std::nullopt;
  const auto addr = reinterpret_cast<std::uintptr_t>(fn);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t lo = 0, hi = 0, off = 0;
    char perms[8] = {};
    char file[512] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %*s %*s %511s", &lo, &hi, perms, &off, file) != 5) continue;
    if (addr < lo || addr >= hi) continue;
    path = file;
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = type;
    attr.config1 = reinterpret_cast<std::uint64_t>(path.c_str());
    attr.config2 = addr - lo + off;
    return attr;
  }
  return std::nullopt;
}

class ThreadCounters {
 public:
  // `syscalls`: count system calls as well (a tracepoint that slows each a
  // little); `libc_calls`: count calls of malloc and pthread_mutex_lock (a
  // probe that traps into the kernel on each call: the CPU figures are then
  // meaningless). Without either, only the sleeps and CPU time.
  ThreadCounters(std::vector<pid_t> tids, bool syscalls, bool libc_calls = false) : tids_(std::move(tids)) {
    const auto open = [this](std::optional<perf_event_attr> attr) {
      return attr ? EventCount(tids_, *attr) : EventCount();
    };
    if (syscalls) syscalls_ = open(SyscallEvent());
    futexes_ = open(FutexEvent());
    if (libc_calls) {
      mallocs_ = open(LibcCallEvent("malloc"));
      mutex_locks_ = open(LibcCallEvent("pthread_mutex_lock"));
    }
    switches_at_start_ = SwitchesNow("voluntary_ctxt_switches:");
    involuntary_at_start_ = SwitchesNow("nonvoluntary_ctxt_switches:");
    cpu_ns_at_start_ = CpuNsNow();
    user_ns_at_start_ = UserNsNow();
  }
  ThreadCounters(const ThreadCounters&) = delete;
  ThreadCounters& operator=(const ThreadCounters&) = delete;

  // System calls, malloc calls and mutex acquisitions since the start;
  // nothing when they were not counted.
  std::optional<std::uint64_t> Syscalls() const { return syscalls_.Since(); }
  std::optional<std::uint64_t> Mallocs() const { return mallocs_.Since(); }
  std::optional<std::uint64_t> MutexLocks() const { return mutex_locks_.Since(); }
  // Futex calls since the start; nothing when they could not be counted.
  std::optional<std::uint64_t> Futexes() const { return futexes_.Since(); }
  // Voluntary context switches since the start.
  std::uint64_t Sleeps() const { return SwitchesNow("voluntary_ctxt_switches:") - switches_at_start_; }
  // All context switches since the start: the sleeps and the times the
  // kernel took the processor from a thread that could have gone on.
  std::uint64_t Switches() const {
    return Sleeps() + SwitchesNow("nonvoluntary_ctxt_switches:") - involuntary_at_start_;
  }
  // Nanoseconds the threads ran since the start.
  std::uint64_t CpuNs() const { return CpuNsNow() - cpu_ns_at_start_; }
  // Nanoseconds of that in user space.
  std::uint64_t UserNs() const { return UserNsNow() - user_ns_at_start_; }

 private:
  std::uint64_t SwitchesNow(const char* key) const {
    std::uint64_t sum = 0;
    for (pid_t t : tids_) {
      std::ifstream status("/proc/" + std::to_string(t) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key)) {
          sum += std::stoull(line.substr(line.find(':') + 1));
          break;
        }
      }
    }
    return sum;
  }

  std::uint64_t CpuNsNow() const {
    std::uint64_t sum = 0;
    for (pid_t t : tids_) {
      std::uint64_t ns = 0;
      std::ifstream("/proc/" + std::to_string(t) + "/schedstat") >> ns;
      sum += ns;
    }
    return sum;
  }

  std::uint64_t UserNsNow() const {
    static const std::uint64_t ns_per_tick = 1'000'000'000ull / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    std::uint64_t ticks = 0;
    for (pid_t t : tids_) {
      std::string stat;
      // The task entry: /proc/<tid>/stat itself adds up the whole process.
      std::getline(std::ifstream("/proc/" + std::to_string(t) + "/task/" + std::to_string(t) + "/stat"), stat);
      // utime is the 14th field; the name (2nd) may hold spaces, so count
      // from the parenthesis that ends it.
      std::istringstream rest(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for (int i = 3; i < 14 && rest >> field; ++i) {
      }
      std::uint64_t utime = 0;
      if (rest >> utime) ticks += utime;
    }
    return ticks * ns_per_tick;
  }
  std::vector<pid_t> tids_;
  EventCount syscalls_, mallocs_, mutex_locks_, futexes_;
  std::uint64_t switches_at_start_ = 0, involuntary_at_start_ = 0, cpu_ns_at_start_ = 0, user_ns_at_start_ = 0;
};

}  // namespace harlix::bench
