// An engine byte stream seen as an Asio stream (AsyncReadStream and
// AsyncWriteStream), so Beast's HTTP and WebSocket operations run over any
// engine connection. For .cpp files that use Asio or Beast; other headers
// should not include it. One read and one write may be pending at a time;
// the stream must outlive them. Operations ignore Asio cancellation: the
// connection's deadlines and Close end them.
#pragma once

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"

namespace harlix::component::http {

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // Operations run on the default runtime's executor.
  explicit Stream(net::NetConnPtr conn);

  executor_type get_executor() const { return executor_; }

  // Reads into the first non-empty buffer of `buffers`. The end of the
  // stream completes with asio::error::eof; any other failure of the
  // connection with an error of Category(), its engine error in LastError().
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() != 0) break;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(ReadInit{this}, token,
                                                                                            first);
  }

  // Writes the leading bytes of `buffers` (up to kMaxWrite) in one write of
  // the connection; failures as for reads.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(WriteInit{this}, token,
                                                                                            buffers);
  }

  // The connection's error behind the last failure of Category().
  const Error& LastError() const { return last_error_; }
  static const boost::system::error_category& Category();

 private:
  static constexpr std::size_t kMaxWrite = 64 << 10;

  struct ReadInit {
    Stream* self;
    void operator()(Handler handler, boost::asio::mutable_buffer buf) const {
      self->StartRead(buf, std::move(handler));
    }
  };
  struct WriteInit {
    Stream* self;
    template <class ConstBuffers>
    void operator()(Handler handler, const ConstBuffers& buffers) const {
      auto& out = self->out_;
      out.clear();
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && out.size() < kMaxWrite; ++it) {
        boost::asio::const_buffer b = *it;
        auto p = static_cast<const std::byte*>(b.data());
        out.insert(out.end(), p, p + std::min(b.size(), kMaxWrite - out.size()));
      }
      self->StartWrite(std::move(handler));
    }
  };

  void StartRead(boost::asio::mutable_buffer buf, Handler handler);
  void StartWrite(Handler handler);
  boost::system::error_code Failed(Error err);

  net::NetConnPtr conn_;
  executor_type executor_;
  std::vector<std::byte> out_;  // the bytes of the pending write
  Error last_error_;
};

}  // namespace harlix::component::http
