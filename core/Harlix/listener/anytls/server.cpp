/*
 * Accepts TLS connections, identifies the user by a password digest and runs a multiplexed session
 * whose streams go to the tunnel. Listener::New prepares the certificates, users, padding scheme
 * and handler in a shared State before it opens any socket. Each accepted connection then passes
 * through ServeConn, which hands every stream of its session to ServeStream. Connections and
 * streams hold the State rather than the Listener, so they can outlive it.
 */
#include "Harlix/listener/anytls/server.h"

#include <nlohmann/json.hpp>

#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/late_answer.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/component/ca/tls_server.h"
#include "Harlix/component/tls/ech_server.h"
#include "Harlix/listener/inbound/listen_list.h"
#include "Harlix/listener/sing/sing.h"
#include "Harlix/transport/anytls/client.h"
#include "Harlix/transport/socks5/socks5.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::listener::anytls {
namespace {

namespace inbound = adapter::inbound;
namespace ta = transport::anytls;

constexpr std::string_view kDefaultName = "DEFAULT-ANYTLS";

}  // namespace

// The user map is filled in New before the first socket opens and only read afterwards, which is
// why it needs no lock. A change to it at run time would need one.
struct Listener::State {
  std::atomic<bool> closed{false};
  std::shared_ptr<const component::ca::TLSServerContext> tls;
  std::shared_ptr<const component::tls::EchServer> ech;  // with ECH keys
  std::map<std::string, std::string> users;              // SHA-256 of the password → user name
  ta::PaddingSlotPtr padding = std::make_shared<ta::PaddingSlot>();
  sing::ListenerHandlerPtr handler;
};

namespace {

// The stream is taken by value so that the coroutine keeps it alive until the report is sent. The
// client gets this fixed text, not the real cause.
Task<void> ReportFailure(ta::StreamPtr stream) {
  Error failed = Error::New("dial failed");
  (void)co_await stream->HandshakeFailure(std::move(failed));
}

// One stream: its destination, then the tunnel, which has the success
// reported once the destination is connected; a stream given up before that
// reports the failure. Special destinations are served here at once.
Task<void> ServeStream(std::shared_ptr<Listener::State> state, std::string user, ta::StreamPtr stream) {
  // The destination has as long as the connection's first handshake.
  inbound::SetHandshakeDeadline(*stream);
  auto target = co_await transport::socks5::ReadAddr(*stream);
  if (!target.has_value()) {
    stream->Close();
    co_return;
  }
  // The limit covers only the reading of the destination; left in place, it would cut off the
  // relayed traffic later.
  stream->SetDeadline(kNoDeadline);
  const std::string addr = transport::socks5::AddrString(*target);
  inbound::Additions extra;
  extra.push_back(inbound::WithInUser(user));
  // Cutting at the last colon removes the port, so "example.com:443" is looked up as
  // "example.com".
  if (sing::IsSpecialFqdn(addr.substr(0, addr.rfind(':')))) {
    // No outside connection is awaited for these names, so success is reported first; if that
    // report fails, the handler is not called.
    Error reported = co_await stream->HandshakeSuccess();
    if (!reported) co_await state->handler->HandleSocket(*target, stream, std::move(extra));
    stream->Close();
    co_return;
  }
  auto success = [stream]() -> Task<Error> { return stream->HandshakeSuccess(); };
  auto failure = [stream]() -> Task<void> { return ReportFailure(stream); };
  // The wrapper decides which of the two reports goes out, so the handler works with it instead of
  // the bare stream. Both closures share ownership of the stream.
  auto answering = std::make_shared<net::LateAnswerConn>(stream, std::move(success), std::move(failure));
  co_await state->handler->HandleSocket(*target, answering, std::move(extra));
  // The report travels over this same stream, so the stream is closed only after the answer has
  // been settled.
  co_await answering->Settled();
  stream->Close();
}

// One accepted connection: TLS, the password digest and padding, then the session.
Task<void> ServeConn(std::shared_ptr<Listener::State> state, net::NetConnPtr raw) {
  // Bounds the TLS handshake, so a client that connects and stays silent does not hold the
  // coroutine for ever.
  inbound::SetHandshakeDeadline(*raw);
  auto tls = co_await component::tls::AcceptTLS(raw, state->tls, state->ech);
  if (!tls.has_value()) {
    raw->Close();
    co_return;
  }
  net::NetConnPtr conn = *tls;
  // The password and padding get a deadline of their own, set on the TLS connection that is read
  // from now on.
  inbound::SetHandshakeDeadline(*conn);
  // The digest and the padding length may come in more than one record.
  std::array<std::byte, 34> head{};
  // The 34 bytes are a 32-byte digest followed by a two-byte padding length.
  Error e = co_await net::ReadFull(*conn, head);
  std::string user;
  if (!e) {
    // The map is keyed by the raw digest bytes, not by hex text, so the received bytes can be
    // looked up as they are.
    auto it = state->users.find(std::string(reinterpret_cast<const char*>(head.data()), 32));
    if (it == state->users.end()) {
      e = Error::New("unknown user");
    } else {
      user = it->second;
    }
  }
  if (!e) {
    // The length is big-endian: bytes 0x01 and 0x2C give 256 + 44 = 300. Two bytes limit the
    // buffer below to 65535.
    const size_t padding = (static_cast<size_t>(head[32]) << 8) | static_cast<size_t>(head[33]);
    std::vector<std::byte> skip(padding);
    // The padding is read and thrown away, because the session's first frame begins right after
    // it.
    if (padding) e = co_await net::ReadFull(*conn, skip);
  }
  if (e) {
    // A wrong password or a broken preamble: closed without an answer.
    conn->Close();
    co_return;
  }
  // A session may stay idle or run for long, so the handshake limit must not carry over into it.
  conn->SetDeadline(kNoDeadline);
  // Each stream gets its own copy of the user name and a share of the state, so it does not depend
  // on this coroutine's variables.
  auto on_stream = [state, user](ta::StreamPtr s) -> Task<void> { return ServeStream(state, user, std::move(s)); };
  auto session = ta::Session::NewServer(conn, on_stream, state->padding);
  co_await session->Run();
  session->Close();
}

}  // namespace

