/*
 * Serves the Trojan protocol on the streams that streamserver delivers. HandleConn adds the
 * optional Shadowsocks layer, ReadRequest matches the client's key and reads the command and
 * target, and ServeRequest passes the stream on as TCP, as UDP packets or as a multiplexed
 * session. Streams inside such a session return to ReadCommand and ServeRequest under the user of
 * the outer connection. Connections share one State, which Listener::New completes before it opens
 * the server.
 */
#include "Harlix/listener/trojan/server.h"

#include <nlohmann/json.hpp>

#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/transport/mux/session.h"
#include "Harlix/transport/shadowsocks/core/cipher.h"
#include "Harlix/transport/trojan/trojan.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::listener::trojan {
namespace {

namespace inbound = adapter::inbound;
namespace tt = transport::trojan;

constexpr std::string_view kDefaultName = "DEFAULT-TROJAN";
constexpr std::uint8_t kCommandMux = 0x7f;

}  // namespace

// Held by the accept handler and by the coroutines of running connections, so it lives on for them
// after the Listener is gone.
struct Listener::State {
  KeyTable keys;
  transport::shadowsocks::core::CipherPtr cipher;  // the Shadowsocks layer, or none
  sing::ListenerHandlerPtr handler;
};

namespace {

Task<Result<std::uint8_t>> ReadByte(net::NetConn& conn) {
  std::byte b[1];
  if (Error e = co_await net::ReadFull(conn, b)) co_return Fail(e);
  co_return static_cast<std::uint8_t>(b[0]);
}

Task<Error> SkipTwo(net::NetConn& conn) {
  std::byte crlf[2];
  co_return co_await net::ReadFull(conn, crlf);
}

// The command and address of a request; inside a multiplexed session no
// CR LF follows the address.
Task<Error> ReadCommand(net::NetConn& conn, bool in_mux, Request& req) {
  auto command = co_await ReadByte(conn);
  if (!command) co_return command.error();
  req.command = *command;
  // Checked before the address is read, so ServeRequest can only meet these three commands.
  if (req.command != tt::kCommandTCP && req.command != tt::kCommandUDP && req.command != kCommandMux) {
    co_return Errorf("unsupported command %d", static_cast<int>(req.command));
  }
  auto target = co_await transport::socks5::ReadAddr(conn);
  if (!target) co_return target.error();
  req.target = std::move(*target);
  if (!in_mux) co_return co_await SkipTwo(conn);
  co_return Error();
}

// Declared ahead because it and ServeMuxStream call each other.
Task<void> ServeRequest(std::shared_ptr<Listener::State> s, net::NetConnPtr conn, Request req, bool in_mux);

// One stream of a multiplexed session: command and address only.
Task<void> ServeMuxStream(std::shared_ptr<Listener::State> s, std::string user, net::NetConnPtr stream) {
  Request req;
  req.user = std::move(user);
  // A session inside a session is refused here: the stream is closed just as it is after a read
  // error.
  if (Error e = co_await ReadCommand(*stream, /*in_mux=*/true, req); e || req.command == kCommandMux) {
    stream->Close();
    co_return;
  }
  co_await ServeRequest(std::move(s), stream, std::move(req), true);
  stream->Close();
}

// The stream may be moved into the handler; both callers keep a pointer of their own and close it
// once this returns.
Task<void> ServeRequest(std::shared_ptr<Listener::State> s, net::NetConnPtr conn, Request req, bool in_mux) {
  inbound::Additions extra{inbound::WithInUser(req.user)};
  switch (req.command) {
    case tt::kCommandTCP:
      co_await s->handler->HandleSocket(req.target, std::move(conn), std::move(extra));
      co_return;
    case tt::kCommandUDP: {
      // Every frame goes to the address it carries; replies are framed with
      // the address they came from.
      sing::AddrRecord record{"trojan", conn->RemoteAddr(), {}};
      auto pc = std::make_shared<tt::PacketConn>(conn);
      co_await s->handler->NewPacketConnection(std::move(pc), std::move(record), std::move(extra));
      co_return;
    }
    // Only the mux command gets here, as ReadCommand has rejected unknown values.
    default:
      if (in_mux) co_return;
      std::string user = req.user;
      // Keeps its own copies of the state and user name, which every stream of the session needs.
      auto serve = [s, user](net::NetConnPtr stream) { return ServeMuxStream(s, user, std::move(stream)); };
      co_await transport::mux::ServeSession(transport::mux::Protocol::kSmux, std::move(conn), std::move(serve));
  }
}

Task<void> HandleConn(std::shared_ptr<Listener::State> s, net::NetConnPtr conn) {
  // Wrapped before the first read, because with this layer even the key and the request arrive
  // encrypted.
  if (s->cipher) conn = s->cipher->StreamConn(conn);
  auto req = co_await ReadRequest(*conn, s->keys);
  if (!req) {
    conn->Close();
    co_return;
  }
  // Cleared only after a complete request, so a client that stalls earlier still runs into a
  // handshake deadline set on the connection.
  conn->SetDeadline(kNoDeadline);
  co_await ServeRequest(s, conn, std::move(*req), false);
  conn->Close();
}

}  // namespace

