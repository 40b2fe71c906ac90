// NorvaneCore: connects to the app's socket given as the first argument and
// serves the command channel until the app goes away.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "Harlix/common/socket/descriptors.h"
#include "Harlix/hub/channel/channel.h"
#include "Harlix/hub/engine/engine.h"
#include "Harlix/log/printer.h"

int main(int argc, char** argv) {
  using namespace harlix;
  // glibc gives each thread that allocates an arena of its own, up to eight
  // per processor, and an arena keeps the high-water mark of its heap: a
  // burst of connections spread over every worker stays allocated in all of
  // them after it ends, and the next burst lands in other arenas' holes
  // (RSS rose by some 10 MiB with every burst of 2,000 idle clients; with
  // two arenas it still rose until both had seen a whole burst). One arena
  // keeps memory where the first burst left it. The hot path hardly meets
  // its lock: small blocks come from the per-thread cache, coroutine frames
  // from Asio's per-thread recycling, buffers from the engine's pool (bulk
  // relaying measured within noise). An explicit MALLOC_ARENA_MAX in the
  // environment is left in force.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 1);
  // A write or splice into a socket whose peer has gone must fail with
  // EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every proxied connection takes descriptors; the soft limit is often far
  // below what the system allows the process.
  (void)common::socket::RaiseOpenFileLimit();
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  auto fd = hub::channel::Connect(argv[1]);
  if (!fd) {
    std::fprintf(stderr, "%s\n", fd.error().Text().c_str());
    return 1;
  }
  hub::engine::Engine engine;
  hub::channel::Serve(*fd);
  engine.Stop();
  log::FlushOutput();
  std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
  // With every owner drained and the workers joined, what is still
  // allocated and unreachable is a leak; the process ends with a failure
  // when there is one.
  __lsan_do_leak_check();
#endif
  // Static objects are not destroyed: threads outside the runtime (the
  // cache file's flusher, the TUN device's readers) may still use them.
  std::_Exit(0);
}
