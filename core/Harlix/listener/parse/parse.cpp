/*
 * Builds a listener from one entry of the `listeners` section. The first part ties the fields of
 * each option record to the keys of an entry; the second is a table from the entry's `type` to a
 * builder. ParseListener looks up the type and calls the builder, which prepares a record with the
 * kind's presets, decodes the entry over it and passes the record to the kind's constructor. An
 * error from any of these steps is returned to the caller, and the listener comes back as a
 * pointer to the common interface, not yet listening.
 */
#include "Harlix/listener/parse/parse.h"

#include <string_view>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/structure/structure.h"
#include "Harlix/listener/anytls/inbound.h"
#include "Harlix/listener/inbound/local.h"
#include "Harlix/listener/inbound/transparent.h"
#include "Harlix/listener/inbound/tun.h"
#include "Harlix/listener/inbound/tunnel.h"
#include "Harlix/listener/mieru/inbound.h"
#include "Harlix/listener/shadowsocks/inbound.h"
#include "Harlix/listener/sing_hysteria2/inbound.h"
#include "Harlix/listener/trojan/inbound.h"
#include "Harlix/listener/tuic/inbound.h"
#include "Harlix/listener/vless/inbound.h"
#include "Harlix/listener/vmess/inbound.h"

namespace harlix::listener::config {
// Ties each field to the key that sets it. The tag name `inbound` has to match the TagKey given to
// InboundDecoder below. Field names use underscores and keys use dashes, so after_bytes is written
// "after-bytes" in an entry. A field added to a record needs a line in its table as well,
// otherwise it has no key here.
HARLIX_STRUCTURE(RealityLimitFallback, HARLIX_FIELD(after_bytes, R"(inbound:"after-bytes,omitempty")"),
                 HARLIX_FIELD(bytes_per_sec, R"(inbound:"bytes-per-sec,omitempty")"),
                 HARLIX_FIELD(burst_bytes_per_sec, R"(inbound:"burst-bytes-per-sec,omitempty")"))
HARLIX_STRUCTURE(RealityConfig, HARLIX_FIELD(dest, R"(inbound:"dest,omitempty")"),
                 HARLIX_FIELD(private_key, R"(inbound:"private-key,omitempty")"),
                 HARLIX_FIELD(short_id, R"(inbound:"short-id,omitempty")"),
                 HARLIX_FIELD(server_names, R"(inbound:"server-names,omitempty")"),
                 HARLIX_FIELD(max_time_difference, R"(inbound:"max-time-difference,omitempty")"),
                 HARLIX_FIELD(proxy, R"(inbound:"proxy,omitempty")"),
                 HARLIX_FIELD(limit_fallback_upload, R"(inbound:"limit-fallback-upload,omitempty")"),
                 HARLIX_FIELD(limit_fallback_download, R"(inbound:"limit-fallback-download,omitempty")"))
}  // namespace harlix::listener::config

namespace harlix::listener::streamserver {
// TrojanOption, VlessOption and VmessOption embed this record, so a key added or renamed here
// changes for all three kinds. LocalOption, AnyTLSOption, Hysteria2Option and TuicOption spell out
// their certificate keys in their own tables and have to be changed separately.
HARLIX_STRUCTURE(Transport, HARLIX_FIELD(ws_path, R"(inbound:"ws-path,omitempty")"),
                 HARLIX_FIELD(grpc_service_name, R"(inbound:"grpc-service-name,omitempty")"),
                 HARLIX_FIELD(certificate, R"(inbound:"certificate,omitempty")"),
                 HARLIX_FIELD(private_key, R"(inbound:"private-key,omitempty")"),
                 HARLIX_FIELD(client_auth_type, R"(inbound:"client-auth-type,omitempty")"),
                 HARLIX_FIELD(client_auth_cert, R"(inbound:"client-auth-cert,omitempty")"),
                 HARLIX_FIELD(ech_key, R"(inbound:"ech-key,omitempty")"),
                 HARLIX_FIELD(reality_config, R"(inbound:"reality-config,omitempty")"))
}  // namespace harlix::listener::streamserver

