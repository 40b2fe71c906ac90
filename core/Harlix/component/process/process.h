// Finds the local program that owns a connection from its network and source
// address, so process rules and logs can name it. Reading the kernel's socket
// tables blocks, so tasks await FindProcessName, which reads them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/constant/metadata.h"

namespace harlix::component::process {

// The owner of a socket.
struct ProcessInfo {
  std::uint32_t uid = 0;  // always 0 on macOS
  std::uint32_t pid = 0;
  std::string path;  // the executable's full path
};

// The error of a lookup that found no owning socket.
const Error& ErrNotFound();  // "process not found"
// The error of a network text other than "tcp" and "udp".
const Error& ErrInvalidNetwork();  // "invalid network"

// Looks up the owner of the socket with local address `ip`:`port` on the
// calling thread, which it blocks. `network` is "tcp" or "udp", exactly. A UDP
// socket bound to the unspecified address owns flows from any local address
// when no socket has the exact one.
Result<ProcessInfo> FindProcessNameBlocking(std::string_view network, const netip::Addr& ip, std::uint16_t port);

using BlockingLookup = Result<ProcessInfo> (*)(std::string_view network, const netip::Addr& ip, std::uint16_t port);

// The lookup for tasks: runs `lookup` (the blocking lookup above unless a test
// observes it) on the blocking pool, so the worker goes on serving meanwhile,
// and resumes the calling task on its own worker with the answer.
Task<Result<ProcessInfo>> FindProcessName(std::string network, netip::Addr ip, std::uint16_t port,
                                          BlockingLookup lookup = FindProcessNameBlocking);

// Package names exist on no platform this engine runs on: always fails with
// "not support on this platform".
Result<std::string> FindPackageName(const constant::Metadata& metadata);

}  // namespace harlix::component::process
