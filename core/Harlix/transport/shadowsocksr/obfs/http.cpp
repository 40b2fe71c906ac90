// http_simple and http_post: the first write becomes one HTTP request whose
// path carries the first bytes URL-encoded; the head of the server's first
// answer is skipped.
#include <algorithm>
#include <cstring>

#include "Harlix/common/pool/alloc.h"
#include "Harlix/transport/shadowsocksr/obfs/obfs_internal.h"
#include "Harlix/transport/shadowsocksr/tools/tools.h"

namespace harlix::transport::shadowsocksr::obfs {
namespace {

namespace tools = shadowsocksr::tools;
namespace pool = common::pool;

// Opens with the line end that closes the User-Agent value and closes with its own, so the next
// header can follow directly.
constexpr std::string_view kAccept =
    "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
constexpr std::string_view kBoundaryChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Searching resumes behind the inserted text, so a replacement that contains the pattern ("\n" to
// "\r\n") is not matched again without end. `from` must not be empty.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// `v` must not be empty, and the reference lives only as long as `v`.
template <class T>
const T& PickOne(const std::vector<T>& v) {
  return v[static_cast<size_t>(tools::Uniform(0, static_cast<std::int64_t>(v.size()) - 1))];
}

// Empty parts are kept and spaces are not trimmed. Text without a comma comes back as one element,
// so the result can go straight to PickOne.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

class HttpConn final : public WrappedConn {
 public:
  HttpConn(net::NetConnPtr c, BasePtr base, bool post)
      : WrappedConn(std::move(c)), base_(std::move(base)), post_(post) {}

  // Success reports the caller's byte count, not the longer request's. The flag is set only once
  // the whole request is out; from then on writes pass through unchanged.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (has_sent_header_) co_return co_await conn_->Write(buf);
    const std::string request = Request(buf);
    if (Error e = co_await net::WriteAll(*conn_, std::as_bytes(std::span(request)))) co_return Fail(e);
    has_sent_header_ = true;
    co_return buf.size();
  }

  // Bytes left over from the head's last read are served before the connection is read again,
  // which keeps the stream in order. A failed read leaves head_ as it is, so a later call goes on
  // gathering from there.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    if (!pending_.empty()) co_return Serve(buf);
    if (has_recv_header_) co_return co_await conn_->Read(buf);
    // The response head may come in several reads: it is gathered whole
    // before the payload behind it is served.
    pool::Bytes chunk = pool::Get(kMaxHead);
    while (true) {
      auto n = co_await conn_->Read(chunk.span());
      if (!n.has_value()) {
        pool::Put(std::move(chunk));
        co_return n;
      }
      const auto got = tools::AsView(chunk.span().first(*n));
      head_.insert(head_.end(), got.begin(), got.end());
      const std::string_view seen(reinterpret_cast<const char*>(head_.data()), head_.size());
      // The whole of head_ is searched, not just the new chunk, because the empty line may be
      // split between two reads.
      const size_t end = seen.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        has_recv_header_ = true;
        pending_.assign(head_.begin() + static_cast<std::ptrdiff_t>(end + 4), head_.end());
        head_.clear();
        head_.shrink_to_fit();
        break;
      }
      // Checked after the search, so a head completed by this read is still accepted.
      if (head_.size() > kMaxHead) {
        pool::Put(std::move(chunk));
        co_return Fail(errors::EndOfStream());
      }
    }
    pool::Put(std::move(chunk));
    // Nothing came behind the head, so Serve would return 0 bytes; the connection is read instead.
    if (pending_.empty()) co_return co_await conn_->Read(buf);
    co_return Serve(buf);
  }

 private:
  // Once the last byte is handed out the buffer is emptied and at_ reset, which is what switches
  // Read over to the connection.
  size_t Serve(std::span<std::byte> buf) {
    const size_t n = std::min(buf.size(), pending_.size() - at_);
    std::memcpy(buf.data(), pending_.data() + at_, n);
    at_ += n;
    if (at_ == pending_.size()) {
      pending_.clear();
      pending_.shrink_to_fit();
      at_ = 0;
    }
    return n;
  }

  std::string Request(std::span<const std::byte> data) const {
    size_t head = data.size();
    // `head` counts the bytes that go into the path. With a 16-byte IV, up to 110 bytes are all
    // encoded; 200 bytes give a path of 46 to 110 and leave 90 to 154 for the body. The threshold
    // equals the largest draw, so `head` stays below data.size().
    if (data.size() > static_cast<size_t>(base_->IVSize) + 30 + 64) {
      head = static_cast<size_t>(base_->IVSize) + 30 + static_cast<size_t>(tools::Uniform(0, 64));
    }
    std::string hosts = base_->Host;
    std::string custom;
    if (!base_->Param.empty()) {
      const size_t hash = base_->Param.find('#');
      if (hash != std::string::npos) {
        hosts = base_->Param.substr(0, hash);
        // Real line feeds are converted first, then the two-character form "\n". The other way
        // round, the line feeds just inserted would get a second carriage return.
        custom = ReplaceAll(ReplaceAll(base_->Param.substr(hash + 1), "\n", "\r\n"), "\\n", "\r\n");
      } else {
        hosts = base_->Param;
      }
    }
    // The list is a temporary, so the chosen host is copied before it goes away.
    const std::string host = PickOne(SplitComma(hosts));

    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = post_ ? "POST /" : "GET /";
    out.reserve(out.size() + head * 3 + 512 + data.size());
    for (size_t i = 0; i < head; ++i) {
      const auto b = std::to_integer<unsigned>(data[i]);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    out += " HTTP/1.1\r\nHost: ";
    out += host;
    if (base_->Port != 80) out += ":" + std::to_string(base_->Port);
    out += "\r\n";
    // Custom headers replace the whole browser head, for http_post its Content-Type too.
    if (!custom.empty()) {
      out += custom;
      out += "\r\n\r\n";
    } else {
      out += "User-Agent: ";
      out += PickOne(UserAgents());
      out += kAccept;
      if (post_) {
        out += "Content-Type: multipart/form-data; boundary=";
        for (int i = 0; i < 32; ++i) out += kBoundaryChars[static_cast<size_t>(tools::Uniform(0, 61))];
        out += "\r\n";
      }
      out += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
    }
    out.append(reinterpret_cast<const char*>(data.data()) + head, data.size() - head);
    return out;
  }

  BasePtr base_;
  bool post_;
  bool has_sent_header_ = false;
  bool has_recv_header_ = false;
  std::vector<std::uint8_t> head_;
  std::vector<std::uint8_t> pending_;
  size_t at_ = 0;
};

}  // namespace

net::NetConnPtr NewHttpConn(net::NetConnPtr c, BasePtr base, bool post) {
  return std::make_shared<HttpConn>(std::move(c), std::move(base), post);
}

}  // namespace harlix::transport::shadowsocksr::obfs