namespace harlix::listener::trojan {
// A trojan user is a name with a password, where the vless and vmess users below carry a uuid
// instead.
HARLIX_STRUCTURE(TrojanUser, HARLIX_FIELD(username, R"(inbound:"username,omitempty")"),
                 HARLIX_FIELD(password, R"(inbound:"password,omitempty")"))
HARLIX_STRUCTURE(TrojanSSOption, HARLIX_FIELD(enabled, R"(inbound:"enabled,omitempty")"),
                 HARLIX_FIELD(method, R"(inbound:"method,omitempty")"),
                 HARLIX_FIELD(password, R"(inbound:"password,omitempty")"))
}  // namespace harlix::listener::trojan

namespace harlix::listener::vless {
// Unlike a vmess user, a vless user has a `flow` of its own, so the setting can differ between
// users of one listener.
HARLIX_STRUCTURE(VlessUser, HARLIX_FIELD(username, R"(inbound:"username,omitempty")"),
                 HARLIX_FIELD(uuid, R"(inbound:"uuid,omitempty")"), HARLIX_FIELD(flow, R"(inbound:"flow,omitempty")"))
}  // namespace harlix::listener::vless

namespace harlix::listener::vmess {
// The key "alterId" is in camel case, unlike the dashed keys of the other tables. Changing it to
// match them would change what entries have to write.
HARLIX_STRUCTURE(VmessUser, HARLIX_FIELD(username, R"(inbound:"username,omitempty")"),
                 HARLIX_FIELD(uuid, R"(inbound:"uuid,omitempty")"),
                 HARLIX_FIELD(alter_id, R"(inbound:"alterId,omitempty")"))
}  // namespace harlix::listener::vmess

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
                 HARLIX_FIELD(ech_key, R"(inbound:"ech-key,omitempty")"),
                 HARLIX_FIELD(reality_config, R"(inbound:"reality-config,omitempty")"))
HARLIX_STRUCTURE(RedirOption, HARLIX_EMBED(base, "BaseOption"))
HARLIX_STRUCTURE(TProxyOption, HARLIX_EMBED(base, "BaseOption"), HARLIX_FIELD(udp, R"(inbound:"udp,omitempty")"))
HARLIX_STRUCTURE(ShadowSocksOption, HARLIX_EMBED(base, "BaseOption"),
                 HARLIX_FIELD(password, R"(inbound:"password,omitempty")"),
                 HARLIX_FIELD(cipher, R"(inbound:"cipher,omitempty")"), HARLIX_FIELD(udp, R"(inbound:"udp,omitempty")"),
                 HARLIX_FIELD(mux_option, R"(inbound:"mux-option,omitempty")"),
                 HARLIX_FIELD(shadow_tls, R"(inbound:"shadow-tls,omitempty")"),
                 HARLIX_FIELD(kcp_tun, R"(inbound:"kcp-tun,omitempty")"))
HARLIX_STRUCTURE(AnyTLSOption, HARLIX_EMBED(base, "BaseOption"), HARLIX_FIELD(users, R"(inbound:"users,omitempty")"),
                 HARLIX_FIELD(certificate, R"(inbound:"certificate,omitempty")"),
                 HARLIX_FIELD(private_key, R"(inbound:"private-key,omitempty")"),
                 HARLIX_FIELD(client_auth_type, R"(inbound:"client-auth-type,omitempty")"),
                 HARLIX_FIELD(client_auth_cert, R"(inbound:"client-auth-cert,omitempty")"),
                 HARLIX_FIELD(ech_key, R"(inbound:"ech-key,omitempty")"),
                 HARLIX_FIELD(padding_scheme, R"(inbound:"padding-scheme,omitempty")"))
HARLIX_STRUCTURE(MieruOption, HARLIX_EMBED(base, "BaseOption"),
                 HARLIX_FIELD(transport, R"(inbound:"transport,omitempty")"),
                 HARLIX_FIELD(users, R"(inbound:"users,omitempty")"))
