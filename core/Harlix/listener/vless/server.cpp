/*
 * Accepts VLESS connections and passes them to the tunnel's handler. New builds the shared state,
 * then gives the stream server a callback that runs one coroutine per connection. That coroutine
 * unwraps the encryption layer if one is set, reads the request, checks the user and picks the
 * handler call by command; the connection is closed once that call ends. The state is filled
 * before the callback is handed over, and its fields are not reassigned afterwards.
 */
#include "Harlix/listener/vless/server.h"

#include <nlohmann/json.hpp>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/transport/vless/encryption/encryption.h"
#include "Harlix/transport/vless/server.h"
#include "Harlix/transport/vless/vision.h"
#include "Harlix/transport/vmessclient/client.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::listener::vless {
namespace {

namespace inbound = adapter::inbound;
namespace tv = transport::vless;

constexpr std::string_view kDefaultName = "DEFAULT-VLESS";
constexpr std::string_view kProtocol = "vless";

}  // namespace

// Held by shared_ptr from the accept callback and from each running connection, so it stays valid
// for a connection that outlives the listener object.
struct Listener::State {
  UserTable users;
  sing::ListenerHandlerPtr handler;
  // Set by `decryption`: every connection first makes the encryption
  // handshake, and the request travels inside it.
  std::shared_ptr<tv::encryption::ServerInstance> decryption;
};

namespace {

// The request, the user, then the bridge; any fault closes the stream
// without an answer.
Task<Error> Serve(const std::shared_ptr<Listener::State>& s, net::NetConnPtr conn) {
  if (s->decryption) {
    auto encrypted = co_await s->decryption->Handshake(conn);
    if (!encrypted) co_return encrypted.error();
    conn = std::move(*encrypted);
  }
  auto req = co_await tv::ReadRequest(*conn);
  if (!req) co_return req.error();
  auto user = Authenticate(s->users, req->id, req->addons.flow);
  if (!user) co_return user.error();
  // Cleared only after the user is accepted, so a deadline set earlier limits the handshake and
  // request but does not cut a long relay.
  conn->SetDeadline(kNoDeadline);
  inbound::Additions extra{inbound::WithInUser(user->name)};
  // ServerConn sends the response header along with the first bytes written, so replies must pass
  // through it; Vision is layered on top and also gets the connection beneath.
  auto answering = std::make_shared<tv::ServerConn>(conn);
  net::NetConnPtr stream = answering;
  const bool vision = !req->addons.flow.empty();
  if (vision) {
    // Authenticate only compares the flow with the user's setting, so a user configured with flow
    // "abc" passes there with "abc" and is stopped here.
    if (req->addons.flow != tv::kXRV) co_return Errorf("unknown flow: %s", req->addons.flow);
    auto v = tv::VisionConn::New(answering, conn, req->id);
    if (!v) co_return Errorf("initialize vision: %w", v.error());
    stream = std::move(*v);
  }
  sing::AddrRecord record{std::string(kProtocol), conn->RemoteAddr(), req->destination};
  switch (req->command) {
    case tv::kCommandTCP:
      co_return co_await s->handler->NewConnection(std::move(stream), std::move(record), std::move(extra));
    case tv::kCommandUDP: {
      // Datagrams are framed straight over answering, which would bypass the Vision layer, so the
      // combination is refused.
      if (vision) co_return Errorf("%s flow does not support UDP", tv::kXRV);
      auto pc = std::make_shared<tv::PacketConn>(std::move(answering), req->destination);
      co_return co_await s->handler->NewPacketConnection(std::move(pc), std::move(record), std::move(extra));
    }
    case tv::kCommandMux:
      // Mux.Cool: TCP sessions and UDP flows (XUDP among them).
      co_return co_await s->handler->NewMuxCoolConnection(std::move(stream), std::move(record), std::move(extra));
    default:
      co_return Errorf("unknown command: %d", static_cast<int>(req->command));
  }
}

// Both arguments are taken by value so the coroutine frame owns them; Serve borrows the state by
// reference, which holds because it is awaited here.
Task<void> HandleConn(std::shared_ptr<Listener::State> s, net::NetConnPtr conn) {
  Error ignored = co_await Serve(s, conn);
  (void)ignored;
  // Serve swaps only its own copy of the pointer for the encrypted stream, so this closes the
  // connection as it was accepted.
  conn->Close();
}

}  // namespace

UserTable NewUserTable(const std::vector<VlessUser>& users) {
  UserTable table;
  for (const auto& u : users) table[common::utils::UUIDMap(u.uuid)] = {u.username, u.flow};
  return table;
}

Result<UserEntry> Authenticate(const UserTable& users, const common::utils::UUID& id, const std::string& flow) {
  auto it = users.find(id);
  if (it == users.end()) return Fail(Errorf("unknown UUID: %s", id.String()));
  if (!flow.empty() && flow != it->second.flow) {
    return Fail(
        Errorf("flow mismatch: expected %s, but got %s", it->second.flow.empty() ? "none" : it->second.flow, flow));
  }
  return it->second;
}

// The key names are a contract: the inbound entry parses this text and takes Users and MuxOption
// from it by name.
std::string ConfigJSON(const VlessServer& s) {
  nlohmann::ordered_json j;
  j["Enable"] = s.enable;
  j["Listen"] = s.listen;
  auto users = nlohmann::ordered_json::array();
  for (const auto& u : s.users) users.push_back({{"Username", u.username}, {"UUID", u.uuid}, {"Flow", u.flow}});
  j["Users"] = users;
  j["Decryption"] = s.decryption;
  nlohmann::ordered_json t;
  streamserver::AddTransportFields(t, s.transport);
  j["Transport"] = t;
  j["MuxOption"] = streamserver::MuxOptionJSON(s.mux_option);
  return j.dump();
}

Result<std::unique_ptr<Listener>> Listener::New(VlessServer config, std::shared_ptr<constant::Tunnel> tunnel,
                                                inbound::Additions additions) {
  auto s = std::make_shared<State>();
  auto handler =
      streamserver::NewHandler(tunnel, constant::Type::kVLESS, std::move(additions), kDefaultName, config.mux_option);
  if (!handler) return Fail(handler.error());
  s->handler = std::move(*handler);
  s->users = NewUserTable(config.users);
  const bool decrypting = !config.decryption.empty() && config.decryption != "none";
  if (decrypting) {
    auto instance = tv::encryption::NewServer(config.decryption);
    if (!instance) return Fail(instance.error());
    s->decryption = std::move(*instance);
  }
  streamserver::ConnHandler serve = [s](net::NetConnPtr conn) { return HandleConn(s, std::move(conn)); };
  // With decryption the protocol is never in the clear, so a plain TCP
  // listener is allowed.
  auto server = streamserver::Server::New(
      config.listen, config.transport, tunnel, std::move(serve),
      decrypting ? std::string() : "disallow using Vless without any certificates/reality/decryption config");
  if (!server) {
    // No listener will own the state on this path, so the decryption instance is closed by hand.
    if (s->decryption) s->decryption->Close();
    return Fail(server.error());
  }
  return std::make_unique<Listener>(std::move(config), std::move(*server));
}

}  // namespace harlix::listener::vless

#pragma GCC diagnostic pop
