/*
 * Turns one proxy entry of the configuration into a ready proxy. ParseProxy looks up the entry's
 * type in a table whose functions each decode the entry into that type's option struct and call
 * its constructor. If the entry has an enabled smux section, the adapter is then wrapped for
 * multiplexing. The result is finally put inside an auto-close adapter and a Proxy. Every failure
 * comes back as an error, and one that occurs after the adapter was built closes it first.
 */
#include "Harlix/adapter/parser.h"

#include <string_view>

#include "Harlix/adapter/outbound/anytls.h"
#include "Harlix/adapter/outbound/autoclose.h"
#include "Harlix/adapter/outbound/builtin.h"
#include "Harlix/adapter/outbound/dns.h"
#include "Harlix/adapter/outbound/http.h"
#include "Harlix/adapter/outbound/hysteria.h"
#include "Harlix/adapter/outbound/hysteria2.h"
#include "Harlix/adapter/outbound/mieru.h"
#include "Harlix/adapter/outbound/shadowsocks.h"
#include "Harlix/adapter/outbound/shadowsocksr.h"
#include "Harlix/adapter/outbound/singmux.h"
#include "Harlix/adapter/outbound/snell.h"
#include "Harlix/adapter/outbound/socks5.h"
#include "Harlix/adapter/outbound/ssh.h"
#include "Harlix/adapter/outbound/trojan.h"
#include "Harlix/adapter/outbound/tuic.h"
#include "Harlix/adapter/outbound/vless.h"
#include "Harlix/adapter/outbound/vmess.h"
#include "Harlix/adapter/outbound/wireguard.h"
#include "Harlix/common/errors/format.h"