// The key depends on the password alone. If users "a" and "b" have the same password, the table
// holds one entry and the later name, "b", wins.
KeyTable NewKeyTable(const std::vector<TrojanUser>& users) {
  KeyTable keys;
  for (const auto& u : users) {
    const tt::Key k = tt::NewKey(u.password);
    keys[std::string(k.data(), k.size())] = u.username;
  }
  return keys;
}

// Reads in wire order: key, CR LF, command, address, CR LF. An unknown key fails before anything
// after it is read, and the caller closes the stream.
Task<Result<Request>> ReadRequest(net::NetConn& conn, const KeyTable& keys) {
  std::array<char, std::tuple_size_v<tt::Key>> key;
  if (Error e = co_await net::ReadFull(conn, std::as_writable_bytes(std::span(key)))) co_return Fail(e);
  auto it = keys.find(std::string_view(key.data(), key.size()));
  if (it == keys.end()) co_return Fail(Error::New("unknown user"));
  Request req;
  req.user = it->second;
  if (Error e = co_await SkipTwo(conn)) co_return Fail(e);
  if (Error e = co_await ReadCommand(conn, /*in_mux=*/false, req)) co_return Fail(e);
  co_return req;
}

// Keys are written in the order they are inserted here. TrojanOption::AddFields parses this text
// and picks out "Users", "MuxOption" and "TrojanSSOption" by name.
std::string ConfigJSON(const TrojanServer& s) {
  nlohmann::ordered_json j;
  j["Enable"] = s.enable;
  j["Listen"] = s.listen;
  auto users = nlohmann::ordered_json::array();
  for (const auto& u : s.users) users.push_back({{"Username", u.username}, {"Password", u.password}});
  j["Users"] = users;
  nlohmann::ordered_json t;
  streamserver::AddTransportFields(t, s.transport);
  j["Transport"] = t;
  j["MuxOption"] = streamserver::MuxOptionJSON(s.mux_option);
  const TrojanSSOption& ss = s.trojan_ss_option;
  j["TrojanSSOption"] = {{"Enabled", ss.enabled}, {"Method", ss.method}, {"Password", ss.password}};
  return j.dump();
}

Result<std::unique_ptr<Listener>> Listener::New(TrojanServer config, std::shared_ptr<constant::Tunnel> tunnel,
                                                inbound::Additions additions) {
  // Handler, keys and cipher must all be in place before the server is created below, since
  // connections can arrive as soon as it listens.
  auto s = std::make_shared<State>();
  auto handler =
      streamserver::NewHandler(tunnel, constant::Type::kTROJAN, std::move(additions), kDefaultName, config.mux_option);
  if (!handler) return Fail(handler.error());
  s->handler = std::move(*handler);
  s->keys = NewKeyTable(config.users);
  const TrojanSSOption& ss = config.trojan_ss_option;
  if (ss.enabled) {
    // An empty password is an error only with the Shadowsocks layer enabled; an empty method falls
    // back to AES-128-GCM.
    if (ss.password.empty()) return Fail(Error::New("empty password"));
    auto cipher =
        transport::shadowsocks::core::PickCipher(ss.method.empty() ? "AES-128-GCM" : ss.method, {}, ss.password);
    if (!cipher) return Fail(cipher.error());
    s->cipher = std::move(*cipher);
  }
  streamserver::ConnHandler serve = [s](net::NetConnPtr conn) { return HandleConn(s, std::move(conn)); };
  // An empty text permits listeners without TLS or REALITY, which is accepted only when the
  // Shadowsocks layer encrypts the stream.
  const std::string refusal = ss.enabled ? "" : "disallow using Trojan without both certificates/reality/ss config";
  auto server = streamserver::Server::New(config.listen, config.transport, tunnel, std::move(serve), refusal);
  if (!server) return Fail(server.error());
  return std::make_unique<Listener>(std::move(config), std::move(*server));
}

}  // namespace harlix::listener::trojan

#pragma GCC diagnostic pop
