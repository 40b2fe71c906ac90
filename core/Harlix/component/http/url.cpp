#include "Harlix/component/http/url.h"

#include <algorithm>
#include <cctype>

#include "Harlix/common/errors/format.h"

namespace harlix::component::http {
namespace {

Error ParseError(std::string_view text, std::string_view reason) { return Errorf("parse %s: %s", Quote(text), reason); }

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The port part of an authority host: after the closing bracket of an IPv6
// literal, else after the last colon. Empty when none.
std::string_view PortOf(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') return {};
    return host.substr(close + 2);
  }
  auto colon = host.rfind(':');
  return colon == std::string_view::npos ? std::string_view{} : host.substr(colon + 1);
}

// Bytes a request target may carry as they are: unreserved, sub-delims,
// ":", "@", "/", "?" and "%" (already escaped octets stay as written).
bool IsTargetChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string EscapeTarget(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsTargetChar(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const { return std::string(PortOf(host)); }

std::string URL::RequestURI() const {
  // Escaped so that a blank or other stray byte can never split the request
  // line it is written into.
  std::string out = path.empty() ? "/" : EscapeTarget(path);
  if (has_query) out += "?" + EscapeTarget(query);
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Fail(ParseError(text, "net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  // A scheme is letters, digits and "+-." before the first colon, starting
  // with a letter; a colon after anything else belongs to the path.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return Fail(ParseError(text, "missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = rest.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority.front() == '[' && authority.find(']') == std::string_view::npos) {
      return Fail(ParseError(text, "missing ']' in host"));
    }
    std::string_view port = PortOf(authority);
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close + 1 < authority.size() && authority[close + 1] != ':') {
        return Fail(ParseError(text, Sprintf("invalid port %s after host", Quote(authority.substr(close + 1)))));
      }
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535))) {
      return Fail(ParseError(text, Sprintf("invalid port %s after host", Quote(Sprintf(":%s", port)))));
    }
    // Outside brackets a host holds at most the one colon before its port,
    // and no blank or other byte a host name cannot have.
    std::string_view name = authority;
    if (!name.empty() && name.front() == '[') {
      // An IPv6 literal: hex digits, colons and dots, then an optional zone
      // after "%" that the host-name rule below checks.
      const std::string_view inside = name.substr(1, name.find(']') - 1);
      const std::string_view literal = inside.substr(0, inside.find('%'));
      for (char c : literal) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
          return Fail(ParseError(text, Sprintf("invalid character %s in host name", Quote(std::string(1, c)))));
        }
      }
      name = inside.substr(literal.size());
    } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
      if (name.find(':', colon + 1) != std::string_view::npos) {
        return Fail(ParseError(text, Sprintf("invalid port %s after host", Quote(name.substr(colon)))));
      }
      name = name.substr(0, colon);
    }
    for (char c : name) {
      if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
          c == '}') {
        return Fail(ParseError(text, Sprintf("invalid character %s in host name", Quote(std::string(1, c)))));
      }
    }
    u.host = std::string(authority);
  }
  u.path = std::string(rest);
  return u;
}

std::string ResolveReference(const URL& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  const std::string origin = base.scheme + "://" + base.host;
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  std::string dir = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
  return origin + dir + std::string(location);
}

}  // namespace harlix::component::http
