// A loopback HTTP/1.1 server for tests: each request head is answered with
// the raw bytes a handler returns, optionally closing the connection after.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/task.h"

namespace harlix::component::http::httptest {

struct Reply {
  std::string raw;           // written as is; empty: close without answering
  bool close_after = false;  // close the connection once written
  Duration delay{};          // wait this long before answering
};

// Given the request line ("HEAD /path HTTP/1.1") and the whole head.
using Handler = std::function<Reply(const std::string& request_line, const std::string& head)>;

class Server {
 public:
  // Listens on 127.0.0.1 at a free port; serves until destroyed.
  static Result<std::unique_ptr<Server>> Start(Handler handler);
  ~Server();

  // "127.0.0.1:<port>".
  std::string HostPort() const;
  // Connections accepted and requests read so far.
  int Connections() const;
  int Requests() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A raw response: status line, the given headers and Content-Length.
std::string Response(int status, std::string_view reason, std::string_view body = {},
                     std::string_view extra_headers = {});

}  // namespace harlix::component::http::httptest