namespace harlix::adapter::outbound {

// The entries of type "direct", "dns" and "reject".
struct DirectOption {
  BasicOption basic;
  std::string name;
};
// The field tags use the key "proxy", which has to match the decoder's TagKey for the decoder to
// find them.
HARLIX_STRUCTURE(DirectOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"))

struct DnsOption {
  BasicOption basic;
  std::string name;
};
HARLIX_STRUCTURE(DnsOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"))

struct RejectOption {
  std::string name;
};
HARLIX_STRUCTURE(RejectOption, HARLIX_FIELD(name, R"(proxy:"name")"))

namespace {

// These three unpack the option struct into separate arguments, giving the constructors the
// single-option form that Build calls.
Result<std::shared_ptr<Direct>> NewDirectEntry(DirectOption o) { return NewDirectWithOption(o.name, o.basic); }
Result<std::shared_ptr<Dns>> NewDnsEntry(DnsOption o) { return NewDnsWithOption(o.name, o.basic); }
Result<std::shared_ptr<Reject>> NewRejectEntry(RejectOption o) { return NewRejectWithOption(o.name); }

}  // namespace

}  // namespace harlix::adapter::outbound

namespace harlix::adapter {

namespace {

using BuildFunc = Result<constant::ProxyAdapterPtr> (*)(const structure::Map& mapping);

// Decodes the entry into a fresh Option and hands it to Constructor, which
// returns Result<std::shared_ptr<Adapter>>.
template <class Option, auto Constructor>
Result<constant::ProxyAdapterPtr> Build(const structure::Map& mapping) {
  // A new Option for each call keeps values of one entry from leaking into the next, and keys
  // absent from the entry keep the struct's defaults.
  Option option;
  if (Error err = ProxyDecoder().Decode(mapping, option)) return Fail(err);
  auto adapter = Constructor(std::move(option));
  if (!adapter) return Fail(adapter.error());
  // Converts the concrete pointer to the common adapter type, so that all instantiations share one
  // signature and fit in the table.
  return constant::ProxyAdapterPtr(std::move(*adapter));
}

// To add a type, add a row with its option struct and constructor. Types must stay unique, because
// the lookup does not stop at the first match and a later duplicate would win.
struct Kind {
  std::string_view type;  // compared exactly
  BuildFunc build;
};

// One line per proxy type.
constexpr Kind kKinds[] = {
    {"direct", &Build<outbound::DirectOption, &outbound::NewDirectEntry>},
    {"dns", &Build<outbound::DnsOption, &outbound::NewDnsEntry>},
    {"reject", &Build<outbound::RejectOption, &outbound::NewRejectEntry>},
    {"ss", &Build<outbound::ShadowSocksOption, &outbound::NewShadowSocks>},
    {"ssr", &Build<outbound::ShadowSocksROption, &outbound::NewShadowSocksR>},
    {"snell", &Build<outbound::SnellOption, &outbound::NewSnell>},
    {"http", &Build<outbound::HttpOption, &outbound::NewHttp>},
    {"socks5", &Build<outbound::Socks5Option, &outbound::NewSocks5>},
    {"vmess", &Build<outbound::VmessOption, &outbound::NewVmess>},
    {"vless", &Build<outbound::VlessOption, &outbound::NewVless>},
    {"trojan", &Build<outbound::TrojanOption, &outbound::NewTrojan>},
    {"ssh", &Build<outbound::SshOption, &outbound::NewSsh>},
    {"anytls", &Build<outbound::AnyTLSOption, &outbound::NewAnyTLS>},
    {"mieru", &Build<outbound::MieruOption, &outbound::NewMieru>},
    {"hysteria", &Build<outbound::HysteriaOption, &outbound::NewHysteria>},
    {"hysteria2", &Build<outbound::Hysteria2Option, &outbound::NewHysteria2>},
    {"tuic", &Build<outbound::TuicOption, &outbound::NewTuic>},
    {"wireguard", &Build<outbound::WireGuardOption, &outbound::NewWireGuard>},
};

}  // namespace

const structure::Decoder& ProxyDecoder() {
  // Built on first use and shared afterwards. C++ guarantees that this initialization is
  // thread-safe. Proxy entries and their smux sections go through the same decoder, so both follow
  // the same key and type rules.
  static const structure::Decoder decoder =
      structure::NewDecoder({.TagKey = "proxy", .WeakTypes = true, .KeyNormalizer = structure::DashKeyNormalizer});
  return decoder;
}

Result<std::shared_ptr<adapter::Proxy>> ParseProxy(const structure::Map& mapping) {
  // A missing type and one that is not a string give the same error. The check must come first,
  // because AsString is used below without another test.
  const structure::Value* type = mapping.Find("type");
  if (!type || !type->IsString()) return Fail(Error::New("missing type", ErrorKind::kInvalid));
  BuildFunc build = nullptr;
  for (const Kind& k : kKinds) {
    if (k.type == type->AsString()) build = k.build;
  }
  // The comparison is exact, so "SS" does not match "ss" and ends here.
  if (!build) return Fail(ErrorfKind(ErrorKind::kInvalid, "unsupport proxy type: %s", type->AsString()));
  auto adapter = build(mapping);
  if (!adapter) return Fail(adapter.error());
  // A smux value that is not a map is ignored without an error. A map is decoded even when it is
  // not enabled, so a malformed section fails the entry either way.
  if (const structure::Value* smux = mapping.Find("smux"); smux && smux->IsMap()) {
    outbound::SingMuxOption option;
    if (Error err = ProxyDecoder().Decode(smux->AsMap(), option)) {
      (*adapter)->Close();
      return Fail(err);
    }
    if (option.enabled) {
      // The wrapper needs an outbound::ProxyAdapter, so an adapter of another class is refused.
      // The cast yields a second owner: moving `inner` into NewSingMux leaves *adapter valid, and
      // it can still be closed if wrapping fails.
      auto inner = std::dynamic_pointer_cast<outbound::ProxyAdapter>(*adapter);
      if (!inner) {
        (*adapter)->Close();
        return Fail(Error::New("smux: the proxy cannot be multiplexed", ErrorKind::kUnsupported));
      }
      auto wrapped = outbound::NewSingMux(option, std::move(inner));
      if (!wrapped) {
        (*adapter)->Close();
        return Fail(wrapped.error());
      }
      *adapter = std::move(*wrapped);
    }
  }
  // The auto-close layer goes on last, around the multiplexing wrapper if there is one, so that it
  // covers the whole adapter.
  return adapter::NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(*adapter)));
}

}  // namespace harlix::adapter
