// NorvaneCore: connects to the app's socket given as the first argument and
// serves the command channel until the app goes away.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "Harlix/common/socket/descriptors.h"
#include "Harlix/hub/channel/channel.h"
#include "Harlix/hub/engine/engine.h"
#include "Harlix/log/printer.h"

int main(int argc, char** argv) {
  using namespace harlix;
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
  // Requests still running are cut off with the process.
  log::FlushOutput();
  std::fflush(stdout);
  std::_Exit(0);
}
