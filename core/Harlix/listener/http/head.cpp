/*
 * Turns HTTP/1.x head text into RequestHead and ResponseHead and back, and applies a proxy's rules
 * to the fields. The parsers take the start line off with NextLine and leave the rest to
 * ParseFields, which insists that the empty line is the last thing in the text; they therefore
 * want exactly one head, as ReadHead cuts it. The writers put a start line in front of
 * WriteFields. Parsed heads own their strings, so the input text may go away afterwards.
 */
#include "Harlix/listener/http/head.h"

#include <algorithm>
#include <charconv>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/utils/ascii.h"

namespace harlix::listener::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits off the next line (without CR LF); false at the end of `rest`.
bool NextLine(std::string_view& rest, std::string_view& line) {
  // Text without an LF is not a line: it stays in `rest`, and `line` is left as it was.
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return false;
  line = rest.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(nl + 1);
  return true;
}

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Quotes at most 64 bytes, so a huge line from outside does not swell the error text.
Error Malformed(std::string_view what, std::string_view line) {
  return ErrorfKind(ErrorKind::kInvalid, "malformed HTTP %s %q", what, line.substr(0, 64));
}

// "HTTP/1.1" -> 1, 1.
bool ParseVersion(std::string_view v, int& major, int& minor) {
  // The length is fixed, so both numbers have one digit: "HTTP/1.0" to "HTTP/1.9" pass, "HTTP/2.0"
  // and "HTTP/1.10" fail.
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
  if (!std::isdigit(static_cast<unsigned char>(v[5])) || !std::isdigit(static_cast<unsigned char>(v[7]))) return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return major == 1;
}

Error ParseFields(std::string_view rest, Header& h) {
  std::string_view line;
  size_t count = 0;
  while (NextLine(rest, line)) {
    // Succeeds only when nothing follows the empty line, so body bytes handed in with the head are
    // an error here.
    if (line.empty()) return rest.empty() ? Error() : Malformed("head", "bytes after the empty line");
    if (line.front() == ' ' || line.front() == '\t') return Malformed("header line", line);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Malformed("header line", line);
    const std::string_view name = line.substr(0, colon);
    // A space is no token character, so "Host : x" is refused rather than read as a field named
    // "Host ".
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return Malformed("header name", name);
    // The 256th field passes and the 257th fails, before it is stored.
    if (++count > kMaxHeaderFields) return Error::New("too many header fields", ErrorKind::kInvalid);
    h.Add(std::string(name), std::string(Trim(line.substr(colon + 1))));
  }
  return Malformed("head", "no empty line at its end");
}

