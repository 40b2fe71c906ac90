// A connection for tests and fuzz targets of handshakes: reads return the
// given bytes and then the end of the stream, writes are collected.
#pragma once

#include <algorithm>
#include <string>

#include "Harlix/common/net/conn.h"

namespace harlix::transport::socks5 {

// Reads walk input_ with the cursor at_ and writes append to written_; neither affects the other,
// so a test has to script the client's whole side in advance.
class ScriptConn final : public net::NetConn {
 public:
  // The default local address is what a SOCKS5 success reply carries as its bound address, so
  // expected replies depend on it.
  explicit ScriptConn(std::string input,
                      net::SocketAddr local = net::SocketAddr("tcp", *netip::AddrPort::Parse("127.0.0.1:1080")))
      : input_(std::move(input)), local_(std::move(local)) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    // Tested before the end of input, so a zero-length read succeeds even when nothing is left.
    if (buf.empty()) co_return 0;
    if (at_ == input_.size()) co_return Fail(errors::EndOfStream());
    // May return less than asked: with 10 bytes left, a 256-byte buffer gets 10 and the next read
    // the end.
    const size_t n = std::min(buf.size(), input_.size() - at_);
    std::copy_n(reinterpret_cast<const std::byte*>(input_.data() + at_), n, buf.begin());
    at_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    written_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  Error Close() override { return {}; }
  net::SocketAddr LocalAddr() const override { return local_; }
  net::SocketAddr RemoteAddr() const override {
    return net::SocketAddr("tcp", *netip::AddrPort::Parse("127.0.0.1:5555"));
  }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  const std::string& Written() const { return written_; }
  size_t Unread() const { return input_.size() - at_; }

 private:
  std::string input_;
  size_t at_ = 0;
  net::SocketAddr local_;
  std::string written_;
};

}  // namespace harlix::transport::socks5
