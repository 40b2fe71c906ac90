// HTTP/3 (RFC 9114) over the engine's QUIC connections, through nghttp3: a
// client that sends requests on one connection and reads their answers, and
// a server that answers every request of a connection through one handler.
//
// Requests and answers are whole messages: the body is sent in one piece and
// the body read is held in memory up to a limit, which suits short exchanges
// (DNS messages, authentication requests, small web pages). A connection's
// streams are written in order by one task, so a stream whose reader stops
// reading holds the streams queued behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/transport/quic/connection.h"
#include "Harlix/transport/quic/transport.h"

namespace harlix::transport::h3 {

// Header fields in order; names in lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field called `name` ("" when there is none).
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;  // host and port
  std::string path = "/";
  Headers headers;
  std::vector<std::byte> body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::vector<std::byte> body;
};

// HTTP/3 application error codes used when closing streams and connections.
inline constexpr std::uint64_t kNoError = 0x100;
inline constexpr std::uint64_t kInternalError = 0x102;
inline constexpr std::uint64_t kRequestCancelled = 0x10c;

// The error of a request whose answer body exceeds its limit; the body is
// dropped unread.
const Error& ErrBodyTooLarge();

class Session;

// The client side of one QUIC connection whose handshake chose "h3".
class ClientConn {
 public:
  // Opens the control and QPACK streams and starts reading the server's.
  static Result<std::shared_ptr<ClientConn>> New(quic::ConnectionPtr conn);
  ~ClientConn();

  // Sends `req` on a new stream (waiting for the server's stream limit) and
  // returns the answer once its body has ended. Fails with ErrBodyTooLarge()
  // when the body exceeds `max_body` bytes, with the stream's or the
  // connection's error (unchanged, so a caller can tell a stateless reset
  // or an idle time-out) when either ends first, and with the context's
  // error when `ctx` ends first (the stream is then cancelled). Any number
  // of round trips may run at once.
  Task<Result<Response>> RoundTrip(Request req, size_t max_body, const Context* ctx = nullptr);

  // Closes the QUIC connection with H3_NO_ERROR; waiting round trips fail.
  Error Close();
  // Nil while the connection lives; otherwise why it ended.
  Error Err() const;
  const quic::ConnectionPtr& Conn() const { return conn_; }

 private:
  ClientConn(quic::ConnectionPtr conn, std::shared_ptr<Session> session);
  const quic::ConnectionPtr conn_;
  const std::shared_ptr<Session> session_;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

// Answers one request. Runs as a task of its own per request; the request's
// body is whole (the server refuses longer ones with status 413).
using Handler = std::function<Task<Response>(Request)>;

// Offered the first bytes of every request stream a client opens (at least
// its first variable-length integer, the frame type); returns true when it
// takes the stream for a protocol that shares the connection with HTTP/3,
// and HTTP/3 then leaves the stream alone.
using StreamTaker = std::function<bool(quic::StreamPtr stream, std::vector<std::byte> first)>;

// Serves HTTP/3 on every connection a QUIC listener accepts.
class Server {
 public:
  // `max_request_body`: longer request bodies get 413 without the handler.
  Server(std::shared_ptr<quic::Listener> listener, Handler handler, size_t max_request_body = 64 * 1024);
  ~Server();

  // Starts accepting connections; each is served until it ends.
  void Start();
  // Serves one connection already accepted (for a caller with its own accept
  // loop); returns once the connection ended.
  static Task<void> ServeConn(quic::ConnectionPtr conn, Handler handler, size_t max_request_body = 64 * 1024,
                              StreamTaker taker = nullptr);
  // Stops accepting and closes the listener; served connections end with it
  // when the listener owns the transport.
  Error Close();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace harlix::transport::h3
