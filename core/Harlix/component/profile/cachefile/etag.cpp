/*
 * Turns an ETag record into MessagePack and back. Encoding writes the map, the hash and the text
 * with msgpuck into an oversized buffer, trims it, and appends the timestamp by hand. Decoding
 * walks the map entry by entry, checks that a key and its value lie wholly within the input before
 * reading them, and fills the caller's record as it goes. The timestamp helpers convert between
 * the clock's single nanosecond count and separate seconds and nanoseconds, with the nanoseconds
 * kept between 0 and 999,999,999.
 */
#include "Harlix/component/profile/cachefile/etag.h"

#include <msgpuck.h>

#include <cstring>
#include <limits>
#include <string_view>

namespace harlix::component::profile::cachefile {

namespace {

// As a signed byte this is the 0xff that PutTimestamp writes after each lead byte.
constexpr std::int8_t kTimestampExt = -1;

// Most significant byte first: 0x65920080 in 4 bytes gives 65 92 00 80.
void PutBE(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Each char is made unsigned before it is merged; a negative one would be sign-extended and
// overwrite the bytes already collected.
std::uint64_t GetBE(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

// The timestamp extension: 32-bit seconds when there are no nanoseconds and
// the seconds fit 32 unsigned bits, 30-bit nanoseconds and 34-bit seconds
// when the seconds fit, else 32-bit nanoseconds and 64-bit signed seconds.
// msgpuck has no extension helpers, so the frame is written here.
void PutTimestamp(std::vector<std::uint8_t>& out, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t nsec = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Half a
  // second before it gives 0 and -500,000,000, which becomes -1 second and +500,000,000.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  if (sec >= 0 && (sec >> 34) == 0) {
    if (nsec == 0 && (sec >> 32) == 0) {
      out.insert(out.end(), {0xd6, 0xff});
      PutBE(out, static_cast<std::uint64_t>(sec), 4);
      return;
    }
    out.insert(out.end(), {0xd7, 0xff});
    // nsec is below 1,000,000,000 and so fits the 30 bits above the 34 for the seconds; neither
    // part can spill into the other.
    PutBE(out, (static_cast<std::uint64_t>(nsec) << 34) | static_cast<std::uint64_t>(sec), 8);
    return;
  }
  out.insert(out.end(), {0xc7, 12, 0xff});
  PutBE(out, static_cast<std::uint64_t>(nsec), 4);
  PutBE(out, static_cast<std::uint64_t>(sec), 8);
}

Error Bad(std::string_view what) { return Error::New("msgpack: " + std::string(what)); }

// Reads a timestamp extension at `*p` (already checked to be a whole value).
Error GetTimestamp(const char** p, std::chrono::system_clock::time_point& out) {
  const auto lead = static_cast<std::uint8_t>(**p);
  std::uint32_t len = 0;
  int head = 0;
  switch (lead) {
    case 0xd6:
      len = 4, head = 1;
      break;
    case 0xd7:
      len = 8, head = 1;
      break;
    case 0xc7:
      // This form carries its length in a byte of its own, which moves the type byte from index 1
      // to index 2.
      len = static_cast<std::uint8_t>((*p)[1]), head = 2;
      break;
    default:
      return Bad("Time is not a timestamp");
  }
  if (static_cast<std::int8_t>((*p)[head]) != kTimestampExt) return Bad("Time is not a timestamp");
  const char* body = *p + head + 1;
  std::int64_t sec = 0, nsec = 0;
  if (len == 4) {
    sec = static_cast<std::int64_t>(GetBE(body, 4));
  } else if (len == 8) {
    const std::uint64_t v = GetBE(body, 8);
    nsec = static_cast<std::int64_t>(v >> 34);
    sec = static_cast<std::int64_t>(v & ((std::uint64_t{1} << 34) - 1));
  } else if (len == 12) {
    nsec = static_cast<std::int64_t>(GetBE(body, 4));
    sec = static_cast<std::int64_t>(GetBE(body + 4, 8));
  } else {
    return Bad("bad timestamp length");
  }
  // A 30-bit field can hold up to 1,073,741,823 and the 32-bit one more, so an out-of-range count
  // is possible in the input and is refused.
  if (nsec >= 1'000'000'000) return Bad("bad timestamp nanoseconds");
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr std::int64_t kMaxSec = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The bound is one whole second inside the clock's limit, so multiplying by 1,000,000,000 and
  // adding nsec cannot overflow below.
  if (sec > kMaxSec || sec < -kMaxSec) return Bad("timestamp out of range");
  *p = body + len;
  // Assigned only after every check has passed, so a bad timestamp leaves the caller's time as it
  // was.
  out = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(sec * 1'000'000'000 + nsec)));
  return {};
}

}  // namespace

std::vector<std::uint8_t> EncodeEtagWithHash(const EtagWithHash& e) {
  // msgpuck does not check for room. The map header, three keys, hash and largest string header
  // take at most 39 bytes, so 64 plus the text is enough.
  std::vector<std::uint8_t> out(64 + e.ETag.size());
  char* w = reinterpret_cast<char*>(out.data());
  w = mp_encode_map(w, 3);
  w = mp_encode_str(w, "Hash", 4);
  w = mp_encode_bin(w, reinterpret_cast<const char*>(e.Hash.data()), static_cast<std::uint32_t>(e.Hash.size()));
  w = mp_encode_str(w, "ETag", 4);
  w = mp_encode_str(w, e.ETag.data(), static_cast<std::uint32_t>(e.ETag.size()));
  w = mp_encode_str(w, "Time", 4);
  // The unused tail has to go before the timestamp, which is appended at the vector's end.
  out.resize(static_cast<size_t>(w - reinterpret_cast<char*>(out.data())));
  PutTimestamp(out, e.Time);
  return out;
}

Error DecodeEtagWithHash(std::span<const std::uint8_t> data, EtagWithHash& out) {
  const char* p = reinterpret_cast<const char*>(data.data());
  const char* const end = p + data.size();
  // The test for empty input comes first because the next one reads a byte.
  if (p == end || mp_typeof(*p) != MP_MAP || mp_check_map(p, end) > 0) return Bad("not a map");
  const std::uint32_t entries = mp_decode_map(&p);
  for (std::uint32_t i = 0; i < entries; ++i) {
    // Every key and value is checked whole before it is read.
    const char* key_end = p;
    // On success mp_check moves its pointer just past the value, which is how the end of the key,
    // and then of its value, is found.
    if (mp_check(&key_end, end) != 0) return Bad("truncated");
    const char* value = key_end;
    const char* value_end = value;
    if (mp_check(&value_end, end) != 0) return Bad("truncated");
    std::string_view key;
    // A key that is not text leaves the name empty, so it matches nothing below and its value is
    // skipped.
    if (mp_typeof(*p) == MP_STR) {
      std::uint32_t n = 0;
      const char* s = mp_decode_str(&p, &n);
      key = std::string_view(s, n);
    }
    if (key == "Hash") {
      if (mp_typeof(*value) != MP_BIN && mp_typeof(*value) != MP_STR) return Bad("Hash is not binary");
      std::uint32_t n = 0;
      const char* b = mp_decode_strbin(&value, &n);
      // The length is checked before the copy, which would otherwise overrun the fixed array or
      // fill only part of it.
      if (n != out.Hash.size()) return Bad("Hash is not 16 bytes");
      std::memcpy(out.Hash.data(), b, n);
    } else if (key == "ETag") {
      if (mp_typeof(*value) != MP_STR && mp_typeof(*value) != MP_BIN) return Bad("ETag is not text");
      std::uint32_t n = 0;
      const char* s = mp_decode_strbin(&value, &n);
      out.ETag.assign(s, n);
    } else if (key == "Time") {
      if (mp_typeof(*value) != MP_EXT) return Bad("Time is not a timestamp");
      if (Error err = GetTimestamp(&value, out.Time)) return err;
    }
    // Continues from the checked end whether or not the value was decoded, which is what skips
    // unknown keys. A repeated key overwrites the earlier value.
    p = value_end;
  }
  return {};
}

}  // namespace harlix::component::profile::cachefile
