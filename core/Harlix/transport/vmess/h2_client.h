// An HTTP/2 client connection over any engine stream (nghttp2 underneath):
// many request streams at once, each with a streamed request body and a
// streamed response body. The `h2` transport and the gRPC tunnel use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Harlix/common/net/conn.h"

namespace harlix::transport::vmess {

class H2Session;

// One request stream. Reads give the response body and end with
// errors::EndOfStream(); writes feed the request body. One reader and one
// writer may run at once.
class H2Stream final : public net::NetConn {
 public:
  ~H2Stream() override;

  // Client side: waits for the response head; its status code.
  Task<Result<int>> Response();
  // Server side: the request head.
  const std::string& Method() const;
  const std::string& Path() const;
  const std::string& Authority() const;
  // The first value of a request header (lower-case name), "" when absent.
  std::string RequestHeader(std::string_view name) const;
  // Client side, once Response() returned: the first value of a response
  // header (lower-case name), "" when absent.
  std::string ResponseHeader(std::string_view name) const;
  // Server side: sends the response head; the body follows what is written
  // (a first Write without it answers 200). Once only.
  Error Respond(int status, const std::vector<std::pair<std::string, std::string>>& headers);
  // Queues `buf` for the HTTP/2 layer; waits first while 256 KiB are
  // still queued (the peer's flow control holds them back).
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  // Ends the body this side sends (END_STREAM once the queued bytes are sent).
  Error CloseWrite() override;
  // Resets the stream (CANCEL) unless it already ended; pending calls fail
  // with errors::Closed().
  Error Close() override;
  net::SocketAddr LocalAddr() const override;
  net::SocketAddr RemoteAddr() const override;
  // The stream has no deadlines of its own; its owner bounds it.
  Error SetDeadline(TimePoint) override { return errors::Unsupported(); }
  Error SetReadDeadline(TimePoint) override { return errors::Unsupported(); }
  Error SetWriteDeadline(TimePoint) override { return errors::Unsupported(); }

  struct State;
  H2Stream(std::shared_ptr<H2Session> session, std::shared_ptr<State> state);

 private:
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<State> st_;
};
using H2StreamPtr = std::shared_ptr<H2Stream>;

struct H2Request {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
};

class H2ClientConn {
 public:
  // Sends the client preface and settings over `conn` and starts the
  // connection's reading and writing tasks on the calling worker. With a
  // `read_idle` time, a connection that read nothing for that long is
  // probed with a PING; without an answer within 15 s it fails.
  static Task<Result<std::shared_ptr<H2ClientConn>>> New(net::NetConnPtr conn, Duration read_idle = Duration::zero());
  ~H2ClientConn();

  // Opens a stream: its HEADERS go out at once, the body follows what is
  // written to the stream. Fails when the connection no longer takes requests.
  Result<H2StreamPtr> Open(const H2Request& req);
  // False once the connection is closing, failed, got GOAWAY, or has as many
  // streams open as the server allows.
  bool CanTakeNewRequest() const;
  // Streams still open.
  size_t OpenStreams() const;
  // Stops taking requests, waits until the open streams ended or `deadline`
  // passed, says GOAWAY and closes the connection.
  Task<Error> Shutdown(TimePoint deadline);
  // Fails every open stream with `err` and closes the connection at once.
  void Close(Error err);
  const net::NetConnPtr& Conn() const;
  // The connection's tasks still running; 0 some time after it failed or
  // was closed.
  int RunningTasks() const;

  explicit H2ClientConn(std::shared_ptr<H2Session> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<H2Session> s_;
};
using H2ClientConnPtr = std::shared_ptr<H2ClientConn>;

// Serves the HTTP/2 connection a client opened on `conn` (clear text or
// after TLS with ALPN "h2"): every request stream runs `handler` in a task
// of its own; the response ends when the handler returns. Returns when the
// connection ends.
using H2Handler = std::function<Task<void>(H2StreamPtr)>;
Task<Error> ServeH2Conn(net::NetConnPtr conn, H2Handler handler);

}  // namespace harlix::transport::vmess
