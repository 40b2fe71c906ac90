/*
 * Turns a configured plug-in name into an object that wraps server connections. PickObfs looks the
 * name up in a fixed table, whose entry builds the plug-in from the proxy's settings and gives its
 * overhead per record. Plug-ins hold only shared constant data; StreamConn makes a new connection
 * object on each call, except for "plain", which hands back the connection it was given. The
 * user-agent list of the HTTP forms is also built here, once, on first use.
 */
#include "Harlix/transport/shadowsocksr/obfs/obfs.h"

#include <functional>
#include <map>

#include "Harlix/common/errors/format.h"
#include "Harlix/transport/shadowsocksr/obfs/obfs_internal.h"
#include "Harlix/transport/shadowsocksr/tools/tools.h"

namespace harlix::transport::shadowsocksr::obfs {
namespace {

class Plain final : public Obfs {
 public:
  net::NetConnPtr StreamConn(net::NetConnPtr c) const override { return c; }
};

class HttpObfs final : public Obfs {
 public:
  // The settings move into a shared constant object, so a connection can outlive the plug-in that
  // made it.
  HttpObfs(Base base, bool post) : base_(std::make_shared<const Base>(std::move(base))), post_(post) {}
  net::NetConnPtr StreamConn(net::NetConnPtr c) const override { return NewHttpConn(std::move(c), base_, post_); }

 private:
  BasePtr base_;
  bool post_;
};

class RandomHead final : public Obfs {
 public:
  net::NetConnPtr StreamConn(net::NetConnPtr c) const override { return NewRandomHeadConn(std::move(c)); }
};

class Tls12Ticket final : public Obfs {
 public:
  // The client id is drawn here, so all connections of this object show the same one, while
  // another PickObfs call draws a new one.
  explicit Tls12Ticket(Base base)
      : auth_(std::make_shared<const TicketAuth>(TicketAuth{std::move(base), tools::RandBytes(32)})) {}
  net::NetConnPtr StreamConn(net::NetConnPtr c) const override { return NewTls12TicketConn(std::move(c), auth_); }

 private:
  std::shared_ptr<const TicketAuth> auth_;
};

struct Entry {
  int overhead;
  std::function<ObfsPtr(const Base&)> make;
};

// std::less<> lets a string_view be looked up without building a string. Both TLS names make the
// same class; their overhead of 5 is the record header, three bytes of type and version and two of
// length.
const std::map<std::string, Entry, std::less<>>& Registry() {
  static const std::map<std::string, Entry, std::less<>> table = {
      {"plain", {0, [](const Base&) -> ObfsPtr { return std::make_shared<Plain>(); }}},
      {"http_simple", {0, [](const Base& b) -> ObfsPtr { return std::make_shared<HttpObfs>(b, false); }}},
      {"http_post", {0, [](const Base& b) -> ObfsPtr { return std::make_shared<HttpObfs>(b, true); }}},
      {"random_head", {0, [](const Base&) -> ObfsPtr { return std::make_shared<RandomHead>(); }}},
      {"tls1.2_ticket_auth", {5, [](const Base& b) -> ObfsPtr { return std::make_shared<Tls12Ticket>(b); }}},
      {"tls1.2_ticket_fastauth", {5, [](const Base& b) -> ObfsPtr { return std::make_shared<Tls12Ticket>(b); }}},
  };
  return table;
}

// Desktop and phone user agents of one browser family: the two most common
// first, then the platforms with the major versions 5 to 70.
std::vector<std::string> MakeUserAgents() {
  std::vector<std::string> out = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
      "Safari/537.36",
      "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/45.0.2454.85 "
      "Safari/537.36",
  };
  struct Platform {
    const char* os;
    int count;
  };
  const Platform platforms[] = {
      {"Windows NT 10.0; Win64; x64", 48},
      {"Windows NT 6.1; WOW64", 47},
      {"Windows NT 6.3; Win64; x64", 47},
      {"Windows NT 6.1; Win64; x64", 47},
      {"Linux; Android 8.0.0; SM-G960F", 23},
      {"Linux; Android 7.0; Moto G (5)", 22},
      {"X11; Linux x86_64", 9},
      {"Macintosh; Intel Mac OS X 10_13_4", 5},
  };
  for (const Platform& p : platforms) {
    const bool phone = std::string_view(p.os).find("Android") != std::string_view::npos;
    for (int i = 0; i < p.count; ++i) {
      // Spreads the versions evenly downwards in integer steps: a count of 5 gives 70, 57, 44, 31
      // and 18.
      const int major = 70 - (i * 65 / p.count);
      std::string ua = std::string("Mozilla/5.0 (") + p.os + ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                       std::to_string(major) + ".0." + std::to_string(2000 + i * 37) + "." + std::to_string(i % 100) +
                       (phone ? " Mobile" : "") + " Safari/537.36";
      out.push_back(std::move(ua));
    }
  }
  return out;
}

}  // namespace

const std::vector<std::string>& UserAgents() {
  static const std::vector<std::string> list = MakeUserAgents();
  return list;
}

// The match is exact. The factories copy what they need, so `base` need not outlive the call.
Result<Picked> PickObfs(std::string_view name, const Base& base) {
  const auto it = Registry().find(name);
  if (it == Registry().end()) return Fail(Errorf("Obfs %s not supported", std::string(name)));
  return Picked{it->second.make(base), it->second.overhead};
}

}  // namespace harlix::transport::shadowsocksr::obfs
