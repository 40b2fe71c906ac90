// The AnyTLS padding scheme: a small key=value text that says how long the
// preamble's zero block is and into which record sizes the first packets
// of a session are cut. Parsed once into an immutable factory that any
// number of sessions draw sizes from.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/atomic/shared_value.h"

namespace harlix::transport::anytls {

// Lines "key=value" joined by single line feeds.
using StringMap = std::map<std::string, std::string>;
// One line per entry, joined by line feeds.
std::string StringMapToBytes(const StringMap& m);
// Splits at line feeds and each line at its first "="; lines without "="
// are ignored, a repeated key keeps its last value. No trimming.
StringMap StringMapFromBytes(std::string_view text);

// The record-size list's check mark: stop here when nothing is left.
inline constexpr std::int64_t kCheckMark = -1;

inline constexpr std::string_view kDefaultPaddingScheme =
    "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

class PaddingFactory {
 public:
  // Nothing when the text has no valid "stop".
  static std::shared_ptr<const PaddingFactory> New(std::string_view raw);

  // The sizes for packet `n`: sizes above 0 and check marks; empty when the
  // scheme has no line for it. Ranges lo-hi draw from [lo, hi).
  std::vector<std::int64_t> GenerateRecordPayloadSizes(std::uint32_t n) const;

  const std::string& RawScheme() const { return raw_; }
  std::uint32_t Stop() const { return stop_; }
  // MD5 of the raw text, 32 lower-case hexadecimal digits.
  const std::string& Md5() const { return md5_; }

 private:
  StringMap scheme_;
  std::string raw_;
  std::uint32_t stop_ = 0;
  std::string md5_;
};
using PaddingFactoryPtr = std::shared_ptr<const PaddingFactory>;

// The current scheme of a client or a server, shared by all its sessions.
using PaddingSlot = common::atomic::SharedValue<PaddingFactory>;
using PaddingSlotPtr = std::shared_ptr<PaddingSlot>;

// Stores the factory of `raw` in `slot`; false (slot unchanged) when the
// text is not a valid scheme.
bool UpdatePaddingScheme(std::string_view raw, PaddingSlot& slot);
// A slot holding the default scheme.
PaddingSlotPtr NewDefaultPaddingSlot();

// The lower-case hexadecimal MD5 of `data`.
std::string Md5Hex(std::string_view data);

}  // namespace harlix::transport::anytls
