#include "Harlix/listener/parse/parse.h"

#include <string_view>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/structure/structure.h"
#include "Harlix/listener/inbound/local.h"
#include "Harlix/listener/inbound/transparent.h"
#include "Harlix/listener/inbound/tunnel.h"
#include "Harlix/listener/shadowsocks/inbound.h"

namespace harlix::listener::inbound {

// The option records' keys. None is required: a key the entry leaves out
// keeps the record's default.
HARLIX_STRUCTURE(BaseOption, HARLIX_FIELD(name, R"(inbound:"name,omitempty")"),
                 HARLIX_FIELD(listen, R"(inbound:"listen,omitempty")"),
                 HARLIX_FIELD(port, R"(inbound:"port,omitempty")"), HARLIX_FIELD(rule, R"(inbound:"rule,omitempty")"),
                 HARLIX_FIELD(proxy, R"(inbound:"proxy,omitempty")"))
HARLIX_STRUCTURE(AuthUser, HARLIX_FIELD(username, R"(inbound:"username")"),
                 HARLIX_FIELD(password, R"(inbound:"password")"))
HARLIX_STRUCTURE(LocalOption, HARLIX_EMBED(base, "BaseOption"), HARLIX_FIELD(users, R"(inbound:"users,omitempty")"),
                 HARLIX_FIELD(udp, R"(inbound:"udp,omitempty")"),
                 HARLIX_FIELD(certificate, R"(inbound:"certificate,omitempty")"),
                 HARLIX_FIELD(private_key, R"(inbound:"private-key,omitempty")"),
                 HARLIX_FIELD(client_auth_type, R"(inbound:"client-auth-type,omitempty")"),
                 HARLIX_FIELD(client_auth_cert, R"(inbound:"client-auth-cert,omitempty")"),
                 HARLIX_FIELD(ech_key, R"(inbound:"ech-key,omitempty")"))
HARLIX_STRUCTURE(RedirOption, HARLIX_EMBED(base, "BaseOption"))
HARLIX_STRUCTURE(TProxyOption, HARLIX_EMBED(base, "BaseOption"), HARLIX_FIELD(udp, R"(inbound:"udp,omitempty")"))
HARLIX_STRUCTURE(ShadowSocksOption, HARLIX_EMBED(base, "BaseOption"),
                 HARLIX_FIELD(password, R"(inbound:"password,omitempty")"),
                 HARLIX_FIELD(cipher, R"(inbound:"cipher,omitempty")"), HARLIX_FIELD(udp, R"(inbound:"udp,omitempty")"),
                 HARLIX_FIELD(mux_option, R"(inbound:"mux-option,omitempty")"),
                 HARLIX_FIELD(shadow_tls, R"(inbound:"shadow-tls,omitempty")"),
                 HARLIX_FIELD(kcp_tun, R"(inbound:"kcp-tun,omitempty")"))
HARLIX_STRUCTURE(TunnelOption, HARLIX_EMBED(base, "BaseOption"),
                 HARLIX_FIELD(network, R"(inbound:"network,omitempty")"),
                 HARLIX_FIELD(target, R"(inbound:"target,omitempty")"))

}  // namespace harlix::listener::inbound

namespace harlix::listener::parse {
namespace {

using ListenerPtr = std::shared_ptr<constant::InboundListener>;
using Builder = Result<ListenerPtr> (*)(const structure::Map& entry);

const structure::Decoder& InboundDecoder() {
  static const structure::Decoder decoder =
      structure::NewDecoder({.TagKey = "inbound", .WeakTypes = true, .KeyNormalizer = structure::DashKeyNormalizer});
  return decoder;
}

// Decodes `entry` over `option` (which holds the kind's presets) and hands
// the record to the kind's constructor.
template <class Option, class Constructor>
Result<ListenerPtr> Build(const structure::Map& entry, Option option, Constructor construct) {
  if (Error e = InboundDecoder().Decode(entry, option)) return Fail(e);
  auto listener = construct(std::move(option));
  if (!listener) return Fail(listener.error());
  return ListenerPtr(std::move(*listener));
}

template <inbound::LocalKind kKind>
Result<ListenerPtr> BuildLocal(const structure::Map& entry) {
  inbound::LocalOption option;
  option.udp = kKind != inbound::LocalKind::kHTTP;
  return Build(entry, std::move(option),
               [](inbound::LocalOption o) { return inbound::LocalServer::New(kKind, std::move(o)); });
}

// The kinds of the `listeners` section; a new kind is one more line.
struct Kind {
  std::string_view type;
  Builder build;
};
constexpr Kind kKinds[] = {
    {"http", &BuildLocal<inbound::LocalKind::kHTTP>},
    {"socks", &BuildLocal<inbound::LocalKind::kSocks>},
    {"mixed", &BuildLocal<inbound::LocalKind::kMixed>},
    {"redir", [](const structure::Map& e) { return Build(e, inbound::RedirOption{}, &inbound::Redir::New); }},
    {"tproxy", [](const structure::Map& e) { return Build(e, inbound::TProxyOption{}, &inbound::TProxy::New); }},
    {"tunnel", [](const structure::Map& e) { return Build(e, inbound::TunnelOption{}, &inbound::Tunnel::New); }},
    {"shadowsocks",
     [](const structure::Map& e) { return Build(e, inbound::ShadowSocksOption{}, &inbound::ShadowSocks::New); }},
};

}  // namespace

Result<ListenerPtr> ParseListener(const structure::Map& entry) {
  const structure::Value* type = entry.Find("type");
  if (!type || !type->IsString()) return Fail(Error::New("missing type"));
  for (const auto& kind : kKinds) {
    if (kind.type == type->AsString()) return kind.build(entry);
  }
  return Fail(Errorf("unsupport proxy type: %s", type->AsString()));
}

}  // namespace harlix::listener::parse
