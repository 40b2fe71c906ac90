/*
 * Turns a mieru entry into a server and feeds the sessions it accepts to the tunnel. Creation
 * checks the options, maps ports and users to a server configuration and stores it, without
 * starting anything. Listen starts the server and spawns one accept task, which spawns a task per
 * session into the same group. Listen and Close take the same mutex, so a start and a stop cannot
 * interleave.
 */
#include "Harlix/listener/mieru/inbound.h"

#include <nlohmann/json.hpp>

#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/listener/mieru/handle.h"
#include "Harlix/log/log.h"

namespace harlix::listener::inbound {
namespace {

namespace tm = transport::mieru;

// Takes the server's sessions until it stops; each is served by a task of
// `owner`, the listener's.
Task<void> AcceptLoop(std::shared_ptr<TaskGroup> owner, std::shared_ptr<tm::Server> server,
                      std::shared_ptr<constant::Tunnel> tunnel,
                      std::shared_ptr<const adapter::inbound::Additions> additions) {
  // A failed accept ends the loop only once the server has stopped; while it still runs, the
  // failure is dropped and the next session awaited.
  for (;;) {
    auto accepted = co_await server->Accept();
    if (!accepted) {
      if (!server->IsRunning()) co_return;
      continue;
    }
    // A second reference, because the spawn below moves the accepted one into the handler; when
    // the group refuses the task, this copy closes the stream.
    auto stream = accepted->stream;
    if (!owner->Spawn(mieru::Handle(std::move(accepted->stream), tunnel, std::move(accepted->request), additions),
                      "mieru session")) {
      (void)stream->Close();
      co_return;
    }
  }
}

}  // namespace

void MieruOption::AddFields(nlohmann::ordered_json& j) const {
  j["transport"] = transport;
  j["users"] = users;
}

// Returns at the first failing check: transport, then the user list, then each user. The transport
// comparison is case-sensitive, so "tcp" is refused.
Error ValidateMieruOption(const MieruOption& option) {
  if (option.transport != "TCP" && option.transport != "UDP") return Error::New("transport must be TCP or UDP");
  if (option.users.empty()) return Error::New("users is empty");
  for (const auto& [name, password] : option.users) {
    if (name.empty()) return Error::New("username is empty");
    if (password.empty()) return Error::New("password is empty");
  }
  return Error();
}

Result<tm::ServerConfig> BuildMieruServerConfig(const MieruOption& option,
                                                const common::utils::IntRanges<std::uint16_t>& ports) {
  if (Error e = ValidateMieruOption(option)) return Fail(Errorf("failed to validate mieru option: %w", e));
  if (ports.empty()) return Fail(Error::New("port is not set"));
  tm::ServerConfig config;
  // The range 3000-3010 becomes one binding with the text "3000-3010" and its port left unset;
  // 4000-4000 becomes a binding with port 4000 and no text.
  for (const auto& r : ports) {
    tm::PortBinding b;
    if (r.start == r.end) {
      b.port = r.start;
    } else {
      b.port_range = Sprintf("%d-%d", r.start, r.end);
    }
    b.protocol = option.transport;
    config.port_bindings.push_back(std::move(b));
  }
  for (const auto& [name, password] : option.users) config.users.push_back({name, password});
  config.listen_host = option.base.listen;
  config.stream_listener_factory = [](std::string_view network, std::string_view address,
                                      common::socket::SpreadListener::Serve serve) {
    return adapter::inbound::ListenContext(network, address, std::move(serve));
  };
  return config;
}

Result<std::shared_ptr<Mieru>> Mieru::New(MieruOption option) {
  auto base = NewBase(option.base);
  if (!base) return Fail(base.error());
  auto config = BuildMieruServerConfig(option, base->ports);
  if (!config) return Fail(Errorf("failed to build mieru server config: %w", config.error()));
  auto server = std::make_shared<tm::Server>();
  if (Error e = server->StoreConfig(std::move(*config)))
    return Fail(Errorf("failed to store mieru server config: %w", e));
  return std::make_shared<Mieru>(std::move(server), std::move(option), std::move(*base));
}

Mieru::Mieru(std::shared_ptr<tm::Server> server, MieruOption option, Base base)
    : Entry(std::move(option), std::move(base)), server_(std::move(server)) {}

// Close may already have run: it skips a server that is not running and an empty tasks_.
Mieru::~Mieru() { Close(); }

Error Mieru::Listen(std::shared_ptr<constant::Tunnel> tunnel) {
  std::lock_guard lk(mu_);
  if (!server_->IsRunning()) {
    if (Error e = server_->Start()) return Errorf("failed to start mieru server: %w", e);
  }
  auto additions = std::make_shared<const adapter::inbound::Additions>(option_.base.Additions());
  tasks_ = std::make_shared<TaskGroup>();
  tasks_->Spawn(AcceptLoop(tasks_, server_, std::move(tunnel), std::move(additions)), "mieru accept");
  log::Infoln("Mieru[%s] proxy listening at: %s", base_.name, Address());
  return Error();
}

Error Mieru::Close() {
  std::lock_guard lk(mu_);
  Error e;
  // The server stops first, since the accept loop treats a failed accept as final only when
  // IsRunning is false.
  if (server_->IsRunning()) e = server_->Stop();
  if (tasks_) {
    tasks_->Stop();
    tasks_.reset();
  }
  return e;
}

}  // namespace harlix::listener::inbound
