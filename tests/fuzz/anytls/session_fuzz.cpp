// Fuzz target of the AnyTLS session frame reader: the input is what a
// client sends to a server session after its preamble; the session's
// answers are discarded and every stream it opens is read to its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/anytls/session.h"

namespace {

using namespace harlix;

// Hands out the input, then end of stream; swallows writes.
class InputConn final : public net::NetConn {
 public:
  explicit InputConn(std::span<const std::byte> in) : in_(in.begin(), in.end()) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (closed_ || pos_ >= in_.size()) co_return Fail(errors::EndOfStream());
    size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (closed_) co_return Fail(errors::Closed());
    co_return buf.size();
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }
  net::SocketAddr LocalAddr() const override { return {}; }
  net::SocketAddr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  std::vector<std::byte> in_;
  size_t pos_ = 0;
  bool closed_ = false;
};

Task<void> Drain(transport::anytls::StreamPtr s) {
  std::byte sink[1024];
  for (;;) {
    auto r = co_await s->Read(sink);
    if (!r) break;
  }
}

Task<void> Serve(std::span<const std::byte> input) {
  auto conn = std::make_shared<InputConn>(input);
  auto session = transport::anytls::Session::NewServer(conn, &Drain, transport::anytls::NewDefaultPaddingSlot());
  co_await session->Run();
  session->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  harlix::BlockOn(Serve(std::as_bytes(std::span(data, size))));
  return 0;
}
