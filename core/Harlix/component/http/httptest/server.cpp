/*
 * Start binds a loopback listener and spawns an accept loop, which in turn spawns a task for each
 * connection it admits. That task cuts request heads out of the byte stream, passes them to the
 * handler and writes the reply back. Server and tasks share one State through shared_ptr, so it
 * stays valid for a task that outlasts the Server.
 */
#include "Harlix/component/http/httptest/server.h"

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/socket/tcp.h"

namespace harlix::component::http::httptest {

struct Server::State {
  Handler handler;
  std::unique_ptr<common::socket::TcpListener> listener;
  // Guards conns and closed; the counters are atomic and need no lock.
  std::mutex mu;
  std::vector<std::shared_ptr<common::socket::TcpConn>> conns;
  bool closed = false;
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  // The accept loop and the connections it serves.
  TaskGroup tasks;
};

namespace {

Task<void> Serve(std::shared_ptr<Server::State> st, std::shared_ptr<common::socket::TcpConn> conn) {
  std::string buf;
  char chunk[2048];
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      auto n = co_await conn->Read(std::as_writable_bytes(std::span(chunk)));
      if (!n) {
        conn->Close();
        co_return;
      }
      buf.append(chunk, *n);
    }
    // For "GET / HTTP/1.1\r\n\r\n" end is 14, so the head is 18 bytes. Bytes after it stay in buf
    // and start the next head.
    std::string head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    st->requests.fetch_add(1);
    Reply reply = st->handler(head.substr(0, head.find("\r\n")), head);
    if (reply.delay > Duration::zero()) co_await Sleep(reply.delay);
    if (reply.raw.empty()) {
      conn->Close();
      co_return;
    }
    Error err = co_await net::WriteAll(*conn, std::as_bytes(std::span(reply.raw)));
    if (err || reply.close_after) {
      conn->Close();
      co_return;
    }
  }
}

Task<void> AcceptLoop(std::shared_ptr<Server::State> st) {
  for (;;) {
    auto conn = co_await st->listener->Accept();
    if (!conn) co_return;
    {
      std::lock_guard lk(st->mu);
      // Checked under the lock the destructor takes: a connection is either in the list it swaps
      // out or closed here, so none is left open.
      if (st->closed) {
        (*conn)->Close();
        co_return;
      }
      st->conns.push_back(*conn);
    }
    st->connections.fetch_add(1);
    if (!st->tasks.Spawn(Serve(st, *conn), "httptest-conn")) (*conn)->Close();
  }
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(Handler handler) {
  auto listener = common::socket::TcpListener::Listen(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
  if (!listener) return Fail(listener.error());
  auto st = std::make_shared<State>();
  st->handler = std::move(handler);
  st->listener = std::move(*listener);
  st->tasks.Spawn(AcceptLoop(st), "httptest-accept");
  return std::unique_ptr<Server>(new Server(st));
}

Server::~Server() {
  std::vector<std::shared_ptr<common::socket::TcpConn>> conns;
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    conns.swap(state_->conns);
  }
  // Closing the sockets comes before the wait, because it is what ends a pending Accept or Read.
  state_->listener->Close();
  for (auto& c : conns) c->Close();
  state_->tasks.Stop();
  // Outside the workers (a test body) the server's tasks are awaited.
  if (Runtime::CurrentWorker() < 0) (void)state_->tasks.WaitBlockingFor(std::chrono::seconds(5));
}

std::string Server::HostPort() const { return state_->listener->Addr().String(); }
int Server::Connections() const { return state_->connections.load(); }
int Server::Requests() const { return state_->requests.load(); }

std::string Response(int status, std::string_view reason, std::string_view body, std::string_view extra_headers) {
  // extra_headers is pasted in as is, so each header in it must end with "\r\n".
  return Sprintf("HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\n\r\n%s", status, reason, extra_headers, body.size(), body);
}

}  // namespace harlix::component::http::httptest
