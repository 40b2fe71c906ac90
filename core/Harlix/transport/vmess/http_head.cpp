/*
 * Takes an HTTP head out of a buffered reader and turns it into fields with Boost.Beast. ReadHead
 * searches for the empty line and consumes the reader exactly up to it, so payload that arrived
 * together with the head stays there for the next Read. The two parse functions work on the
 * finished text: each passes it through Feed and copies the headers out under canonical keys.
 */
#include "Harlix/transport/vmess/http_head.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "Harlix/common/errors/format.h"

namespace harlix::transport::vmess {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// The end of the head in `s` (one past its empty line), or npos.
size_t HeadEnd(std::string_view s) {
  // Each newline is tested for a second one behind it, bare or after a carriage return. In
  // "A\r\n\r\n" the newline at index 2 matches the second form and gives 5, the full length.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n') continue;
    if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

template <class Fields>
Header CollectHeaders(const Fields& fields) {
  Header h;
  for (const auto& f : fields) {
    // Spellings that differ only in case share one key, so repeated headers gather in one list.
    h[CanonicalHeaderKey(std::string_view(f.name_string().data(), f.name_string().size()))].emplace_back(
        f.value().data(), f.value().size());
  }
  return h;
}

template <class Parser>
Error Feed(Parser& p, std::string_view head) {
  p.eager(false);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(head.data(), head.size()), ec);
  // need_more alone is not a failure; the is_header_done test below decides whether the head was
  // complete.
  if (ec && ec != bhttp::error::need_more) return Errorf("malformed HTTP head: %s", ec.message());
  if (!p.is_header_done()) return Error::New("malformed HTTP head", ErrorKind::kInvalid);
  return {};
}

}  // namespace

Task<Result<std::string>> ReadHead(net::BufferedReader& r, size_t max) {
  std::string head;
  size_t scanned = 0;
  for (;;) {
    if (r.Buffered() == 0) {
      // Waits for data only when nothing is buffered; the Peek below then takes just what is
      // already there.
      auto more = co_await r.Peek(1);
      if (!more) co_return Fail(more.error());
    }
    auto view = co_await r.Peek(r.Buffered());
    if (!view) co_return Fail(view.error());
    const size_t before = head.size();
    head.append(reinterpret_cast<const char*>(view->data()), view->size());
    // Look again from a little before the new bytes: the end may straddle.
    const size_t from = scanned > 2 ? scanned - 2 : 0;
    // Two old bytes are enough, since the longest ending, "\n\r\n", has three. With 100 bytes
    // scanned the search starts at 98.
    size_t end = HeadEnd(std::string_view(head).substr(from));
    if (end != std::string_view::npos) {
      end += from;
      // Drops only this view's share of the head: with 100 bytes held before and the end at 120,
      // 20 are discarded and the rest stays buffered.
      auto skipped = co_await r.Discard(end - before);
      if (!skipped) co_return Fail(skipped.error());
      head.resize(end);
      co_return head;
    }
    auto skipped = co_await r.Discard(view->size());
    if (!skipped) co_return Fail(skipped.error());
    scanned = head.size();
    // Bounds the memory used for a peer that never sends an empty line.
    if (head.size() > max) co_return Fail(Error::New("http: head too large", ErrorKind::kInvalid));
  }
}

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  bhttp::response_parser<bhttp::empty_body> p;
  p.skip(true);  // the head only; whatever follows belongs to the stream
  if (Error e = Feed(p, head)) return Fail(e);
  const auto& msg = p.get();
  ResponseHead out;
  out.status = static_cast<int>(msg.result_int());
  out.status_text = std::to_string(out.status) + " " + std::string(msg.reason());
  out.headers = CollectHeaders(msg);
  return out;
}

Result<RequestHead> ParseRequestHead(std::string_view head) {
  bhttp::request_parser<bhttp::empty_body> p;
  p.skip(true);
  if (Error e = Feed(p, head)) return Fail(e);
  const auto& msg = p.get();
  RequestHead out;
  out.method = std::string(msg.method_string());
  out.target = std::string(msg.target());
  out.headers = CollectHeaders(msg);
  return out;
}

}  // namespace harlix::transport::vmess
