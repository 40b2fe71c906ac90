/*
 * Builds the map of inbound listeners keyed by their own names, and reads single tunnel entries. A
 * tunnel entry given as a string goes through the comma parser with its checks; any other kind
 * goes to the structure decoder. Both functions stop at the first failure.
 */
#include "Harlix/config/listeners.h"

#include "Harlix/common/errors/format.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/listener/parse/parse.h"
#include "Harlix/log/log.h"

namespace harlix::config {
namespace {

// Keeps empty pieces: "a,,b" gives three parts and "" gives one empty part, so the result has at
// least one element.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

Result<Tunnel> TunnelFromText(const std::string& text) {
  std::vector<std::string> parts = Split(text, ',');
  // Trimming covers the comma parts but not the names between slashes, so "tcp / udp" fails on
  // "tcp ".
  for (auto& p : parts) p = TrimSpace(p);
  if (parts.size() < 3 || parts.size() > 4) return Fail(Errorf("invalid tunnel config %s", text));
  Tunnel t;
  t.network = Split(parts[0], '/');
  for (const auto& n : t.network) {
    if (n != "tcp" && n != "udp") return Fail(Errorf("invalid tunnel network %s", n));
  }
  for (int i : {1, 2}) {
    if (!netip::SplitHostPort(parts[i])) return Fail(Errorf("invalid tunnel target or address %s", parts[i]));
  }
  t.address = parts[1];
  t.target = parts[2];
  if (parts.size() == 4) t.proxy = parts[3];
  return t;
}

}  // namespace

Result<Listeners> parseListeners(const RawListeners& raw) {
  Listeners out;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto listener = listener::parse::ParseListener(raw[i]);
    if (!listener) return Fail(Errorf("proxy %d: %w", i, listener.error()));
    const std::string& name = (*listener)->Name();
    if (out.contains(name)) return Fail(Errorf("listener %s is the duplicate name", name));
    // Moving the shared pointer leaves the listener itself in place, so a name that refers into it
    // stays valid.
    out.emplace(name, std::move(*listener));
  }
  return out;
}

Result<Tunnel> UnmarshalTunnel(const structure::Value& entry) {
  if (entry.IsString()) return TunnelFromText(entry.AsString());
  static const structure::Decoder decoder = structure::NewDecoder({.TagKey = "yaml"});
  Tunnel t;
  if (Error e = decoder.DecodeValue("tunnels", entry, t)) return Fail(e);
  return t;
}

}  // namespace harlix::config
