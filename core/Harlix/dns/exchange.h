// One query and its answer over a connection the caller dialled: as one
// datagram on a datagram connection, with a two-byte length prefix on a
// stream (TCP, TLS).
#pragma once

#include "Harlix/common/net/conn.h"
#include "Harlix/dns/msg/msg.h"

namespace harlix::dns {

// Sends `m` and reads its answer within `limit` (the connection's read and
// write deadlines). On a datagram connection, answers with another id are
// skipped and the read buffer is the query's EDNS0 size when that is at
// least 512, else `udp_size` (at least 512). On a stream an answer with
// another id is an error.
Task<Result<MsgPtr>> ExchangeConn(net::NetConn& conn, bool stream, const Msg& m, size_t udp_size, Duration limit);

// The stream framing alone: one length-prefixed message out, one in.
Task<Error> WriteFramed(net::NetConn& conn, std::span<const std::uint8_t> wire);
// Reads one length-prefixed message of at most `max` bytes into `buf`
// (resized to fit); "dns: message too long" beyond.
Task<Error> ReadFramed(net::NetConn& conn, std::vector<std::uint8_t>& buf, size_t max = kMaxMsgSize);

}  // namespace harlix::dns
