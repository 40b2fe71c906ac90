#include "Harlix/common/net/copy.h"

#include <fcntl.h>  // splice
#include <unistd.h>

#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <optional>

#include "Harlix/common/net/capability.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/kernel_pipe.h"
#include "Harlix/common/net/kernel_stream.h"
#include "Harlix/common/pool/buffer.h"

namespace harlix::net {
namespace {

namespace pool = common::pool;

constexpr size_t kChunk = 32 * 1024;
constexpr size_t kWakeBudget = 8 << 20;
// A direction moves this much through user space before it takes a pipe.
constexpr size_t kSpliceAfter = 64 * 1024;

// One end of a copy after the look-through: the connection to use and the
// counting decorators above it (held inline: resolving allocates nothing).
struct Side {
  NetConn* conn = nullptr;
  boost::container::small_vector<CountingConn*, 4> counters;
  // A decorator that may become replaceable (after a read, or after a write
  // for the writing side) stopped the look-through; ask again after the next
  // chunk.
  bool provisional = false;

  void CountRead(size_t n) const {
    for (auto* c : counters) c->CountRead(n);
  }
  void CountWrite(size_t n) const {
    for (auto* c : counters) c->CountWrite(n);
  }
};

// Follows the read look-through from `src`. Stops early, with `cached` set,
// at the first decorator that hands over bytes it holds; the caller forwards
// them and asks again.
Side ResolveRead(NetConn& src, std::span<const std::byte>& cached) {
  Side s;
  NetConn* cur = &src;
  for (;;) {
    if (auto* c = CapabilityOf<CountingConn>(cur)) {
      s.counters.push_back(c);
      cur = c->CountedUpstream().get();
      continue;
    }
    if (auto* d = CapabilityOf<ConnDecorator>(cur)) {
      cached = d->ReadCached();
      if (!cached.empty()) break;
      if (d->ReaderReplaceable()) {
        cur = d->Upstream().get();
        continue;
      }
      // A decorator that reads for itself now may step aside later (once
      // its state allows); ask again after the next chunk.
      s.provisional = true;
    }
    break;
  }
  s.conn = cur;
  return s;
}

Side ResolveWrite(NetConn& dst) {
  Side s;
  NetConn* cur = &dst;
  for (;;) {
    if (auto* c = CapabilityOf<CountingConn>(cur)) {
      s.counters.push_back(c);
      cur = c->CountedUpstream().get();
    } else if (auto* d = CapabilityOf<ConnDecorator>(cur)) {
      if (!d->WriterReplaceable()) {
        // Some decorators step aside only once written to (first-write
        // callbacks, Fast Open).
        s.provisional = true;
        break;
      }
      cur = d->Upstream().get();
    } else {
      break;
    }
  }
  s.conn = cur;
  return s;
}

Task<Error> WriteCounted(const Side& w, std::span<const std::byte> bytes) {
  auto n = co_await w.conn->Write(bytes);
  if (!n) co_return n.error();
  w.CountWrite(*n);
  if (*n != bytes.size()) co_return errors::ShortWrite();
  co_return Error();
}

struct OwnFd {
  explicit OwnFd(int f) : fd(f) {}
  ~OwnFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnFd(const OwnFd&) = delete;
  OwnFd& operator=(const OwnFd&) = delete;
  bool ok() const { return fd >= 0; }
  int fd;
};

// Moves one chunk from `r` to `w` through `buf`; sets `done` when the
// source has ended (cleanly: no error) or failed (its error).
// `moved`, when given, receives the count.
Task<Error> CopyChunk(const Side& r, const Side& w, pool::Buffer& buf, bool& done, size_t* moved = nullptr) {
  if (buf.Cap() == 0) buf = pool::Buffer::NewSize(kChunk);
  buf.Reset();
  auto n = co_await r.conn->Read(buf.FreeBytes());
  if (!n) {
    done = true;
    co_return n.error().Is(errors::EndOfStream()) ? Error() : n.error();
  }
  if (moved) *moved = *n;
  r.CountRead(*n);
  co_return co_await WriteCounted(w, buf.FreeBytes().first(*n));
}

// Both ends are kernel TCP sockets. Waiting goes through the connections
// themselves (so deadlines and Close work as always): each wake-up waits
// until the source has bytes. The first kSpliceAfter bytes are copied
// through a pooled buffer held for that wake-up only; after that each
// wake-up moves whatever is ready with splice through a kernel pipe until
// the source would block, waiting for room when the destination is full, so
// bulk bytes never pass through user space. An idle direction holds nothing
// but its wait.
Task<Error> SpliceLoop(const Side& r, const Side& w, KernelStream& src, KernelStream& dst) {
  // The kernel pipe and own descriptors for the sockets are taken at the
  // first wake-up that finds bytes, so idle pairs hold none, and a direction
  // that only ever sees the end of its stream needs none. Own descriptors:
  // if a connection is closed while bytes are moving, its number may be
  // reused at once, and splice must never reach another socket through it;
  // the closing is seen at the next wait.
  std::optional<KernelPipe> pipe;
  std::optional<OwnFd> in, out;
  // After a wake-up that moved everything, the source is known to be empty.
  // So it most likely is at the start: the client's first bytes were taken
  // while the outbound was dialled, and the server has not answered yet. If
  // bytes are there after all, the wait's own first look finds them.
  bool drained = true;
  size_t copied = 0;  // through user space, before the pipe is taken
  for (;;) {
    auto data = co_await src.WaitData(drained);
    if (!data) co_return data.error();
    if (!*data) co_return Error();  // end of stream
    if (!pipe && copied < kSpliceAfter) {
      // The first bytes of a direction go through a pooled buffer taken for
      // this wake-up only: a short exchange is cheaper in two calls than
      // with a pipe and copies of the descriptors to set up and close.
      pool::Buffer buf;
      bool done = false;
      size_t moved = 0;
      if (Error e = co_await CopyChunk(r, w, buf, done, &moved)) co_return e;
      if (done) co_return Error();
      copied += moved;
      // A read that did not fill the buffer most likely emptied the socket.
      drained = moved < kChunk;
      continue;
    }
    if (!pipe) {
      pipe.emplace(KernelPipe::Take());
      // The copies share the sockets' non-blocking flag, which every
      // engine socket has from the start.
      in.emplace(src.DuplicateHandle());
      out.emplace(dst.DuplicateHandle());
      bool ok = pipe->ok() && in->ok() && out->ok();
      if (!ok) {
        // No kernel pipe to be had: copy through user space instead.
        pool::Buffer buf;
        for (bool done = false; !done;) {
          if (Error e = co_await CopyChunk(r, w, buf, done)) co_return e;
        }
        co_return Error();
      }
    }
    KernelPipe& p = *pipe;
    drained = false;
    // A budget per wake-up: a source that never runs dry goes back through
    // its wait now and then, which lets other tasks run and notices Close.
    for (size_t moved = 0; moved < kWakeBudget;) {
      ssize_t got =
          ::splice(in->fd, nullptr, p.wr(), nullptr, KernelPipe::kCapacity, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (got == 0) co_return Error();  // end of stream
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          drained = errno == EAGAIN;
          break;
        }
        co_return Error::FromErrno(errno);
      }
      p.Filled();
      r.CountRead(static_cast<size_t>(got));
      moved += static_cast<size_t>(got);
      size_t left = static_cast<size_t>(got);
      while (left > 0) {
        ssize_t put = ::splice(p.rd(), nullptr, out->fd, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (put > 0) {
          left -= static_cast<size_t>(put);
          w.CountWrite(static_cast<size_t>(put));
          continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN) co_return Error::FromErrno(errno);
        // The destination is full: wait for room under its write deadline
        // and Close, then splice the rest.
        if (Error e = co_await dst.WaitWritable()) co_return e;
      }
      p.Drained();
    }
  }
}

}  // namespace

Task<Error> Copy(NetConn& dst, NetConn& src) {
  pool::Buffer buf;
  // What lies beneath each end is looked up once, and again only after
  // forwarding a decorator's held bytes or when a decorator on the way may
  // step aside after the next chunk.
  Side r, w;
  bool resolve = true;
  for (;;) {
    if (resolve) {
      std::span<const std::byte> cached;
      r = ResolveRead(src, cached);
      w = ResolveWrite(dst);
      if (!cached.empty()) {
        r.CountRead(cached.size());
        if (Error e = co_await WriteCounted(w, cached)) co_return e;
        continue;
      }
      if (!r.provisional && !w.provisional) {
        auto* ks = CapabilityOf<KernelStream>(r.conn);
        auto* kd = CapabilityOf<KernelStream>(w.conn);
        if (ks && kd) co_return co_await SpliceLoop(r, w, *ks, *kd);
      }
      resolve = r.provisional || w.provisional;
    }
    bool done = false;
    if (Error e = co_await CopyChunk(r, w, buf, done)) co_return e;
    if (done) co_return Error();
  }
}

}  // namespace harlix::net