HARLIX_STRUCTURE(Hysteria2Option, HARLIX_EMBED(base, "BaseOption"), HARLIX_FIELD(users, R"(inbound:"users,omitempty")"),
                 HARLIX_FIELD(obfs, R"(inbound:"obfs,omitempty")"),
                 HARLIX_FIELD(obfs_password, R"(inbound:"obfs-password,omitempty")"),
                 HARLIX_FIELD(certificate, R"(inbound:"certificate,omitempty")"),
                 HARLIX_FIELD(private_key, R"(inbound:"private-key,omitempty")"),
                 HARLIX_FIELD(client_auth_type, R"(inbound:"client-auth-type,omitempty")"),
                 HARLIX_FIELD(client_auth_cert, R"(inbound:"client-auth-cert,omitempty")"),
                 HARLIX_FIELD(ech_key, R"(inbound:"ech-key,omitempty")"),
                 HARLIX_FIELD(max_idle_time, R"(inbound:"max-idle-time,omitempty")"),
                 HARLIX_FIELD(alpn, R"(inbound:"alpn,omitempty")"), HARLIX_FIELD(up, R"(inbound:"up,omitempty")"),
                 HARLIX_FIELD(down, R"(inbound:"down,omitempty")"),
                 HARLIX_FIELD(ignore_client_bandwidth, R"(inbound:"ignore-client-bandwidth,omitempty")"),
                 HARLIX_FIELD(masquerade, R"(inbound:"masquerade,omitempty")"),
                 HARLIX_FIELD(cwnd, R"(inbound:"cwnd,omitempty")"),
                 HARLIX_FIELD(udp_mtu, R"(inbound:"udp-mtu,omitempty")"),
                 HARLIX_FIELD(mux_option, R"(inbound:"mux-option,omitempty")"),
                 HARLIX_FIELD(initial_stream_receive_window, R"(inbound:"initial-stream-receive-window,omitempty")"),
                 HARLIX_FIELD(max_stream_receive_window, R"(inbound:"max-stream-receive-window,omitempty")"),
                 HARLIX_FIELD(initial_connection_receive_window,
                              R"(inbound:"initial-connection-receive-window,omitempty")"),
                 HARLIX_FIELD(max_connection_receive_window, R"(inbound:"max-connection-receive-window,omitempty")"))
HARLIX_STRUCTURE(TuicOption, HARLIX_EMBED(base, "BaseOption"), HARLIX_FIELD(token, R"(inbound:"token,omitempty")"),
                 HARLIX_FIELD(users, R"(inbound:"users,omitempty")"),
                 HARLIX_FIELD(certificate, R"(inbound:"certificate,omitempty")"),
                 HARLIX_FIELD(private_key, R"(inbound:"private-key,omitempty")"),
                 HARLIX_FIELD(client_auth_type, R"(inbound:"client-auth-type,omitempty")"),
                 HARLIX_FIELD(client_auth_cert, R"(inbound:"client-auth-cert,omitempty")"),
                 HARLIX_FIELD(ech_key, R"(inbound:"ech-key,omitempty")"),
                 HARLIX_FIELD(congestion_controller, R"(inbound:"congestion-controller,omitempty")"),
                 HARLIX_FIELD(max_idle_time, R"(inbound:"max-idle-time,omitempty")"),
                 HARLIX_FIELD(authentication_timeout, R"(inbound:"authentication-timeout,omitempty")"),
                 HARLIX_FIELD(alpn, R"(inbound:"alpn,omitempty")"),
                 HARLIX_FIELD(max_udp_relay_packet_size, R"(inbound:"max-udp-relay-packet-size,omitempty")"),
                 HARLIX_FIELD(cwnd, R"(inbound:"cwnd,omitempty")"),
                 HARLIX_FIELD(mux_option, R"(inbound:"mux-option,omitempty")"))
HARLIX_STRUCTURE(TrojanOption, HARLIX_EMBED(base, "BaseOption"), HARLIX_FIELD(users, R"(inbound:"users,omitempty")"),
                 HARLIX_EMBED(transport, "Transport"), HARLIX_FIELD(mux_option, R"(inbound:"mux-option,omitempty")"),
                 HARLIX_FIELD(ss_option, R"(inbound:"ss-option,omitempty")"))
HARLIX_STRUCTURE(VlessOption, HARLIX_EMBED(base, "BaseOption"), HARLIX_FIELD(users, R"(inbound:"users,omitempty")"),
                 HARLIX_FIELD(decryption, R"(inbound:"decryption,omitempty")"), HARLIX_EMBED(transport, "Transport"),
                 HARLIX_FIELD(mux_option, R"(inbound:"mux-option,omitempty")"))
