// DNS messages (RFC 1035) with EDNS0 (RFC 6891): the record the resolver,
// the upstream clients and the DNS server pass around, and its wire codec.
// Names are kept in presentation form ("example.org.", escapes for dots and
// odd bytes inside labels); record data is kept as wire bytes, with every
// compressed name inside the data of the well-known types expanded when the
// message is read, so a record never depends on the message it came from.
// The types live in namespace harlix::dns, where the resolver front's
// contracts expect the message type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"

namespace harlix::dns {

namespace type {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kNS = 2;
inline constexpr std::uint16_t kCNAME = 5;
inline constexpr std::uint16_t kSOA = 6;
inline constexpr std::uint16_t kPTR = 12;
inline constexpr std::uint16_t kMX = 15;
inline constexpr std::uint16_t kTXT = 16;
inline constexpr std::uint16_t kAAAA = 28;
inline constexpr std::uint16_t kSRV = 33;
inline constexpr std::uint16_t kDNAME = 39;
inline constexpr std::uint16_t kOPT = 41;
inline constexpr std::uint16_t kSVCB = 64;
inline constexpr std::uint16_t kHTTPS = 65;
inline constexpr std::uint16_t kANY = 255;
}  // namespace type

inline constexpr std::uint16_t kClassINET = 1;
inline constexpr std::uint16_t kClassCHAOS = 3;

namespace rcode {
inline constexpr int kSuccess = 0;
inline constexpr int kFormatError = 1;
inline constexpr int kServerFailure = 2;
inline constexpr int kNameError = 3;
inline constexpr int kNotImplemented = 4;
inline constexpr int kRefused = 5;
}  // namespace rcode

inline constexpr int kOpcodeQuery = 0;
inline constexpr std::uint16_t kEdns0Subnet = 8;  // the client-subnet option code
inline constexpr size_t kMinMsgSize = 512;
inline constexpr size_t kMaxMsgSize = 65535;

// "A", "AAAA", "HTTPS", ..., or "TYPE<n>" for a type without a mnemonic.
std::string TypeString(std::uint16_t t);
// "IN", "CH", ..., or "CLASS<n>".
std::string ClassString(std::uint16_t c);
// "NOERROR", "SERVFAIL", "REFUSED", ..., or the number.
std::string RcodeString(int rc);

// Appends "." unless the name already ends with one.
std::string Fqdn(std::string_view name);

struct Question {
  std::string name;  // presentation form, as received
  std::uint16_t qtype = 0;
  std::uint16_t qclass = kClassINET;

  // ";example.org.\tIN\t A": the name as received, the class and the type.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

struct EdnsOption {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

// One resource record. For OPT the class is the UDP payload size, the TTL
// holds the extended code, version and flags, and `options` the options
// (its `rdata` is then unused).
struct RR {
  std::string name;
  std::uint16_t rtype = 0;
  std::uint16_t rclass = kClassINET;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;
  std::vector<EdnsOption> options;

  // A or AAAA data as an address: 4 bytes IPv4, 16 bytes IPv6 (a mapped
  // IPv4 address unmapped); unset for any other length.
  netip::Addr Address() const;
  // The name of a CNAME, DNAME, NS or PTR record; empty for other types.
  std::string Target() const;
  friend bool operator==(const RR&, const RR&) = default;
};

RR NewA(std::string name, std::uint32_t ttl, const netip::Addr& ip);
RR NewAAAA(std::string name, std::uint32_t ttl, const netip::Addr& ip);
RR NewCNAME(std::string name, std::uint32_t ttl, std::string_view target);
RR NewTXT(std::string name, std::uint32_t ttl, const std::vector<std::string>& texts);
// An OPT record with the given UDP payload size and no options.
RR NewOPT(std::uint16_t udp_size);

class Msg;
using MsgPtr = std::shared_ptr<Msg>;

class Msg {
 public:
  std::uint16_t id = 0;
  bool response = false;
  int opcode = kOpcodeQuery;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  int rcode = rcode::kSuccess;  // with the extended bits of an OPT record
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;
  // Pack compresses owner and question names.
  bool compress = false;

  // A query for `name` (made fully qualified) and `qtype`, class IN, with a
  // random id and recursion desired.
  static Msg Query(std::string_view name, std::uint16_t qtype);
  // Reads a whole message; malformed input gives an error, never a crash.
  static Result<Msg> Unpack(std::span<const std::uint8_t> wire);
  static Result<Msg> Unpack(std::span<const std::byte> wire);

  Result<std::vector<std::uint8_t>> Pack() const;
  // Packs into `out` when it fits; returns the length or an error for a
  // message larger than `out`.
  Result<size_t> PackInto(std::span<std::uint8_t> out) const;

  // Makes this message the reply header of `query`: id, response flag,
  // opcode and, for a standard query, recursion-desired and checking-disabled.
  void SetReplyHeader(const Msg& query);
  // The OPT record of the additional section, or null.
  RR* IsEdns0();
  const RR* IsEdns0() const;
  // Cuts the message so that it packs into `size` bytes the way a server
  // answers over UDP: records that do not fit are dropped (the OPT record is
  // kept), and the truncated flag is set when an answer or authority record
  // had to go.
  void Truncate(size_t size);

  // The first question's text, "" when there is none.
  std::string QuestionString() const;
};

// Mutable copy of a message handed from one task to another.
inline MsgPtr Copy(const Msg& m) { return std::make_shared<Msg>(m); }

// The reply to `query` with no records: its id, the response flag, its
// opcode, for a standard query the recursion-desired and checking-disabled
// flags, its first question, the code given.
Msg ReplyTo(const Msg& query, int rc);

// A fresh random message id.
std::uint16_t NewID();

}  // namespace harlix::dns
