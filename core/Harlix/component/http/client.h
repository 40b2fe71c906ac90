// An HTTP/1.1 client over one given engine connection (TLS for "https" URLs):
// it sends requests one after another on that connection and never dials, so
// a request goes exactly where the caller's connection leads. Redirects are
// returned as responses.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/component/http/url.h"

namespace harlix::component::ca {
class TLSConn;
}

namespace harlix::component::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  URL url;
  Headers headers;  // sent after Host, in order
  std::string body;
};

// A response body longer than the request's bound (compare with Error::Is).
const Error& ErrBodyTooLarge();

struct Response {
  int status_code = 0;
  std::string status;  // "204 No Content"
  std::string proto;   // "HTTP/1.1"
  Headers headers;
  std::string body;  // empty for HEAD and for statuses without a body

  // The first value of header `name` (any letter case), "" when absent.
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  Duration timeout = std::chrono::seconds(30);  // per request, handshake included
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 16 << 20;
  // A longer body is cut at max_body_bytes (and the connection dropped)
  // instead of failing the request.
  bool cut_body_at_limit = false;
};

class ClientConn {
 public:
  // Takes over `conn`. For an "https" `url` the connection is wrapped in a
  // TLS client with `tls` (its server name set from the URL's host when
  // empty); the handshake runs with the first request.
  static Result<std::unique_ptr<ClientConn>> New(net::NetConnPtr conn, const URL& url, ca::TLSConfigPtr tls,
                                                 ClientOptions options = {});
  ~ClientConn();

  // Sends `req` and reads its response, body included. Fails with
  // `<Method> "<url>": <cause>`, the cause being ctx's error when ctx ended
  // or the time limit passed, else the connection's error. After a failure,
  // or a response that ends the connection, later requests fail at once.
  Task<Result<Response>> RoundTrip(ContextPtr ctx, const Request& req);
  // Closes the connection (once; later calls do nothing).
  Error Close();

 private:
  struct Wire;  // the Asio view of io_ and the bytes read past the last response

  ClientConn(net::NetConnPtr conn, std::string scheme, ClientOptions options);
  Task<Error> Exchange(const Request& req, TimePoint deadline, Response& resp);

  net::NetConnPtr conn_;
  std::shared_ptr<ca::TLSConn> tls_;  // the TLS client over conn_ when the URL is https
  net::NetConnPtr io_;                // tls_ or conn_
  std::unique_ptr<Wire> wire_;        // over io_
  std::string scheme_;
  ClientOptions options_;
  bool handshaken_ = false;
  bool broken_ = false;
  bool closed_ = false;
};

}  // namespace harlix::component::http
