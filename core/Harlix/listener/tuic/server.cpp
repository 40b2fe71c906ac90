/*
 * Checks a settings record, turns it into one shared option object for the TUIC transport, and
 * opens a socket with its own transport server for each listen address. Requests come back through
 * two callbacks: TCP streams become tasks that run the protocol handler, and UDP packets go
 * straight to the tunnel with metadata attached. The serving loops and the TCP tasks share one
 * task group, which Close stops before it closes the servers. Settings are checked before the
 * first socket is bound, so a bad record fails without touching the network.
 */
#include "Harlix/listener/tuic/server.h"

#include <openssl/pem.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Harlix/adapter/inbound/builder.h"
#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/sockopt/reuse.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/component/ca/keypair.h"
#include "Harlix/component/ca/tls_server.h"
#include "Harlix/component/tls/ech_server.h"
#include "Harlix/listener/inbound/listen_list.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/tuic/protocol.h"
#include "Harlix/transport/tuic/server.h"

namespace harlix::listener::tuic {
namespace {

namespace inbound = adapter::inbound;
namespace tt = transport::tuic;

constexpr std::string_view kDefaultName = "DEFAULT-TUIC";

// The pair as PEM texts for the QUIC stack, read (from text or file) and
// checked by the engine's loader first.
Result<std::pair<std::string, std::string>> LoadPair(const TuicServer& s) {
  if (s.certificate.empty() || s.private_key.empty()) {
    return Fail(Error::New("tuic: a certificate and private-key are required"));
  }
  auto pair = component::ca::LoadTLSKeyPair(s.certificate, s.private_key, &constant::Paths());
  if (!pair) return Fail(pair.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> cert(BIO_new(BIO_s_mem()), BIO_free), key(BIO_new(BIO_s_mem()), BIO_free);
  // Writes the whole chain, so intermediate certificates reach the QUIC stack too.
  for (const auto& x : pair->chain) PEM_write_bio_X509(cert.get(), x.get());
  // The null cipher leaves the PEM key unencrypted, so the reader needs no passphrase.
  PEM_write_bio_PrivateKey(key.get(), pair->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  // BIO_get_mem_data gives a pointer into the BIO's own memory, so the text must be copied out
  // before the BIO is freed.
  auto text = [](BIO* b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
  };
  return std::make_pair(text(cert.get()), text(key.get()));
}

}  // namespace

// The ordered object keeps the keys in the order written here, so equal records give equal text
// and can be compared as strings. A setting left out here could change without the server being
// recreated.
std::string ConfigJSON(const TuicServer& s) {
  nlohmann::ordered_json j;
  j["enable"] = s.enable;
  j["listen"] = s.listen;
  j["token"] = s.token;
  j["users"] = s.users;
  j["certificate"] = s.certificate;
  j["private-key"] = s.private_key;
  j["client-auth-type"] = s.client_auth_type;
  j["client-auth-cert"] = s.client_auth_cert;
  j["ech-key"] = s.ech_key;
  j["congestion-controller"] = s.congestion_controller;
  j["max-idle-time"] = s.max_idle_time;
  j["authentication-timeout"] = s.authentication_timeout;
  j["alpn"] = s.alpn;
  j["max-udp-relay-packet-size"] = s.max_udp_relay_packet_size;
  j["max-datagram-frame-size"] = s.max_datagram_frame_size;
  j["cwnd"] = s.cwnd;
  j["mux-option"] = {
      {"padding", s.mux_option.padding},
      {"brutal",
       {{"enabled", s.mux_option.brutal.enabled}, {"up", s.mux_option.brutal.up}, {"down", s.mux_option.brutal.down}}}};
  return j.dump();
}

// Adds the header reserve, caps the frame at 1400 and takes the reserve off again, so relay plus
// reserve equals frame. With a reserve of 27, 1200 gives 1227 and 1200, while 1380 gives 1407,
// capped to 1400, and a relay size of 1373.
RelaySizes DeriveRelaySizes(std::int64_t max_udp_relay_packet_size) {
  const auto overhead = static_cast<std::int64_t>(tt::kPacketHeaderReserve);
  const std::int64_t relay = max_udp_relay_packet_size == 0 ? 1500 : max_udp_relay_packet_size;
  RelaySizes r;
  r.frame = std::min<std::int64_t>(relay + overhead, 1400);
  r.relay = r.frame - overhead;
  return r;
}

Result<std::unique_ptr<Listener>> Listener::New(TuicServer config, std::shared_ptr<constant::Tunnel> tunnel,
                                                inbound::Additions additions) {
  // Must come before the handler and the UDP callback are built, as both take their own copy of
  // the additions.
  if (additions.empty()) {
    additions.push_back(inbound::WithInName(std::string(kDefaultName)));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  auto handler = sing::ListenerHandler::New(
      {tunnel, constant::Type::kTUIC, additions, std::chrono::seconds(300), config.mux_option});
  if (!handler) return Fail(handler.error());
  // Either field refuses the start, so a record that asks for client certificates does not run
  // without that check.
  if (!config.client_auth_type.empty() || !config.client_auth_cert.empty()) {
    return Fail(Error::New("tuic: client certificates are not available"));
  }
  auto pair = LoadPair(config);
  if (!pair) return Fail(pair.error());
  // With ECH keys the engine's own TLS answers every connection.
  std::shared_ptr<const component::tls::EchServer> ech;
  if (!config.ech_key.empty()) {
    auto tls = component::ca::LoadServerTLSConfig({config.certificate, config.private_key, "", "", config.ech_key});
    if (!tls) return Fail(tls.error());
    auto server = component::tls::QuicEchServer(*tls);
    if (!server) return Fail(server.error());
    ech = std::move(*server);
  }

  auto opt = std::make_shared<tt::ServerOption>();
  opt->tls.cert_pem = std::move(pair->first);
  opt->tls.key_pem = std::move(pair->second);
  opt->tls.alpn = config.alpn.empty() ? std::vector<std::string>{"h3"} : config.alpn;
  opt->tls.ech = std::move(ech);
  // Zero means unset and takes the default, here 15000 ms; the authentication timeout, the relay
  // size and cwnd treat zero the same way.
  const std::int64_t idle = config.max_idle_time == 0 ? 15000 : config.max_idle_time;
  const std::int64_t auth = config.authentication_timeout == 0 ? 1000 : config.authentication_timeout;
  transport::quic::Config& q = opt->quic;
  q.max_idle_timeout = std::chrono::milliseconds(idle);
  q.max_incoming_streams = 4294967295u;
  q.max_incoming_uni_streams = 4294967295u;
  q.allow_0rtt = true;
  q.enable_datagrams = true;
  q.initial_stream_window = 1572864;
  q.max_stream_window = 15728640;
  q.initial_connection_window = 6710886;
  q.max_connection_window = 67108864;
  opt->authentication_timeout = std::chrono::milliseconds(auth);
  opt->cwnd = config.cwnd == 0 ? 32 : static_cast<int>(config.cwnd);
  // A negative setting stays negative through the derivation, and without the clamp to 0 the cast
  // to size_t would turn it into a huge size.
  opt->max_udp_relay_packet_size =
      static_cast<size_t>(std::max<std::int64_t>(0, DeriveRelaySizes(config.max_udp_relay_packet_size).relay));
  opt->congestion_controller = config.congestion_controller;
  for (const auto& t : config.token) opt->tokens.push_back(tt::GenTKN(t));
  // One malformed UUID fails the whole start. Texts that parse to the same UUID share one slot,
  // and the last in the map's order sets the password.
  for (const auto& [id, password] : config.users) {
    auto uuid = common::utils::ParseUUID(id);
    if (!uuid) return Fail(Errorf("tuic: invalid user uuid: %s", id));
    opt->users[*uuid] = password;
  }
  if (opt->tokens.empty() && opt->users.empty()) return Fail(Error::New("tuic: no token and no users"));

  // Uses new because the constructor is private and make_unique cannot reach it. From here on an
  // early return destroys the listener, and its destructor closes whatever has been opened.
  std::unique_ptr<Listener> l(new Listener(config));
  auto h = *handler;
  // Captures the task group by shared pointer rather than the listener, so the callback does not
  // depend on the listener's lifetime.
  opt->handle_tcp = [h, tasks = l->tasks_](net::NetConnPtr conn, std::vector<std::uint8_t> target,
                                           std::string user) -> Error {
    inbound::Additions extra;
    if (!user.empty()) extra.push_back(inbound::WithInUser(user));
    // The coroutine lambda captures nothing and takes all it needs as parameters: the closure is a
    // temporary that is gone after this statement, while parameters live in the coroutine frame.
    // conn is copied, not moved, because it is still needed below if the spawn is refused.
    const bool started = tasks->Spawn(
        [](sing::ListenerHandlerPtr h, net::NetConnPtr conn, std::vector<std::uint8_t> target,
           inbound::Additions extra) -> Task<void> {
          co_await h->HandleSocket(target, conn, std::move(extra));
          conn->Close();
        }(h, conn, std::move(target), std::move(extra)),
        "tuic tcp");
    if (started) return {};
    // A refused task will not reach its own Close, so the connection is closed here.
    conn->Close();
    return errors::Canceled();
  };
  opt->handle_udp = [tunnel, additions](std::vector<std::uint8_t> target, constant::UDPPacketPtr packet,
                                        std::string user) -> Error {
    // Works on a copy, so one packet's user name does not carry over to the next.
    inbound::Additions all = additions;
    if (!user.empty()) all.push_back(inbound::WithInUser(user));
    // The metadata reads the packet, so it must be built before the packet is moved away.
    auto metadata = inbound::NewPacket(target, *packet, constant::Type::kTUIC, all);
    tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
    return {};
  };

  std::shared_ptr<const tt::ServerOption> shared = opt;
  // If a later address fails, the servers already started for earlier ones are closed as well, so
  // the listener serves the full list or nothing.
  for (const std::string& address : listener::inbound::SplitListen(config.listen)) {
    auto pc = inbound::ListenPacketContext("udp", address);
    if (!pc) {
      l->Close();
      return Fail(pc.error());
    }
    // Failing to set address reuse is only logged, since the socket is already bound.
    if (Error e = common::sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
    auto server = tt::Server::New(shared, *pc);
    if (!server) {
      (*pc)->Close();
      l->Close();
      return Fail(server.error());
    }
    // The loop starts before the server is stored. Moving the unique_ptr does not move the Server
    // object, so the running Serve keeps a valid one.
    l->tasks_->Spawn([](Task<Error> serve) -> Task<void> { (void)co_await std::move(serve); }((*server)->Serve()),
                     "tuic serve");
    l->servers_.push_back(std::move(*server));
  }
  return l;
}

Listener::Listener(TuicServer config) : config_(std::move(config)) {}

Listener::~Listener() { Close(); }

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& s : servers_) out.push_back(s->Addr().String());
  return out;
}

// Carries on after a failure so that the remaining servers are closed too; with several failures
// the last error is returned. servers_ is not cleared, so a second call goes through them again.
Error Listener::Close() {
  tasks_->Stop();
  Error last;
  for (auto& s : servers_) {
    if (Error e = s->Close()) last = e;
  }
  return last;
}

}  // namespace harlix::listener::tuic
