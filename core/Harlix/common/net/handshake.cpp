#include "Harlix/common/net/handshake.h"

#include <bit>
#include <cstring>
#include <exception>
#include <mutex>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::net {
namespace {

std::string ExceptionText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

class HandleContextListener final : public Listener, public std::enable_shared_from_this<HandleContextListener> {
 public:
  HandleContextListener(ContextPtr ctx, ListenerPtr inner, HandshakeFunc handle, PanicLog panic_log)
      : inner_(std::move(inner)),
        tasks_(std::move(ctx)),
        handle_(std::move(handle)),
        panic_log_(std::move(panic_log)) {}

  Task<Result<NetConnPtr>> Accept() override {
    StartOnce();
    auto c = co_await conns_.Recv();
    if (c) co_return std::move(*c);
    std::lock_guard lk(mu_);
    co_return Fail(err_);
  }

  // The accept loop and the handshakes end with the group's context; the
  // drain that closes connections already handed over runs outside it.
  Error Close() override {
    tasks_.Stop();
    {
      std::lock_guard lk(mu_);
      if (!started_) {
        started_ = true;
        err_ = errors::Closed();
        conns_.Close();
      }
    }
    Error e = inner_->Close();
    drain_.Spawn(Drain(shared_from_this()), "handshake listener drain");
    return e;
  }

  SocketAddr Addr() const override { return inner_->Addr(); }

 private:
  void StartOnce() {
    {
      std::lock_guard lk(mu_);
      if (started_) return;
      started_ = true;
    }
    // Outside the lock: the loop may start on this thread and take it.
    tasks_.Spawn(Loop(shared_from_this()), "handshake listener");
  }

  static Task<void> Loop(std::shared_ptr<HandleContextListener> self) {
    for (;;) {
      auto c = co_await self->inner_->Accept();
      if (!c) {
        {
          std::lock_guard lk(self->mu_);
          self->err_ = c.error();
        }
        self->conns_.Close();
        co_return;
      }
      if (!self->tasks_.Spawn(Handshake(self, std::move(*c)), "handshake")) (*c)->Close();
    }
  }

  static Task<void> Handshake(std::shared_ptr<HandleContextListener> self, NetConnPtr raw) {
    std::exception_ptr failure;
    try {
      auto c = co_await self->handle_(self->tasks_.Ctx(), raw);
      if (!c) {
        raw->Close();
      } else if (!co_await self->conns_.Send(*c)) {
        (*c)->Close();  // accepting has ended
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) self->Panic(failure);
  }

  // Closes every connection still handed over after Close, each in a task.
  static Task<void> Drain(std::shared_ptr<HandleContextListener> self) {
    while (auto c = co_await self->conns_.Recv()) {
      self->drain_.Spawn(
          [](std::shared_ptr<HandleContextListener> self, NetConnPtr c) -> Task<void> {
            std::exception_ptr failure;
            try {
              c->Close();
            } catch (...) {
              failure = std::current_exception();
            }
            if (failure) self->Panic(failure);
            co_return;
          }(self, std::move(*c)),
          "handshake listener close");
    }
  }

  void Panic(std::exception_ptr ep) {
    if (panic_log_) panic_log_(ExceptionText(ep));
  }

  ListenerPtr inner_;
  // Owns the accept loop and the handshakes; its context is the handshakes'.
  TaskGroup tasks_;
  // Owns the drain after Close, which must outlive the stopped group above.
  TaskGroup drain_;
  Chan<NetConnPtr> conns_{0};
  std::mutex mu_;
  bool started_ = false;
  Error err_;
  HandshakeFunc handle_;
  PanicLog panic_log_;
};

}  // namespace

ListenerPtr NewHandleContextListener(ContextPtr ctx, ListenerPtr inner, HandshakeFunc handle, PanicLog panic_log) {
  return std::make_shared<HandleContextListener>(std::move(ctx), std::move(inner), std::move(handle),
                                                 std::move(panic_log));
}

struct ContextConnGuard::State {
  Event stopped;
};

ContextConnGuard SetupContextForConn(ContextPtr ctx, NetConnPtr conn) {
  auto st = std::make_shared<ContextConnGuard::State>();
  auto h = ctx->AfterFunc([conn = std::move(conn), st] {
    conn->Close();
    st->stopped.Set();
  });
  return ContextConnGuard(std::move(ctx), std::move(st), std::move(h));
}

Task<void> ContextConnGuard::Done(Error* err) {
  if (handle_.Stop()) co_return;
  // Not unregistered and the context not done: nothing was registered (a
  // context that never ends), so no close is coming.
  if (!ctx_->Done()) co_return;
  // The context's action has started: wait until it has closed the connection.
  co_await st_->stopped.Wait();
  if (Error ctx_err = ctx_->Err(); ctx_err && err != nullptr) *err = ctx_err;
}

std::uint32_t MaskWebSocket(std::uint32_t key, std::span<std::byte> payload) {
  static_assert(std::endian::native == std::endian::little, "the mask words assume little-endian memory");
  std::byte* p = payload.data();
  size_t n = payload.size();
  if (n >= 8) {
    const std::uint64_t k64 = static_cast<std::uint64_t>(key) << 32 | key;
    auto xor8 = [&](size_t words) {
      for (size_t i = 0; i < words; ++i, p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        w ^= k64;
        std::memcpy(p, &w, 8);
      }
      n -= words * 8;
    };
    while (n >= 128) xor8(16);
    for (size_t block : {64, 32, 16, 8}) {
      if (n >= static_cast<size_t>(block)) xor8(block / 8);
    }
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    w ^= key;
    std::memcpy(p, &w, 4);
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p) {
    *p ^= static_cast<std::byte>(key & 0xff);
    key = std::rotr(key, 8);
  }
  return key;
}

}  // namespace harlix::net
