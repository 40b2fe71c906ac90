/*
 * Opens a tunnel to a destination through an HTTP proxy. NewHttp checks the configured headers and
 * prepares the TLS settings once; the dial methods then pass the adapter itself to the shared
 * stream dialing helpers. StreamConnContext turns a connection to the proxy into one to the
 * destination: TLS first if configured, then ShakeHandContext, which builds the CONNECT request,
 * sends it and judges the reply. The same connection is handed back as the tunnel, so the exchange
 * must consume exactly the reply header.
 */
#include "Harlix/adapter/outbound/http.h"

#include <openssl/evp.h>

#include <charconv>

#include "Harlix/adapter/outbound/header_check.h"
#include "Harlix/adapter/outbound/stream_dial.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/common/netip/host.h"

namespace harlix::adapter::outbound {
namespace {

// The proxy's reply header may not grow beyond this.
constexpr size_t kMaxReplyHeader = 64 << 10;

std::string Base64(std::string_view in) {
  // Four characters for each started group of three bytes: the 12 bytes of "alice:s3cret" give 16.
  // EVP_EncodeBlock also writes a NUL behind the text, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Reads the reply's status line and headers one byte at a time, so that not a
// byte behind the header is taken from the tunnel.
Task<Result<std::string>> ReadReplyHeader(net::NetConn& c) {
  std::string head;
  std::byte b[1];
  while (true) {
    auto n = co_await c.Read(b);
    if (!n.has_value()) co_return Fail(n.error());
    // An empty read without an error is not the end of the stream; b holds nothing new, so it must
    // not be appended.
    if (*n == 0) continue;
    head.push_back(static_cast<char>(b[0]));
    // Tested before the size limit, so a header that ends on the very byte that crosses the limit
    // is still accepted.
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) co_return head;
    if (head.size() > kMaxReplyHeader) co_return Fail(Error::New("http: response header too large"));
  }
}

// The status text keeps the code in front, because ConnectExchange returns it unchanged as the
// error for a 5xx reply.
struct StatusLine {
  int code = 0;
  std::string status;  // "502 Bad Gateway"
};

// Splits "HTTP/1.1 502 Bad Gateway" into 502 and "502 Bad Gateway". Only HTTP/1.x replies are
// accepted; header lines behind the first line are ignored.
Result<StatusLine> ParseStatusLine(std::string_view head) {
  const size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos || !line.starts_with("HTTP/1.")) {
    return Fail(Errorf("malformed HTTP response %q", std::string(line)));
  }
  std::string_view status = line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  StatusLine out;
  // At most three characters are parsed and all three must be used: "20" stops short, and "2000"
  // fails on its fourth character. The range test refuses "099" and also "-12", which from_chars
  // would take as a number. A bare "200" without a reason is accepted.
  const auto [p, ec] = std::from_chars(status.data(), status.data() + std::min<size_t>(3, status.size()), out.code);
  if (ec != std::errc() || p != status.data() + 3 || out.code < 100 || out.code > 999 ||
      (status.size() > 3 && status[3] != ' ')) {
    return Fail(Errorf("malformed HTTP status code %q", std::string(status.substr(0, status.find(' ')))));
  }
  out.status = std::string(status);
  return out;
}

// Sends the CONNECT request and judges the reply's status.
Task<Error> ConnectExchange(net::NetConn& c, std::string req) {
  auto w = co_await c.Write(std::as_bytes(std::span(req)));
  if (!w.has_value()) co_return w.error();
  auto head = co_await ReadReplyHeader(c);
  if (!head.has_value()) co_return head.error();
  auto st = ParseStatusLine(*head);
  if (!st.has_value()) co_return st.error();
  switch (st->code) {
    // Only 200 opens the tunnel. Other 2xx codes, such as 204, end in the default branch as
    // errors.
    case 200:
      co_return Error();
    case 407:
      co_return Error::New("HTTP need auth");
    case 405:
      co_return Error::New("CONNECT method not allowed by proxy");
    default:
      // Server errors are passed on in the proxy's own words, other codes only by number.
      if (st->code >= 500) co_return Error::New(st->status);
      co_return Errorf("can not connect remote err code: %d", st->code);
  }
}

}  // namespace

// The user name and password are copied out before option is moved. Members are initialized in the
// order the class declares them, so option_ has to stay declared last.
Http::Http(BaseOption base, HttpOption option, component::ca::TLSConfigPtr tls_config)
    : Base(std::move(base)),
      user_(option.username),
      pass_(option.password),
      tls_config_(std::move(tls_config)),
      option_(std::move(option)) {}

Task<Result<constant::ConnPtr>> Http::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  co_return co_await DialStream(std::move(ctx), *this, option_.basic.dialer_proxy, metadata);
}

