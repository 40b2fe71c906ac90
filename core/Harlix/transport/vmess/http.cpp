/*
 * Wraps a connection so that its first write carries an HTTP/1.1 request head and its first read
 * strips a response head. The two directions keep separate state: reader_ is set once the response
 * head has parsed, whandshake_ once the request head is out. The same state answers whether a
 * caller may bypass this layer, so the reader is not reported replaceable while bytes received
 * behind the response head are still buffered.
 */
#include "Harlix/transport/vmess/http.h"

#include <atomic>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/bufio.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/transport/vmess/http_head.h"

namespace harlix::transport::vmess {
namespace {

// The modulo needs a non-empty list, so callers test for an empty one first.
const std::string& Pick(const std::vector<std::string>& list) {
  return list[common::utils::FastRand64() % list.size()];
}

class HTTPConn final : public net::PassThroughConn {
 public:
  HTTPConn(net::NetConnPtr conn, HTTPConfig cfg) : PassThroughConn(std::move(conn)), cfg_(std::move(cfg)) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (!reader_) {
      auto r = std::make_shared<net::BufferedReader>(inner_);
      auto head = co_await ReadHead(*r);
      if (!head) co_return Fail(head.error());
      // The status is not looked at: a 404 opens the stream as well as a 200, and only a head that
      // does not parse fails the read.
      if (auto parsed = ParseResponseHead(*head); !parsed) co_return Fail(parsed.error());
      // Set last, so a non-null reader_ means the response head has been consumed. It must be
      // kept, as it may already hold payload.
      reader_ = std::move(r);
    }
    co_return co_await reader_->Read(buf);
  }

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (whandshake_.load(std::memory_order_acquire)) co_return co_await inner_->Write(buf);
    // The announced Content-Length covers this first buffer only; later writes add nothing to it.
    std::string head = RequestHead(buf.size());
    std::vector<std::byte> out(head.size() + buf.size());
    std::memcpy(out.data(), head.data(), head.size());
    std::memcpy(out.data() + head.size(), buf.data(), buf.size());
    if (Error e = co_await net::WriteAll(*inner_, out)) co_return Fail(e);
    // Set only after the whole head and payload went out; the release pairs with the acquire loads
    // in Write and WriterReplaceable.
    whandshake_.store(true, std::memory_order_release);
    // The head is left out of the count, which has to match the caller's own bytes.
    co_return buf.size();
  }

  // Reads go through the head reader, writes are plain once the head is out.
  bool ReaderReplaceable() const override { return reader_ && reader_->Buffered() == 0; }
  bool ReaderPossiblyReplaceable() const override { return !reader_ || reader_->Buffered() > 0; }
  bool WriterReplaceable() const override { return whandshake_.load(std::memory_order_acquire); }
  std::span<const std::byte> ReadCached() override {
    return reader_ ? reader_->TakeBuffered() : std::span<const std::byte>();
  }

 private:
  std::string RequestHead(size_t body) const {
    const std::string path = cfg_.Path.empty() ? "/" : Pick(cfg_.Path);
    std::string host = cfg_.Host;
    if (auto it = cfg_.Headers.find("Host"); it != cfg_.Headers.end() && !it->second.empty()) host = Pick(it->second);
    // A colon marks the host as an IPv6 literal: "::1" gives "[::1]:80", while "origin.example"
    // gives "origin.example:80".
    const std::string hostport = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":80";
    const std::string method = cfg_.Method.empty() ? "GET" : cfg_.Method;
    std::string out = method + " " + path + " HTTP/1.1\r\nHost: " + hostport + "\r\n";
    for (const auto& [key, values] : cfg_.Headers) {
      const std::string canonical = CanonicalHeaderKey(key);
      // This method writes both of these itself, so configured copies are dropped rather than sent
      // twice.
      if (canonical == "Host" || canonical == "Content-Length") continue;
      // A header listed with no value is sent empty.
      out += canonical + ": " + (values.empty() ? std::string() : Pick(values)) + "\r\n";
    }
    out += Sprintf("Content-Length: %d\r\n\r\n", body);
    return out;
  }

  HTTPConfig cfg_;
  std::shared_ptr<net::BufferedReader> reader_;
  std::atomic<bool> whandshake_{false};
};

}  // namespace

net::NetConnPtr StreamHTTPConn(net::NetConnPtr conn, HTTPConfig cfg) {
  return std::make_shared<HTTPConn>(std::move(conn), std::move(cfg));
}

}  // namespace harlix::transport::vmess
