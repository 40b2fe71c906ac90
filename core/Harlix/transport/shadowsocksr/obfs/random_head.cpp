// random_head: a random first packet with a CRC-32 trailer, then whatever
// was written is held back until the server's first packet arrived (and was
// dropped); after that both directions are plain.
#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/transport/shadowsocksr/obfs/obfs_internal.h"
#include "Harlix/transport/shadowsocksr/tools/tools.h"

namespace harlix::transport::shadowsocksr::obfs {
namespace {

class RandomHeadConn final : public WrappedConn {
 public:
  using WrappedConn::WrappedConn;

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    // The read side flushes through here once; the lock keeps that from
    // overlapping a write of the writing task.
    auto guard = co_await mu_.Lock();
    if (raw_trans_sent_) co_return co_await conn_->Write(buf);
    queued_.insert(queued_.end(), buf.begin(), buf.end());
    if (!has_sent_header_) {
      has_sent_header_ = true;
      const size_t n = static_cast<size_t>(shadowsocksr::tools::Uniform(0, 95));
      shadowsocksr::tools::Bytes head = shadowsocksr::tools::RandBytes(n + 4);
      shadowsocksr::tools::PutLE32(head, ~shadowsocksr::tools::Crc32(head));
      if (Error e = co_await net::WriteAll(*conn_, std::as_bytes(std::span(head)))) co_return Fail(e);
      co_return buf.size();
    }
    if (!raw_trans_recv_) co_return buf.size();
    Error e;
    if (!queued_.empty()) e = co_await net::WriteAll(*conn_, queued_);
    queued_.clear();
    queued_.shrink_to_fit();
    raw_trans_sent_ = true;
    if (e) co_return Fail(e);
    co_return buf.size();
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (!raw_trans_recv_) {
      // The server's first packet carries nothing for us; its outcome is
      // not looked at.
      common::pool::Bytes chunk = common::pool::Get(kMaxHead);
      (void)co_await conn_->Read(chunk.span());
      common::pool::Put(std::move(chunk));
      raw_trans_recv_ = true;
      (void)co_await Write({});
    }
    co_return co_await conn_->Read(buf);
  }

 private:
  AsyncMutex mu_;
  bool has_sent_header_ = false;
  bool raw_trans_sent_ = false;
  bool raw_trans_recv_ = false;
  std::vector<std::byte> queued_;
};

}  // namespace

net::NetConnPtr NewRandomHeadConn(net::NetConnPtr c) { return std::make_shared<RandomHeadConn>(std::move(c)); }

}  // namespace harlix::transport::shadowsocksr::obfs