HARLIX_STRUCTURE(VmessOption, HARLIX_EMBED(base, "BaseOption"), HARLIX_FIELD(users, R"(inbound:"users,omitempty")"),
                 HARLIX_EMBED(transport, "Transport"), HARLIX_FIELD(mux_option, R"(inbound:"mux-option,omitempty")"))
HARLIX_STRUCTURE(TunnelOption, HARLIX_EMBED(base, "BaseOption"),
                 HARLIX_FIELD(network, R"(inbound:"network,omitempty")"),
                 HARLIX_FIELD(target, R"(inbound:"target,omitempty")"))

HARLIX_STRUCTURE(TunOption, HARLIX_EMBED(base, "BaseOption"), HARLIX_FIELD(device, R"(inbound:"device,omitempty")"),
                 HARLIX_FIELD(stack, R"(inbound:"stack,omitempty")"),
                 HARLIX_FIELD(dns_hijack, R"(inbound:"dns-hijack,omitempty")"),
                 HARLIX_FIELD(auto_route, R"(inbound:"auto-route,omitempty")"),
                 HARLIX_FIELD(auto_detect_interface, R"(inbound:"auto-detect-interface,omitempty")"),
                 HARLIX_FIELD(mtu, R"(inbound:"mtu,omitempty")"), HARLIX_FIELD(gso, R"(inbound:"gso,omitempty")"),
                 HARLIX_FIELD(gso_max_size, R"(inbound:"gso-max-size,omitempty")"),
                 HARLIX_FIELD(inet4_address, R"(inbound:"inet4-address,omitempty")"),
                 HARLIX_FIELD(inet6_address, R"(inbound:"inet6-address,omitempty")"),
                 HARLIX_FIELD(iproute2_table_index, R"(inbound:"iproute2-table-index,omitempty")"),
                 HARLIX_FIELD(iproute2_rule_index, R"(inbound:"iproute2-rule-index,omitempty")"),
                 HARLIX_FIELD(auto_redirect, R"(inbound:"auto-redirect,omitempty")"),
                 HARLIX_FIELD(auto_redirect_input_mark, R"(inbound:"auto-redirect-input-mark,omitempty")"),
                 HARLIX_FIELD(auto_redirect_output_mark, R"(inbound:"auto-redirect-output-mark,omitempty")"),
                 HARLIX_FIELD(loopback_address, R"(inbound:"loopback-address,omitempty")"),
                 HARLIX_FIELD(strict_route, R"(inbound:"strict-route,omitempty")"),
                 HARLIX_FIELD(route_address, R"(inbound:"route-address,omitempty")"),
                 HARLIX_FIELD(route_address_set, R"(inbound:"route-address-set,omitempty")"),
                 HARLIX_FIELD(route_exclude_address, R"(inbound:"route-exclude-address,omitempty")"),
                 HARLIX_FIELD(route_exclude_address_set, R"(inbound:"route-exclude-address-set,omitempty")"),
                 HARLIX_FIELD(include_interface, R"(inbound:"include-interface,omitempty")"),
                 HARLIX_FIELD(exclude_interface, R"(inbound:"exclude-interface,omitempty")"),
                 HARLIX_FIELD(include_uid, R"(inbound:"include-uid,omitempty")"),
                 HARLIX_FIELD(include_uid_range, R"(inbound:"include-uid-range,omitempty")"),
                 HARLIX_FIELD(exclude_uid, R"(inbound:"exclude-uid,omitempty")"),
                 HARLIX_FIELD(exclude_uid_range, R"(inbound:"exclude-uid-range,omitempty")"),
                 HARLIX_FIELD(exclude_src_port, R"(inbound:"exclude-src-port,omitempty")"),
                 HARLIX_FIELD(exclude_src_port_range, R"(inbound:"exclude-src-port-range,omitempty")"),
                 HARLIX_FIELD(exclude_dst_port, R"(inbound:"exclude-dst-port,omitempty")"),
                 HARLIX_FIELD(exclude_dst_port_range, R"(inbound:"exclude-dst-port-range,omitempty")"),
                 HARLIX_FIELD(include_android_user, R"(inbound:"include-android-user,omitempty")"),
                 HARLIX_FIELD(include_package, R"(inbound:"include-package,omitempty")"),
                 HARLIX_FIELD(exclude_package, R"(inbound:"exclude-package,omitempty")"),
                 HARLIX_FIELD(endpoint_independent_nat, R"(inbound:"endpoint-independent-nat,omitempty")"),
                 HARLIX_FIELD(udp_timeout, R"(inbound:"udp-timeout,omitempty")"),
                 HARLIX_FIELD(disable_icmp_forwarding, R"(inbound:"disable-icmp-forwarding,omitempty")"),
                 HARLIX_FIELD(file_descriptor, R"(inbound:"file-descriptor,omitempty")"),
                 HARLIX_FIELD(inet4_route_address, R"(inbound:"inet4-route-address,omitempty")"),
                 HARLIX_FIELD(inet6_route_address, R"(inbound:"inet6-route-address,omitempty")"),
                 HARLIX_FIELD(inet4_route_exclude_address, R"(inbound:"inet4-route-exclude-address,omitempty")"),
                 HARLIX_FIELD(inet6_route_exclude_address, R"(inbound:"inet6-route-exclude-address,omitempty")"),
                 HARLIX_FIELD(recvmsgx, R"(inbound:"recvmsgx,omitempty")"),
                 HARLIX_FIELD(sendmsgx, R"(inbound:"sendmsgx,omitempty")"))

}  // namespace harlix::listener::inbound

