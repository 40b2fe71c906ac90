// System calls and sleeps of a set of threads (ours, or a peer program's)
// over a stretch of a benchmark, for per-connection figures: system calls
// counted by the kernel's raw_syscalls:sys_enter tracepoint through
// perf_event_open (root, or a low perf_event_paranoid; none otherwise), and
// voluntary context switches (each time a thread slept waiting for work),
// the time the threads ran on a CPU and the part of it spent in user space
// (in clock ticks, so meaningful over many connections), from /proc.
#pragma once

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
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

class ThreadCounters {
 public:
  // `syscalls`: count system calls as well (a tracepoint that slows each a
  // little); otherwise only the sleeps.
  ThreadCounters(std::vector<pid_t> tids, bool syscalls) : tids_(std::move(tids)) {
    std::uint64_t id = 0;
    if (syscalls) std::ifstream("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id") >> id;
    for (pid_t t : tids_) {
      int fd = -1;
      if (id != 0) {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.config = id;
        attr.exclude_kernel = 0;
        fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, t, -1, -1, PERF_FLAG_FD_CLOEXEC));
      }
      fds_.push_back(fd);
      counting_ = counting_ && fd >= 0;
    }
    counting_ = counting_ && syscalls && !tids_.empty();
    syscalls_at_start_ = SyscallsNow();
    switches_at_start_ = SwitchesNow();
    cpu_ns_at_start_ = CpuNsNow();
    user_ns_at_start_ = UserNsNow();
  }
  ~ThreadCounters() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  ThreadCounters(const ThreadCounters&) = delete;
  ThreadCounters& operator=(const ThreadCounters&) = delete;

  // System calls since the start; nothing when they could not be counted.
  std::optional<std::uint64_t> Syscalls() const {
    if (!counting_) return std::nullopt;
    return SyscallsNow() - syscalls_at_start_;
  }
  // Voluntary context switches since the start.
  std::uint64_t Sleeps() const { return SwitchesNow() - switches_at_start_; }
  // Nanoseconds the threads ran since the start.
  std::uint64_t CpuNs() const { return CpuNsNow() - cpu_ns_at_start_; }
  // Nanoseconds of that in user space.
  std::uint64_t UserNs() const { return UserNsNow() - user_ns_at_start_; }

 private:
  std::uint64_t SyscallsNow() const {
    std::uint64_t sum = 0;
    for (int fd : fds_) {
      std::uint64_t v = 0;
      if (fd >= 0 && ::read(fd, &v, sizeof v) == sizeof v) sum += v;
    }
    return sum;
  }
  std::uint64_t SwitchesNow() const {
    std::uint64_t sum = 0;
    for (pid_t t : tids_) {
      std::ifstream status("/proc/" + std::to_string(t) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:")) {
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
  std::vector<int> fds_;
  bool counting_ = true;
  std::uint64_t syscalls_at_start_ = 0, switches_at_start_ = 0, cpu_ns_at_start_ = 0, user_ns_at_start_ = 0;
};

}  // namespace harlix::bench
