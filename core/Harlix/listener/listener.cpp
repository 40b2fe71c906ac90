/*
 * Holds the running listeners in process-wide state and changes it to match each requested
 * setting. A port kind has a stream part, an optional datagram part and a lock; the ReCreate
 * functions compare the wanted address with the running one, close what differs and then open the
 * new part. Tunnels and named listeners live in locked maps that the Patch functions compare with
 * the wanted set. Closing comes before opening throughout, as old and new may share an address.
 * The Shadowsocks, VMess, TUIC and TUN calls are passed on to their own managers.
 */
#include "Harlix/listener/listener.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/listener/auth/auth.h"
#include "Harlix/listener/http/server.h"
#include "Harlix/listener/mixed/mixed.h"
#include "Harlix/listener/redir/redir.h"
#include "Harlix/listener/shadowsocks/manager.h"
#include "Harlix/listener/sing_tun/manager.h"
#include "Harlix/listener/socks/socks.h"
#include "Harlix/listener/tproxy/tproxy.h"
#include "Harlix/listener/tuic/manager.h"
#include "Harlix/listener/tunnel/tunnel.h"
#include "Harlix/listener/vmess/manager.h"
#include "Harlix/log/log.h"

namespace harlix::listener {
namespace {

// One port kind: its running stream part, datagram part and their lock.
template <class Stream, class Datagram>
struct Kind {
  std::mutex mu;  // held for a whole recreation
  std::unique_ptr<Stream> stream;
  // Stream parts closed while connections they accepted were still served.
  std::vector<std::unique_ptr<Stream>> retired;
  std::unique_ptr<Datagram> datagram;
  std::atomic<int> port{0};  // read by GetPorts without the lock

