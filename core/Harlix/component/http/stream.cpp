/*
 * Bridges Asio's completion handlers to the engine's coroutines: StartRead and StartWrite each
 * spawn a coroutine that performs one connection operation, and Complete passes its outcome to the
 * handler. Connection failures go through Failed, which keeps the engine error and returns a code
 * that stands for it.
 */
#include "Harlix/component/http/stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <span>
#include <string>
#include <utility>

#include "Harlix/common/runtime/runtime.h"

namespace harlix::component::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Outcome = std::pair<error_code, std::size_t>;

class EngineCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "harlix.net"; }
  std::string message(int) const override { return "connection failed"; }
};

// Hands an operation's outcome to the waiting Asio handler.
struct Complete {
  Stream::Handler handler;
  void operator()(std::exception_ptr failure, Outcome outcome) {
    // An exception leaving the coroutine reaches the handler as a fault with 0 bytes.
    if (failure) outcome = {asio::error::fault, 0};
    std::move(handler)(outcome.first, outcome.second);
  }
};

}  // namespace

Stream::Stream(net::NetConnPtr conn) : conn_(std::move(conn)), executor_(Runtime::Default().io().get_executor()) {}

const boost::system::error_category& Stream::Category() {
  static const EngineCategory category;
  return category;
}

error_code Stream::Failed(Error err) {
  // End of stream leaves last_error_ untouched, so LastError may still hold an earlier failure.
  if (err.Is(ErrorKind::kEOF)) return asio::error::eof;
  last_error_ = std::move(err);
  return {1, Category()};
}

void Stream::StartRead(asio::mutable_buffer buf, Handler handler) {
  // self and b are parameters, not captures: the coroutine frame copies them, whereas captures
  // would die with the lambda when StartRead returns.
  auto read = [](Stream* self, asio::mutable_buffer b) -> Task<Outcome> {
    if (b.size() == 0) co_return Outcome{};
    auto n = co_await self->conn_->Read(std::span(static_cast<std::byte*>(b.data()), b.size()));
    if (!n) co_return Outcome{self->Failed(n.error()), 0};
    co_return Outcome{error_code{}, *n};
  };
  asio::co_spawn(executor_, read(this, buf), Complete{std::move(handler)});
}

// WriteInit has already filled out_, which must not change until this write completes.
void Stream::StartWrite(Handler handler) {
  auto write = [](Stream* self) -> Task<Outcome> {
    if (self->out_.empty()) co_return Outcome{};
    auto n = co_await self->conn_->Write(self->out_);
    if (!n) co_return Outcome{self->Failed(n.error()), 0};
    co_return Outcome{error_code{}, *n};
  };
  asio::co_spawn(executor_, write(this), Complete{std::move(handler)});
}

}  // namespace harlix::component::http