Task<Result<constant::ConnPtr>> Http::DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                            const constant::MetadataPtr& metadata) {
  co_return co_await DialStreamWithDialer(std::move(ctx), *this, option_.basic.dialer_proxy, BorrowDialer(dialer),
                                          metadata);
}

constant::ProxyInfo Http::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

Task<Result<net::NetConnPtr>> Http::StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                      const constant::MetadataPtr& metadata) {
  // A null configuration means plain TCP to the proxy; NewHttp leaves it null when TLS is off.
  if (tls_config_) {
    auto tls = co_await TLSHandshake(c, tls_config_, ctx);
    if (!tls.has_value()) co_return Fail(Errorf("%s connect error: %w", Addr(), tls.error()));
    // From here on c is the TLS connection, so the CONNECT request and the credentials in it
    // travel encrypted.
    c = *tls;
  }
  Error err = co_await ShakeHandContext(ctx, c, metadata);
  if (err) co_return Fail(err);
  co_return c;
}

// Builds the whole request as text without any I/O, so a refused destination or header leaves the
// connection untouched. The target is host:port, with an IPv6 address in brackets.
Result<std::string> Http::ConnectRequest(const constant::Metadata& metadata) const {
  const std::string target = metadata.RemoteAddress();
  // The destination may come from a path that did not check it (a fake-IP
  // name from a DNS query holds any bytes): it must not add lines.
  if ((!metadata.host.empty() && !netip::IsValidHost(metadata.host)) || !FitsOneLine(target)) {
    return Fail(ErrorfKind(ErrorKind::kInvalid, "%s connect error: destination %q is no host name", Addr(), target));
  }
  // A map holds one value per name, so each later assignment replaces the earlier one: defaults,
  // then configured headers, then credentials. Names compare by case, so a configured "host" is
  // sent beside "Host" and does not replace it.
  std::map<std::string, std::string> headers;
  headers["User-Agent"] = kHttpConnectUserAgent;
  headers["Proxy-Connection"] = "Keep-Alive";
  headers["Host"] = target;
  for (const auto& [k, v] : option_.headers) headers[k] = v;
  // Needs both parts: a user name without a password sends no credentials. Being set last, they
  // win over a configured Proxy-Authorization.
  if (!user_.empty() && !pass_.empty()) headers["Proxy-Authorization"] = "Basic " + Base64(user_ + ":" + pass_);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) {
    // NewHttp has checked these already, but the constructor is public and takes options that
    // never went through it.
    if (!FitsOneLine(k) || !FitsOneLine(v)) {
      return Fail(ErrorfKind(ErrorKind::kInvalid, "%s connect error: header %q holds a line break", Addr(), k));
    }
    req += k + ": " + v + "\r\n";
  }
  req += "\r\n";
  return req;
}

Task<Error> Http::ShakeHandContext(ContextPtr ctx, net::NetConnPtr c, const constant::MetadataPtr& metadata) {
  // Ties the exchange to the context, so that a deadline or cancellation ends a read on a proxy
  // that stays silent.
  auto guard = net::SetupContextForConn(ctx, c);
  auto request = ConnectRequest(*metadata);
  if (!request) co_return request.error();
  Error err = co_await ConnectExchange(*c, *request);
  // Done is given the address of err, so err is returned only after Done has finished.
  co_await guard.Done(&err);
  co_return err;
}

Result<std::shared_ptr<Http>> NewHttp(HttpOption option) {
  // Checked at construction, so a bad header is reported with the proxy's name before anything is
  // dialed.
  if (Error e = CheckHeaders(option.headers))
    return Fail(ErrorfKind(ErrorKind::kInvalid, "proxy %s: %w", option.name, e));
  component::ca::TLSConfigPtr tls;
  if (option.tls) {
    auto cfg = std::make_shared<component::ca::TLSConfig>();
    // Without an SNI the server's own address serves as the TLS server name.
    cfg->server_name = option.sni.empty() ? option.server : option.sni;
    cfg->insecure_skip_verify = option.skip_cert_verify;
    component::ca::Option o;
    o.tls_config = cfg;
    o.fingerprint = option.fingerprint;
    o.certificate = option.certificate;
    o.private_key = option.private_key;
    auto done = component::ca::GetTLSConfig(std::move(o));
    if (!done.has_value()) return Fail(done.error());
    tls = *done;
  }
  // Must come before option is moved into the adapter below, as it reads the name, server and port
  // from it.
  BaseOption base =
      BaseOptionFrom(option.name, option.server, option.port, constant::AdapterType::kHttp, false, option.basic);
  return std::make_shared<Http>(std::move(base), std::move(option), std::move(tls));
}

}  // namespace harlix::adapter::outbound
