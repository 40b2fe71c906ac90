/*
 * Builds the NTP request and turns the server's answer into a clock offset. The send time ties the
 * two halves together: MakeRequest writes it into the packet, and ParseResponse needs the very
 * same value to recognise the server's echo. Nothing is kept between calls, so the caller holds
 * that time. An answer has to pass the header checks before its time stamps are decoded.
 */
#include "Harlix/ntp/packet.h"

#include "Harlix/common/errors/format.h"

namespace harlix::ntp {

namespace {

// Seconds from 1900-01-01 (NTP's era 0) to 1970-01-01.
constexpr std::uint64_t kNtpEpochOffset = 2208988800ULL;
constexpr std::uint8_t kVersion = 4;
constexpr std::uint8_t kModeClient = 3;
constexpr std::uint8_t kModeServer = 4;
constexpr std::uint8_t kLeapNotInSync = 3;

std::uint64_t Read64(std::span<const std::byte> d, size_t at) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | std::to_integer<std::uint8_t>(d[at + i]);
  return v;
}

void Write64(std::span<std::byte> d, size_t at, std::uint64_t v) {
  for (size_t i = 0; i < 8; ++i) d[at + i] = std::byte(static_cast<std::uint8_t>(v >> (56 - 8 * i)));
}

}  // namespace

std::uint64_t ToNtpTime(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::uint64_t secs = static_cast<std::uint64_t>(ns / 1'000'000'000) + kNtpEpochOffset;
  // The remainder is below 2^30, so shifting it left by 32 cannot overflow 64 bits. Half a second,
  // 500'000'000 ns, becomes 0x80000000.
  std::uint64_t frac = (static_cast<std::uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000;
  return (secs << 32) | frac;
}

SysTime FromNtpTime(std::uint64_t v) {
  // Era 1 begins in 2036: a small seconds value is read in the next era.
  std::int64_t secs = static_cast<std::int64_t>(v >> 32);
  // For example, a seconds value of 0 ends up as 2^32 - 2208988800 = 2085978496 seconds after
  // 1970.
  if (secs < static_cast<std::int64_t>(kNtpEpochOffset)) secs += std::int64_t{1} << 32;
  secs -= static_cast<std::int64_t>(kNtpEpochOffset);
  std::int64_t nanos = static_cast<std::int64_t>(((v & 0xffffffffULL) * 1'000'000'000) >> 32);
  return SysTime(
      std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::array<std::byte, kPacketSize> MakeRequest(SysTime transmit) {
  std::array<std::byte, kPacketSize> p{};
  p[0] = std::byte((kVersion << 3) | kModeClient);
  Write64(p, 40, ToNtpTime(transmit));
  return p;
}

Result<Response> ParseResponse(std::span<const std::byte> data, SysTime sent, SysTime received) {
  if (data.size() < kPacketSize) return Fail(Errorf("invalid NTP response length %d", data.size()));
  auto first = std::to_integer<std::uint8_t>(data[0]);
  if ((first & 7) != kModeServer) return Fail(Errorf("invalid NTP response mode %d", first & 7));
  std::uint8_t stratum = std::to_integer<std::uint8_t>(data[1]);
  // Stratum 0 carries no time, only a four-character reason in bytes 12 to 15, so it is reported
  // before the leap and time stamp checks.
  if (stratum == 0) {
    std::string code;
    for (size_t i = 12; i < 16; ++i) code += static_cast<char>(std::to_integer<std::uint8_t>(data[i]));
    return Fail(Errorf("kiss of death received: %s", code));
  }
  if ((first >> 6) == kLeapNotInSync) return Fail(Error::New("NTP server clock not synchronized"));
  // The server echoes our transmit time stamp: anything else answers another request.
  if (Read64(data, 24) != ToNtpTime(sent)) return Fail(Error::New("NTP response does not match the request"));
  std::uint64_t rx = Read64(data, 32), tx = Read64(data, 40);
  if (rx == 0 || tx == 0) return Fail(Error::New("invalid NTP response time stamps"));
  SysTime t2 = FromNtpTime(rx), t3 = FromNtpTime(tx);
  // Averaging both directions cancels the travel time if it is equal each way. With sent = 0, t2 =
  // 2010, t3 = 2011 and received = 21 ms, this gives (2010 + 1990) / 2 = 2000 ms.
  auto offset = ((t2 - sent) + (t3 - received)) / 2;
  return Response{t3, std::chrono::duration_cast<std::chrono::nanoseconds>(offset)};
}

}  // namespace harlix::ntp
