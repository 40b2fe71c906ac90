/*
 * Turns connections the engine opens itself into tunnel traffic. HandleTcp fills the metadata,
 * makes an in-memory pipe, spawns Serve with one end on a shared task group and returns the other
 * end to the caller. The current tunnel sits in one process-wide slot that New replaces and Tunnel
 * reads, while HandleTcp uses just the tunnel passed to it. Close stops the task group, and a
 * spawn refused by it makes HandleTcp fail as canceled.
 */
#include "Harlix/listener/inner/inner.h"

#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/http/request.h"
#include "Harlix/constant/version.h"

namespace harlix::listener::inner {
namespace {

common::atomic::SharedValue<std::shared_ptr<constant::Tunnel>>& slot() {
  static common::atomic::SharedValue<std::shared_ptr<constant::Tunnel>> s;
  return s;
}

// The connections handed to the tunnel; never destroyed, as tasks on the
// workers may still count themselves out of it at exit.
TaskGroup& Conns() {
  static auto* conns = new TaskGroup();
  return *conns;
}

// Takes its arguments by value, so the coroutine frame owns them until the tunnel is done.
Task<void> Serve(std::shared_ptr<constant::Tunnel> tunnel, net::NetConnPtr conn, constant::MetadataPtr metadata) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

}  // namespace

void New(std::shared_ptr<constant::Tunnel> tunnel) {
  slot().StoreBox(std::make_shared<const std::shared_ptr<constant::Tunnel>>(std::move(tunnel)));
}

std::shared_ptr<constant::Tunnel> Tunnel() {
  auto box = slot().LoadBox();
  // The box is null before the first New; callers then see the same nullptr as after New(nullptr).
  return box ? *box : nullptr;
}

Result<net::NetConnPtr> HandleTcp(std::shared_ptr<constant::Tunnel> tunnel, std::string_view address,
                                  std::string_view proxy) {
  if (!tunnel) return Fail(Error::New("tunnel uninitialized"));
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->network = constant::NetWork::kTCP;
  metadata->type = constant::Type::kINNER;
  metadata->dns_mode = constant::DNSMode::kNormal;
  metadata->process = std::string(constant::kName);
  metadata->special_proxy = std::string(proxy);
  // Parsed before the pipe and the task exist, so a bad address leaves nothing to undo.
  if (Error e = metadata->SetRemoteAddress(address)) return Fail(e);
  auto [ours, theirs] = net::deadline::Pipe();
  if (!Conns().Spawn(Serve(std::move(tunnel), theirs, std::move(metadata)), "inner conn")) {
    ours->Close();
    return Fail(errors::Canceled());
  }
  return net::NetConnPtr(ours);
}

void Close() { Conns().Stop(); }

}  // namespace harlix::listener::inner
