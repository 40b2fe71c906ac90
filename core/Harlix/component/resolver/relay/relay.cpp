/*
 * Turns wire-format DNS queries into wire-format replies by unpacking them, handing them to
 * ServeMsg and packing what comes back. The datagram and stream entries share relayDnsPacket and
 * differ in the size limit. The stream loop reuses one pooled buffer for the query and its answer,
 * and takes a second one when an answer does not fit.
 */
#include "Harlix/component/resolver/relay/relay.h"

#include <cstring>

#include "Harlix/common/pool/alloc.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/dns/msg/msg.h"

namespace harlix::component::resolver::relay {

namespace {

// `m` packed into `area` when it fits, else into a block of its own.
Result<PackedAnswer> PackInto(const dns::Msg& m, std::span<std::byte> area) {
  // Packing ends in a separate block before the copy, so `area` may overlap the query's bytes.
  auto wire = m.Pack();
  if (!wire) return Fail(wire.error());
  const auto bytes = std::as_bytes(std::span(*wire));
  if (bytes.size() <= area.size()) {
    std::memcpy(area.data(), bytes.data(), bytes.size());
    return PackedAnswer(area, bytes.size());
  }
  return PackedAnswer(std::vector<std::byte>(bytes.begin(), bytes.end()));
}

void PutLength(std::byte* at, size_t n) {
  at[0] = static_cast<std::byte>(n >> 8);
  at[1] = static_cast<std::byte>(n & 0xff);
}

// Gives the stream buffer back and closes the connection however the relay ends.
struct StreamEnd {
  // The guard must be declared after the buffer it refers to, so that it is destroyed while the
  // buffer still exists.
  common::pool::Bytes& buf;
  net::NetConn& conn;
  ~StreamEnd() {
    common::pool::Put(std::move(buf));
    conn.Close();
  }
};

}  // namespace

Task<Result<PackedAnswer>> relayDnsPacket(ContextPtr ctx, std::span<const std::byte> query, std::span<std::byte> area,
                                          size_t limit) {
  auto unpacked = dns::Msg::Unpack(query);
  if (!unpacked) co_return Fail(unpacked.error());
  auto q = std::make_shared<dns::Msg>(std::move(*unpacked));
  auto served = co_await ServeMsg(std::move(ctx), q);
  if (!served) co_return PackInto(dns::ReplyTo(*q, dns::rcode::kServerFailure), area);

  dns::Msg& answer = **served;
  answer.SetReplyHeader(*q);
  // Only the first question is echoed, in place of whatever question the service put there.
  if (!q->question.empty()) answer.question.assign(q->question.begin(), q->question.begin() + 1);
  answer.compress = true;
  if (limit > 0) answer.Truncate(limit);
  co_return PackInto(answer, area);
}

Task<Result<PackedAnswer>> RelayDnsPacket(ContextPtr ctx, std::span<const std::byte> query, std::span<std::byte> area) {
  co_return co_await relayDnsPacket(std::move(ctx), query, area, kPacketAnswerLimit);
}

Task<Error> RelayDnsConn(ContextPtr ctx, net::NetConnPtr conn, Duration read_timeout) {
  common::pool::Bytes buf = common::pool::Get(kRelayBufferSize);
  StreamEnd end{buf, *conn};
  const std::span<std::byte> block = buf.span();
  std::array<std::byte, 2> prefix{};
  for (;;) {
    if (read_timeout > Duration::zero()) conn->SetReadDeadline(Clock::now() + read_timeout);
    if (Error err = co_await net::ReadFull(*conn, prefix)) co_return Error();
    const size_t n = (static_cast<size_t>(prefix[0]) << 8) | static_cast<size_t>(prefix[1]);
    // The prefix can announce up to 65535 bytes; checking it first keeps first(n) inside the
    // block.
    if (n > kRelayBufferSize) co_return Error();
    if (Error err = co_await net::ReadFull(*conn, block.first(n))) co_return Error();

    // The answer is packed behind a two-byte gap, so length and answer go
    // out in one write from the same buffer.
    auto [qctx, cancel] = Context::WithTimeout(ctx, kRelayQueryTimeout);
    // A limit of 0 turns truncation off, and the gap leaves 16384 - 2 = 16382 bytes for the
    // answer.
    auto answer = co_await relayDnsPacket(qctx, block.first(n), block.subspan(2), 0);
    cancel();
    if (!answer) co_return answer.error();
    const size_t len = answer->bytes().size();
    Error err;
    if (answer->InArea()) {
      PutLength(block.data(), len);
      err = co_await net::WriteAll(*conn, block.first(len + 2));
    } else {
      common::pool::Bytes out = common::pool::Get(static_cast<std::int64_t>(len + 2));
      PutLength(out.data(), len);
      std::memcpy(out.data() + 2, answer->bytes().data(), len);
      err = co_await net::WriteAll(*conn, out.span());
      common::pool::Put(std::move(out));
    }
    if (err) co_return err;
  }
}

}  // namespace harlix::component::resolver::relay
