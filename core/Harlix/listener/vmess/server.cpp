/*
 * Accepts VMess connections and hands their streams to the tunnel's handler. New prepares the
 * handler and the user set, then creates the stream server with a callback that runs one coroutine
 * per connection. The coroutine reads the request against the user set, wraps the connection using
 * the request's session and chooses the handler call by command; when that call ends, the
 * connection is closed.
 */
#include "Harlix/listener/vmess/server.h"

#include <nlohmann/json.hpp>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/ntp/clock.h"
#include "Harlix/transport/vmessclient/server.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::listener::vmess {
namespace {

namespace inbound = adapter::inbound;
namespace vc = transport::vmessclient;

constexpr std::string_view kDefaultName = "DEFAULT-VMESS";
constexpr std::string_view kProtocol = "vmess";

}  // namespace

// The accept callback and each running connection hold a shared_ptr to this, so a live connection
// keeps its users and handler after the listener object is gone.
struct Listener::State {
  std::unique_ptr<vc::UserSet> users;
  sing::ListenerHandlerPtr handler;
};

namespace {

Task<Error> Serve(const std::shared_ptr<Listener::State>& s, net::NetConnPtr conn) {
  auto req = co_await vc::ReadServerRequest(*conn, *s->users);
  if (!req) co_return req.error();
  // The request has been accepted by now; a deadline left in place would also end the relay that
  // follows.
  conn->SetDeadline(kNoDeadline);
  inbound::Additions extra{inbound::WithInUser(req->user)};
  // One wrapper serves the three commands: TCP and Mux pass it on directly, while UDP frames its
  // datagrams over it.
  auto stream = std::make_shared<vc::Conn>(conn, req->session);
  sing::AddrRecord record{std::string(kProtocol), conn->RemoteAddr(), req->destination};
  switch (req->session.command) {
    case vc::kCommandTCP:
      co_return co_await s->handler->NewConnection(std::move(stream), std::move(record), std::move(extra));
    case vc::kCommandUDP: {
      auto pc = net::packet::NewEnhancePacketConn(std::make_shared<vc::PacketConn>(stream, req->destination));
      co_return co_await s->handler->NewPacketConnection(std::move(pc), std::move(record), std::move(extra));
    }
    case vc::kCommandMux:
      // Mux.Cool: TCP sessions and UDP flows (XUDP among them).
      co_return co_await s->handler->NewMuxCoolConnection(std::move(stream), std::move(record), std::move(extra));
    default:
      co_return Errorf("vmess: unknown command: %d", static_cast<int>(req->session.command));
  }
}

// The by-value state pointer lives in the coroutine frame and backs the reference Serve uses until
// it finishes.
Task<void> HandleConn(std::shared_ptr<Listener::State> s, net::NetConnPtr conn) {
  Error ignored = co_await Serve(s, conn);
  (void)ignored;
  conn->Close();
}

}  // namespace

// The manager compares this text with the running server's to decide on a restart, so a setting
// left out here could change without taking effect.
std::string ConfigJSON(const VmessServer& s) {
  nlohmann::ordered_json j;
  j["Enable"] = s.enable;
  j["Listen"] = s.listen;
  auto users = nlohmann::ordered_json::array();
  for (const auto& u : s.users) users.push_back({{"Username", u.username}, {"UUID", u.uuid}, {"AlterID", u.alter_id}});
  j["Users"] = users;
  nlohmann::ordered_json t;
  streamserver::AddTransportFields(t, s.transport);
  j["Transport"] = t;
  j["MuxOption"] = streamserver::MuxOptionJSON(s.mux_option);
  return j.dump();
}

Result<std::unique_ptr<Listener>> Listener::New(VmessServer config, std::shared_ptr<constant::Tunnel> tunnel,
                                                inbound::Additions additions) {
  auto s = std::make_shared<State>();
  auto handler =
      streamserver::NewHandler(tunnel, constant::Type::kVMESS, std::move(additions), kDefaultName, config.mux_option);
  if (!handler) return Fail(handler.error());
  s->handler = std::move(*handler);
  std::vector<vc::UserSet::Entry> users;
  for (const auto& u : config.users) users.push_back({u.username, u.uuid, u.alter_id});
  // The clock is passed as a function, so the user set can ask for the current time instead of
  // being tied to the start time.
  s->users = std::make_unique<vc::UserSet>(users, &ntp::Now);
  streamserver::ConnHandler serve = [s](net::NetConnPtr conn) { return HandleConn(s, std::move(conn)); };
  auto server = streamserver::Server::New(config.listen, config.transport, tunnel, std::move(serve), "");
  if (!server) return Fail(server.error());
  // Moved only now, since the call above still reads the address and transport from config.
  return std::make_unique<Listener>(std::move(config), std::move(*server));
}

}  // namespace harlix::listener::vmess

#pragma GCC diagnostic pop