// Lines end in CRLF whatever the head arrived with. The closing empty line is written even without
// fields, so the result always completes a head.
std::string WriteFields(const Header& h) {
  std::string out;
  for (const auto& [name, value] : h.Fields()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (common::utils::EqualFoldAscii(n, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return common::utils::EqualFoldAscii(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (common::utils::EqualFoldAscii(n, name)) out.push_back(v);
  }
  return out;
}

// The new field goes to the end of the list, not to the old one's place. `name` must not view a
// string held in this header, as Del would free it before Add reads it.
void Header::Set(std::string_view name, std::string value) {
  Del(name);
  Add(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return common::utils::EqualFoldAscii(f.first, name); });
}

Result<RequestHead> ParseRequestHead(std::string_view head) {
  if (head.size() > kMaxHeadBytes) return Fail(Error::New("request head too large", ErrorKind::kInvalid));
  std::string_view rest = head, line;
  if (!NextLine(rest, line)) return Fail(Malformed("request line", line));
  RequestHead r;
  const size_t s1 = line.find(' ');
  // Carries a missing first space on into `s2`, so the next line tests `s2` for both. In "GET /x
  // HTTP/1.1" the spaces are at 3 and 6, which gives "GET", "/x" and the version from 7 on. An
  // empty method or target fails.
  const size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos || s1 == 0 || s2 == s1 + 1) return Fail(Malformed("request line", line));
  r.method = line.substr(0, s1);
  r.target = line.substr(s1 + 1, s2 - s1 - 1);
  // A further space in the line ends up in the version text, which then no longer has its 8
  // characters and fails.
  if (!std::all_of(r.method.begin(), r.method.end(), IsTokenChar) ||
      !ParseVersion(line.substr(s2 + 1), r.major, r.minor) || r.target.find_first_of(" \t\r") != std::string::npos) {
    return Fail(Malformed("request line", line));
  }
  if (Error e = ParseFields(rest, r.header)) return Fail(e);
  return r;
}

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  if (head.size() > kMaxHeadBytes) return Fail(Error::New("response head too large", ErrorKind::kInvalid));
  std::string_view rest = head, line;
  if (!NextLine(rest, line)) return Fail(Malformed("status line", line));
  ResponseHead r;
  // The shortest status line is "HTTP/1.1 200": 8 characters of version, a space and 3 digits. The
  // length test comes first because the fixed offsets below rely on it.
  if (line.size() < 12 || !ParseVersion(line.substr(0, 8), r.major, r.minor) || line[8] != ' ') {
    return Fail(Malformed("status line", line));
  }
  const std::string_view code = line.substr(9, 3);
  auto [end, ec] = std::from_chars(code.data(), code.data() + 3, r.status);
  // The lower bound also refuses a sign, which from_chars accepts for an int: "-10" reads as -10.
  // A fourth digit fails on the test for a space at 12.
  if (ec != std::errc() || end != code.data() + 3 || r.status < 100 || (line.size() > 12 && line[12] != ' ')) {
    return Fail(Malformed("status line", line));
  }
  // The reason may be missing, with or without the space before it; it then stays empty.
  if (line.size() > 13) r.reason = line.substr(13);
  if (Error e = ParseFields(rest, r.header)) return Fail(e);
  return r;
}

std::string WriteRequestHead(const RequestHead& r) {
  return Sprintf("%s %s HTTP/%d.%d\r\n", r.method, r.target, r.major, r.minor) + WriteFields(r.header);
}

std::string WriteResponseHead(const ResponseHead& r) {
  return Sprintf("HTTP/%d.%d %03d %s\r\n", r.major, r.minor, r.status, r.reason) + WriteFields(r.header);
}

// The length of 0 lets the client see the end of the answer without the connection closing.
// Callers may add fields, as Authenticate does for a 407.
ResponseHead Answer(const RequestHead& req, int status) {
  ResponseHead r;
  r.major = req.major;
  r.minor = req.minor;
  r.status = status;
  r.reason = StatusText(status);
  r.header.Add("Content-Length", "0");
  return r;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 407:
      return "Proxy Authentication Required";
    case 502:
      return "Bad Gateway";
    default:
      return "";
  }
}

void RemoveProxyHeaders(Header& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}

void RemoveHopByHopHeaders(Header& h) {
  RemoveProxyHeaders(h);
  for (const char* name : {"TE", "Trailers", "Transfer-Encoding", "Upgrade"}) h.Del(name);
  // Get returns a copy, and the names below are views into it, so they stay valid while Del
  // removes fields from `h`.
  const std::string connection = h.Get("Connection");
  std::string_view rest = connection;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // Without a comma substr takes all that is left. "keep-alive, X-A ,X-B" deletes Keep-Alive,
    // X-A and X-B; empty items are skipped.
    const std::string_view name = Trim(rest.substr(0, comma));
    if (!name.empty()) h.Del(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  h.Del("Connection");
}

bool IsUpgradeRequest(const Header& h) {
  // Goes through every Connection field, as the list may be spread over several, and compares
  // whole items: "X-Upgrade" is no match.
  for (const auto& value : h.Values("Connection")) {
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      if (common::utils::EqualFoldAscii(Trim(rest.substr(0, comma)), "Upgrade")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string RemoveExtraHTTPHostPort(std::string_view host) {
  auto split = netip::SplitHostPort(host);
  // A host without a port does not split and comes back unchanged. The port is compared as text.
  if (!split || split->second != "80") return std::string(host);
  const std::string& bare = split->first;
  // Splitting takes the brackets off an IPv6 address. They are put back because its colons could
  // otherwise be read as the start of a port.
  if (bare.find(':') != std::string::npos) return "[" + bare + "]";
  return bare;
}

}  // namespace harlix::listener::http