  // Takes over a running stream part and publishes the port of its bound address. The caller holds
  // mu and has already closed the previous part.
  void Fill(std::unique_ptr<Stream> s) {
    port.store(PortOf(s->Address()));
    stream = std::move(s);
  }
  // Stops accepting and marks the kind as off. A part that still serves connections moves to
  // `retired` instead of being destroyed, so that DrainStream can reach those connections later.
  // Does nothing when no part runs.
  void CloseStream() {
    if (!stream) return;
    stream->Close();
    // Its accepted connections go on; the shutdown still closes them.
    std::erase_if(retired, [](const auto& r) { return r->Serving() == 0; });
    // After the move `stream` is already null and the reset below has no effect; with nothing left
    // to serve, the reset destroys the part.
    if (stream->Serving() > 0) retired.push_back(std::move(stream));
    stream.reset();
    port.store(0);
  }
  // The engine's shutdown: the connections the stream parts accepted close
  // with them, those of parts closed earlier included.
  void DrainStream() {
    // Comes before the check for a running stream, since a kind switched off earlier may still
    // have retired parts.
    for (auto& r : retired) r->Drain();
    retired.clear();
    if (!stream) return;
    stream->Drain();
    stream.reset();
    port.store(0);
  }
  void CloseDatagram() {
    if (!datagram) return;
    datagram->Close();
    datagram.reset();
  }
  // Gives 0 for an address that does not parse, which GetPorts reports like a kind that is off.
  static int PortOf(const std::string& hostport) {
    auto ap = netip::AddrPort::Parse(hostport);
    return ap ? ap->port() : 0;
  }
};

// The HTTP kind has no datagram part; its slot stays empty.
struct NoDatagram {
  // Gives Kind's CloseDatagram something to compile against.
  Error Close() { return {}; }
  const std::string& RawAddress() const { return raw; }
  std::string raw;
};

// Built on first use. The recreation, GetPorts and StopKinds all reach the same object through
// this function; the kinds below work the same way.
Kind<server::Listener, NoDatagram>& http_kind() {
  static Kind<server::Listener, NoDatagram> k;
  return k;
}
Kind<server::Listener, udpserver::Server>& socks_kind() {
  static Kind<server::Listener, udpserver::Server> k;
  return k;
}
Kind<server::Listener, udpserver::Server>& mixed_kind() {
  static Kind<server::Listener, udpserver::Server> k;
  return k;
}
Kind<redir::Listener, tproxy::UDPListener>& redir_kind() {
  static Kind<redir::Listener, tproxy::UDPListener> k;
  return k;
}
Kind<tproxy::Listener, tproxy::UDPListener>& tproxy_kind() {
  static Kind<tproxy::Listener, tproxy::UDPListener> k;
  return k;
}

std::string GenAddr(int port) {
  const component::settings::SnapshotPtr settings = component::settings::Current();
  if (!settings->AllowLan) return Sprintf("127.0.0.1:%d", port);
  if (settings->BindAddress == "*") return Sprintf(":%d", port);
  return Sprintf("%s:%d", settings->BindAddress, port);
}

bool PortIsZero(const std::string& addr) {
  auto split = netip::SplitHostPort(addr);
  return !split || split->second.empty() || split->second == "0";
}

config::AuthServer ServerSettings(const std::string& addr) {
  config::AuthServer cfg;
  cfg.enable = true;
  cfg.listen = addr;
  cfg.auth_store = auth::Default();
  return cfg;
}

using NewServer = Result<std::unique_ptr<server::Listener>> (*)(const config::AuthServer&,
                                                                std::shared_ptr<constant::Tunnel>,
                                                                adapter::inbound::Additions);

// The SOCKS and mixed kinds: a stream and a datagram part, created, kept
// and emptied together.
void ReCreatePair(Kind<server::Listener, udpserver::Server>& kind, NewServer make, std::string_view what, int port,
                  std::shared_ptr<constant::Tunnel> tunnel) {
  std::lock_guard lk(kind.mu);
  const std::string addr = GenAddr(port);
  // The whole address is compared, not just the port, so a change of allow-lan or of the bind
  // address also replaces the parts.
  const bool stream_stays = kind.stream && kind.stream->RawAddress() == addr;
  const bool datagram_stays = kind.datagram && kind.datagram->RawAddress() == addr;
  if (!stream_stays) kind.CloseStream();
  if (!datagram_stays) kind.CloseDatagram();
  // With port 0 both parts are closed by now: none is ever created at port 0, so no running
  // address can equal this one.
  if ((stream_stays && datagram_stays) || PortIsZero(addr)) return;
  // One of the two parts alone cannot serve: both are made again.
  kind.CloseStream();
  kind.CloseDatagram();
  auto stream = make(ServerSettings(addr), tunnel, {});
  if (!stream) {
    log::Errorln("Start %s server error: %s", what, stream.error().Text());
    return;
  }
  auto datagram = socks::NewUDP(addr, tunnel);
  if (!datagram) {
    (*stream)->Close();
    // Nothing has been stored in the kind yet, so it stays off with port 0 and the next recreation
    // tries again.
    log::Errorln("Start %s server error: %s", what, datagram.error().Text());
    return;
  }
  // Filled only once both parts exist, so GetPorts never shows the port of half a pair.
  kind.Fill(std::move(*stream));
  kind.datagram = std::move(*datagram);
  log::Infoln("%s proxy listening at: %s", what, kind.stream->Address());
}

// The running tunnels, keyed by address, target and proxy. PatchTunnel holds the lock for the
// whole patch, so two patches cannot mix.
struct Tunnels {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<tunnel::Listener>> tcp;
  std::map<std::string, std::unique_ptr<udpserver::Server>> udp;
};
Tunnels& tunnels() {
  static Tunnels t;
  return t;
}

// The named listeners that are running, by name. An entry is present only after its Listen
// succeeded.
struct Inbounds {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<constant::InboundListener>> registry;
};
Inbounds& inbounds() {
  static Inbounds i;
  return i;
}

// The kinds with one stream part: keeps it when its address is unchanged,
// else closes it and, unless the port is off, creates it with `make`. True
// when a new one runs. The caller holds the kind's lock.
template <class Stream, class Datagram, class Make>
bool ReCreateStream(Kind<Stream, Datagram>& kind, int port, const Make& make, std::string_view name) {
  const std::string addr = GenAddr(port);
  if (kind.stream) {
    // False also covers a part that stays, so callers log a start only for a new one.
    if (kind.stream->RawAddress() == addr) return false;
    kind.CloseStream();
  }
  if (PortIsZero(addr)) return false;
  auto l = make(addr);
  if (!l) {
    log::Errorln("Start %s server error: %s", name, l.error().Text());
    return false;
  }
  kind.Fill(std::move(*l));
  return true;
}

}  // namespace

void ReCreateHTTP(int port, std::shared_ptr<constant::Tunnel> tunnel) {
  auto& kind = http_kind();
  std::lock_guard lk(kind.mu);
  auto make = [&](const std::string& addr) { return http::NewWithConfig(ServerSettings(addr), tunnel, {}); };
  if (ReCreateStream(kind, port, make, "HTTP")) log::Infoln("HTTP proxy listening at: %s", kind.stream->Address());
}

void ReCreateSocks(int port, std::shared_ptr<constant::Tunnel> tunnel) {
  ReCreatePair(socks_kind(), socks::NewWithConfig, "SOCKS", port, std::move(tunnel));
}

void ReCreateMixed(int port, std::shared_ptr<constant::Tunnel> tunnel) {
  ReCreatePair(mixed_kind(), mixed::NewWithConfig, "Mixed(http+socks)", port, std::move(tunnel));
}

namespace {

// The redirect and transparent-proxy kinds: a stream part and a datagram
// part that is a transparent-proxy datagram listener, whose failure (no
// network administration capability) leaves the stream part running.
template <class Stream>
void ReCreateTransparent(Kind<Stream, tproxy::UDPListener>& kind, int port, std::shared_ptr<constant::Tunnel> tunnel,
                         std::string_view name, std::string_view started) {
  std::lock_guard lk(kind.mu);
  const std::string addr = GenAddr(port);
  // Both old parts are dealt with before anything opens. With port 0 their addresses differ from
  // the wanted one, so both close here and ReCreateStream then returns false without opening
  // anything.
  if (kind.stream) {
    if (kind.stream->RawAddress() == addr) return;
    kind.CloseStream();
  }
  if (kind.datagram) {
    if (kind.datagram->RawAddress() == addr) return;
    kind.CloseDatagram();
  }
  // The stream type supplies its own constructor function, which is how one template serves both
  // the redirect and the transparent-proxy kind.
  auto make = [&](const std::string& at) { return Stream::New(at, tunnel); };
  if (!ReCreateStream(kind, port, make, name)) return;
  auto datagram = tproxy::UDPListener::New(addr, tunnel);
  if (datagram) {
    kind.datagram = std::move(*datagram);
  } else {
    log::Warnln("Failed to start %s UDP Listener: %s", name, datagram.error().Text());
  }
  log::Infoln("%s listening at: %s", started, kind.stream->Address());
}

}  // namespace

void ReCreateRedir(int port, std::shared_ptr<constant::Tunnel> tunnel) {
  ReCreateTransparent(redir_kind(), port, std::move(tunnel), "Redir", "Redirect proxy");
}

void ReCreateTProxy(int port, std::shared_ptr<constant::Tunnel> tunnel) {
  ReCreateTransparent(tproxy_kind(), port, std::move(tunnel), "TProxy", "TProxy server");
}

namespace {

// Closes and removes the listeners whose key is not wanted. The iterator moves on by hand because
// erase invalidates the current one and returns the next.
template <class L>
void CloseUnwanted(std::map<std::string, std::unique_ptr<L>>& running, const std::set<std::string>& wanted) {
  for (auto it = running.begin(); it != running.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->Close();
    it = running.erase(it);
  }
}

// Starts the tunnel listener of `key` unless it runs.
template <class L, class Make>
void StartTunnel(std::map<std::string, std::unique_ptr<L>>& running, const std::string& key, std::string_view network,
                 const std::string& target, const std::string& proxy, const Make& make) {
  // A key listed twice is started once, as the second finds the first running.
  if (running.contains(key)) return;
  auto l = make();
  if (!l) {
    log::Errorln("Start tunnel %s error: %s", target, l.error().Text());
    // A failed listener is not stored, so the next patch with the same entry tries it again.
    return;
  }
  log::Infoln("Tunnel(%s/%s) proxy %s listening at: %s", network, target, proxy, (*l)->Address());
  running[key] = std::move(*l);
}

}  // namespace

// Expands each entry into one identity per network, closes what no identity wants, then starts
// what is missing. A tunnel whose target changes from example.com:80 to example.com:81 gets a new
// key, so the old listener gives up the address before the new one binds it. An empty list closes
// every tunnel.
void PatchTunnel(const std::vector<TunnelConfig>& list, std::shared_ptr<constant::Tunnel> tunnel) {
  auto& t = tunnels();
  std::lock_guard lk(t.mu);
  using Identity = std::tuple<std::string, std::string, std::string, std::string>;  // network, addr, target, proxy
  auto key_of = [](const Identity& id) {
    return Sprintf("%s/%s/%s", std::get<1>(id), std::get<2>(id), std::get<3>(id));
  };
  // Keys are "address/target/proxy"; the network is the map a key is in.
  std::set<std::string> wanted_tcp, wanted_udp;
  // Keeps the order of the configuration, in which the listeners are started; the sets above only
  // answer whether a key is wanted.
  std::vector<Identity> wanted;
  for (const auto& e : list) {
    for (const auto& network : e.network) {
      Identity id{network, e.address, e.target, e.proxy};
      wanted.push_back(id);
      (network == "tcp" ? wanted_tcp : wanted_udp).insert(key_of(id));
    }
  }
  CloseUnwanted(t.tcp, wanted_tcp);
  CloseUnwanted(t.udp, wanted_udp);
  for (const auto& id : wanted) {
    const auto& [network, addr, target, proxy] = id;
    // Every network text other than "tcp" is treated as UDP, here as in the sets above.
    if (network == "tcp") {
      auto make = [&] { return tunnel::Listener::New(addr, target, proxy, tunnel); };
      StartTunnel(t.tcp, key_of(id), "tcp", target, proxy, make);
    } else {
      auto make = [&] { return tunnel::NewUDP(addr, target, proxy, tunnel); };
      StartTunnel(t.udp, key_of(id), "udp", target, proxy, make);
    }
  }
}

void PatchInboundListeners(const std::map<std::string, std::shared_ptr<constant::InboundListener>>& listeners,
                           std::shared_ptr<constant::Tunnel> tunnel, bool drop_old) {
  auto& in = inbounds();
  std::lock_guard lk(in.mu);
  for (const auto& [name, next] : listeners) {
    auto it = in.registry.find(name);
    if (it != in.registry.end()) {
      // The running object stays registered and `next` is never started.
      if (it->second->Config().Equal(next->Config())) continue;
      // Closed before the new one listens, as both may use the same address.
      it->second->Close();
    }
    if (Error e = next->Listen(tunnel)) {
      log::Errorln("Listener %s listen err: %s", name, e.Text());
      // Removes the old listener closed above, if there was one. The name is then unregistered, so
      // a later patch tries to listen again even with equal settings.
      in.registry.erase(name);
      continue;
    }
    in.registry[name] = next;
  }
  if (!drop_old) return;
  // Runs after the additions. Names whose Listen just failed are already gone from the registry,
  // so only listeners absent from the new map are closed here.
  for (auto it = in.registry.begin(); it != in.registry.end();) {
    if (listeners.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->Close();
    it = in.registry.erase(it);
  }
}

std::string Ports::ToJSON() const {
  // The ordered type writes the keys in the order they are set, so the text has a fixed layout.
  nlohmann::ordered_json j;
  j["port"] = port;
  j["socks-port"] = socks_port;
  j["redir-port"] = redir_port;
  j["tproxy-port"] = tproxy_port;
  j["mixed-port"] = mixed_port;
  j["ss-config"] = ss_config;
  j["vmess-config"] = vmess_config;
  return j.dump();
}

// Reads the atomic ports without the kinds' locks, so it does not wait for a recreation in
// progress. The values may therefore come from slightly different moments.
Ports GetPorts() {
  Ports p;
  p.port = http_kind().port.load();
  p.socks_port = socks_kind().port.load();
  p.redir_port = redir_kind().port.load();
  p.tproxy_port = tproxy_kind().port.load();
  p.mixed_port = mixed_kind().port.load();
  p.ss_config = shadowsocks::ShadowSocksConfig();
  p.vmess_config = vmess::VmessConfig();
  return p;
}

void ReCreateShadowSocks(const std::string& settings, std::shared_ptr<constant::Tunnel> tunnel) {
  shadowsocks::ReCreateShadowSocks(settings, std::move(tunnel));
}

void ReCreateVmess(const std::string& settings, std::shared_ptr<constant::Tunnel> tunnel) {
  vmess::ReCreateVmess(settings, std::move(tunnel));
}

void ReCreateTuic(const tuic::TuicServer& settings, std::shared_ptr<constant::Tunnel> tunnel) {
  tuic::ReCreateTuic(settings, std::move(tunnel));
}

namespace {
// Closes every port kind; `drain` closes the connections they accepted too.
void StopKinds(bool drain) {
  // Generic because the kinds have different types. Each kind is locked on its own, so a
  // recreation under way finishes before its kind is closed. The datagram part closes the same way
  // with or without `drain`.
  auto stop = [drain](auto& kind) {
    std::lock_guard lk(kind.mu);
    if (drain) {
      kind.DrainStream();
    } else {
      kind.CloseStream();
    }
    kind.CloseDatagram();
  };
  stop(socks_kind());
  stop(http_kind());
  stop(redir_kind());
  stop(tproxy_kind());
  stop(mixed_kind());
  shadowsocks::StopShadowSocks();
  vmess::StopVmess();
  tuic::StopTuic();
  sing_tun::StopTun();
}
}  // namespace

// Connections already accepted go on; parts that still serve some are kept as retired.
void StopListener() { StopKinds(false); }

// Also reaches the connections of stream parts that earlier recreations or StopListener retired.
void ShutdownListeners() { StopKinds(true); }

void ReCreateTun(config::Tun tun, std::shared_ptr<constant::Tunnel> tunnel) {
  sing_tun::ReCreateTun(std::move(tun), std::move(tunnel));
}

config::Tun GetTunConf() { return sing_tun::GetTunConf(); }

void Cleanup() { sing_tun::StopTun(); }

}  // namespace harlix::listener