// Keys keep their insertion order and users are sorted by name, so equal settings give identical
// text and can be compared as strings.
std::string ConfigJSON(const AnyTLSServer& s) {
  nlohmann::ordered_json j;
  j["enable"] = s.enable;
  j["listen"] = s.listen;
  j["users"] = s.users;
  j["certificate"] = s.certificate;
  j["private-key"] = s.private_key;
  j["client-auth-type"] = s.client_auth_type;
  j["client-auth-cert"] = s.client_auth_cert;
  j["ech-key"] = s.ech_key;
  j["padding-scheme"] = s.padding_scheme;
  return j.dump();
}

Result<std::unique_ptr<Listener>> Listener::New(AnyTLSServer config, std::shared_ptr<constant::Tunnel> tunnel,
                                                inbound::Additions additions) {
  if (additions.empty()) {
    additions.push_back(inbound::WithInName(std::string(kDefaultName)));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  auto state = std::make_shared<State>();
  auto tls_config = component::ca::LoadServerTLSConfig(
      {config.certificate, config.private_key, config.client_auth_type, config.client_auth_cert, config.ech_key});
  if (!tls_config.has_value()) return Fail(tls_config.error());
  const bool has_certificate = !tls_config->certificates.empty();
  if (has_certificate) {
    auto ctx = component::ca::TLSServerContext::New(std::move(*tls_config));
    if (!ctx.has_value()) return Fail(ctx.error());
    auto ech = component::tls::EchServer::New(*ctx);
    if (!ech) return Fail(ech.error());
    state->tls = *ctx;
    state->ech = *ech;
  }
  for (const auto& [name, password] : config.users) {
    auto digest = ta::Sha256(password);
    // Users are visited in name order and keyed by digest, so two users with the same password
    // share one entry: with "a" and "b", the connection counts as "b".
    state->users[std::string(reinterpret_cast<const char*>(digest.data()), digest.size())] = name;
  }
  if (!config.padding_scheme.empty()) {
    // The scheme goes into this listener's own slot, so listeners with different schemes do not
    // affect each other.
    if (!ta::UpdatePaddingScheme(config.padding_scheme, *state->padding)) {
      return Fail(Error::New("incorrect padding scheme format"));
    }
  } else {
    ta::UpdatePaddingScheme(ta::kDefaultPaddingScheme, *state->padding);
  }
  auto handler =
      sing::ListenerHandler::New({tunnel, constant::Type::kANYTLS, additions, std::chrono::seconds(300), {}});
  if (!handler.has_value()) return Fail(handler.error());
  state->handler = std::move(*handler);

  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Listener> l(new Listener(config, state));
  for (const std::string& address : listener::inbound::SplitListen(config.listen)) {
    // Captures the state and not the listener, so accepted connections need no living Listener.
    common::socket::SpreadListener::Serve serve = [state](std::shared_ptr<common::socket::TcpConn> raw) {
      return ServeConn(state, std::move(raw));
    };
    auto t = inbound::ListenContext("tcp", address, std::move(serve));
    if (!t.has_value()) {
      // One address that cannot be opened fails the whole start, and those already opened are
      // closed again.
      l->Close();
      return Fail(t.error());
    }
    l->listeners_.push_back(std::move(*t));
    if (!has_certificate) {
      l->Close();
      return Fail(Error::New("disallow using AnyTLS without certificates config"));
    }
  }
  return l;
}

Listener::~Listener() { Close(); }

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& t : listeners_) out.push_back(t->Addr().String());
  return out;
}

Error Listener::Close() {
  state_->closed = true;
  Error last;
  for (auto& t : listeners_) {
    // An error does not stop the loop, so every socket gets its close; the last error is the one
    // returned.
    if (Error e = t->Close()) last = e;
  }
  return last;
}

}  // namespace harlix::listener::anytls

#pragma GCC diagnostic pop