namespace harlix::listener::parse {
namespace {

using ListenerPtr = std::shared_ptr<constant::InboundListener>;
using Builder = Result<ListenerPtr> (*)(const structure::Map& entry);

// One decoder serves every kind of listener, so all entries follow the same rules for tags, types
// and key names. It is built on the first call, and the language guarantees that this happens once
// even if several threads arrive together; later calls return the same object.
const structure::Decoder& InboundDecoder() {
  // TagKey must stay equal to the tag name used in the field tables above, because it tells the
  // decoder which tag holds a field's key.
  static const structure::Decoder decoder =
      structure::NewDecoder({.TagKey = "inbound", .WeakTypes = true, .KeyNormalizer = structure::DashKeyNormalizer});
  return decoder;
}

// Decodes `entry` over `option` (which holds the kind's presets) and hands
// the record to the kind's constructor.
template <class Option, class Constructor>
Result<ListenerPtr> Build(const structure::Map& entry, Option option, Constructor construct) {
  // The option is this function's own copy, so the presets it came with are changed for this entry
  // only. Keys found in the entry are written over them and absent keys leave them as they are. On
  // an error the function returns before the constructor runs, so no listener is made from a
  // partly decoded record.
  if (Error e = InboundDecoder().Decode(entry, option)) return Fail(e);
  // `construct` may be a static New or a lambda, as long as it takes the record and returns a
  // result holding a shared pointer. The record is given away here and must not be read
  // afterwards.
  auto listener = construct(std::move(option));
  // The constructor's error is passed on without a prefix. A mieru entry with a valid base but no
  // users, for instance, reports "failed to build mieru server config: failed to validate mieru
  // option: users is empty".
  if (!listener) return Fail(listener.error());
  // Each constructor returns a pointer to its own class. Converting it to the interface pointer
  // here gives all builders the one signature that the table requires.
  return ListenerPtr(std::move(*listener));
}

// The kind is a template parameter and not an argument, because a table line holds a plain
// function pointer that has no room for extra data. Each of the three local kinds therefore gets a
// function of its own.
template <inbound::LocalKind kKind>
Result<ListenerPtr> BuildLocal(const structure::Map& entry) {
  inbound::LocalOption option;
  // A preset by kind: false for HTTP, true for socks and mixed. It has to be set before Build,
  // which decodes the entry over it, so an entry with its own `udp` key still decides for itself.
  option.udp = kKind != inbound::LocalKind::kHTTP;
  // LocalServer::New needs the kind besides the record, so a lambda adapts it to the single
  // argument that Build passes. It needs no capture, as kKind is known at compile time.
  return Build(entry, std::move(option),
               [](inbound::LocalOption o) { return inbound::LocalServer::New(kKind, std::move(o)); });
}

// The kinds of the `listeners` section; a new kind is one more line.
struct Kind {
  // The exact text an entry gives as its `type`. The view points into a string literal, which
  // lives as long as the program.
  std::string_view type;
  // A plain function pointer. The BuildLocal instantiations and the lambdas in the table convert
  // to it only because none of the lambdas captures anything; a lambda with a capture would not
  // compile here.
  Builder build;
};
// Searched from the top, and the first match wins, so a second line with the same type would never
// be reached. Most lines pass a default-constructed record; the local kinds and tun set presets of
// their own first. The order of the lines has no other effect, since the names differ.
constexpr Kind kKinds[] = {
    {"http", &BuildLocal<inbound::LocalKind::kHTTP>},
    {"socks", &BuildLocal<inbound::LocalKind::kSocks>},
    {"mixed", &BuildLocal<inbound::LocalKind::kMixed>},
    {"redir", [](const structure::Map& e) { return Build(e, inbound::RedirOption{}, &inbound::Redir::New); }},
    {"tproxy", [](const structure::Map& e) { return Build(e, inbound::TProxyOption{}, &inbound::TProxy::New); }},
    {"tunnel", [](const structure::Map& e) { return Build(e, inbound::TunnelOption{}, &inbound::Tunnel::New); }},
    {"tun",
     [](const structure::Map& e) {
       // Tun needs a named record instead of a temporary, because one field is preset before the
       // entry is decoded.
       inbound::TunOption option;
       // Holds when the entry has no `dns-hijack` key: port 53 on the unspecified IPv4 address.
       // Assigned after decoding, it would overwrite what the entry asked for.
       option.dns_hijack = {"0.0.0.0:53"};
       return Build(e, std::move(option), &inbound::Tun::New);
     }},
    {"shadowsocks",
     [](const structure::Map& e) { return Build(e, inbound::ShadowSocksOption{}, &inbound::ShadowSocks::New); }},
    {"anytls", [](const structure::Map& e) { return Build(e, inbound::AnyTLSOption{}, &inbound::AnyTLS::New); }},
    {"hysteria2",
     [](const structure::Map& e) { return Build(e, inbound::Hysteria2Option{}, &inbound::Hysteria2::New); }},
    {"tuic", [](const structure::Map& e) { return Build(e, inbound::TuicOption{}, &inbound::Tuic::New); }},
    {"mieru", [](const structure::Map& e) { return Build(e, inbound::MieruOption{}, &inbound::Mieru::New); }},
    {"trojan", [](const structure::Map& e) { return Build(e, inbound::TrojanOption{}, &inbound::Trojan::New); }},
    {"vless", [](const structure::Map& e) { return Build(e, inbound::VlessOption{}, &inbound::Vless::New); }},
    {"vmess", [](const structure::Map& e) { return Build(e, inbound::VmessOption{}, &inbound::Vmess::New); }},
};

}  // namespace

// Reads only `type` itself and hands the whole entry on to the kind's builder. A failure is a
// missing type, an unknown type, an entry that does not decode, or a constructor that refuses the
// record. The returned listener has been created but not started; the caller still has to call
// Listen with a tunnel.
Result<ListenerPtr> ParseListener(const structure::Map& entry) {
  // Find gives a pointer, and it is tested for null before IsString is called through it. An
  // absent type and one that is not a string, such as a number, end in the same error. This check
  // comes before any decoding, so the decoder's WeakTypes setting has no influence on it.
  const structure::Value* type = entry.Find("type");
  if (!type || !type->IsString()) return Fail(Error::New("missing type"));
  // A plain scan is enough for a table this short, and it runs once per entry.
  for (const auto& kind : kKinds) {
    // The comparison is exact and case-sensitive: "mieru" finds its line, while "Mieru" matches
    // none and reaches the error below. The builder's result, listener or error, is returned
    // unchanged.
    if (kind.type == type->AsString()) return kind.build(entry);
  }
  // Reached only after every line of the table has been compared. The message repeats the type as
  // the entry wrote it, which shows a misspelling or wrong case to whoever reads the error.
  return Fail(Errorf("unsupport proxy type: %s", type->AsString()));
}

}  // namespace harlix::listener::parse
