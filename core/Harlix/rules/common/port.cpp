/*
 * Builds rules that test a port or the DSCP value of a connection against a set of numeric ranges.
 * The factories parse the payload into ranges once, and Hit then only asks that set. The two kinds
 * treat an empty set differently: NewPort refuses it, while NewDSCP keeps it as a rule that hits
 * everything.
 */
#include "Harlix/rules/common/port.h"

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ranges.h"

namespace harlix::rules::common {
namespace {

using harlix::common::utils::IntRanges;

class Port final : public PlainRule {
 public:
  Port(constant::RuleType type, std::string_view payload, std::string_view adapter, IntRanges<std::uint16_t> ranges)
      : PlainRule(type, std::string(payload), std::string(adapter)), ranges_(std::move(ranges)) {}
  bool Hit(const constant::Metadata& m) const override {
    // The rule type picks the field, and any type other than kSrcPort and kInPort reads the
    // destination port.
    const std::uint16_t port = RuleType() == constant::RuleType::kSrcPort  ? m.src_port
                               : RuleType() == constant::RuleType::kInPort ? m.in_port
                                                                           : m.dst_port;
    return ranges_.Check(port);
  }

 private:
  const IntRanges<std::uint16_t> ranges_;
};

class DSCP final : public PlainRule {
 public:
  DSCP(std::string_view payload, std::string_view adapter, IntRanges<std::uint8_t> ranges)
      : PlainRule(RuleType::kDSCP, std::string(payload), std::string(adapter)), ranges_(std::move(ranges)) {}
  bool Hit(const constant::Metadata& m) const override { return ranges_.Check(m.dscp); }  // empty: all

 private:
  const IntRanges<std::uint8_t> ranges_;
};

}  // namespace

Result<RulePtr> NewPort(std::string_view ports, std::string_view adapter, RuleType type) {
  // Built once and used by both failures below: alone when there are no ranges, and wrapped
  // together with the parser's error when parsing fails.
  static const Error kPayloadRule = Error::New("payloadRule error", ErrorKind::kInvalid);
  auto ranges = harlix::common::utils::NewUnsignedRanges<std::uint16_t>(ports);
  if (!ranges) return Fail(Errorf("%w, %w", kPayloadRule, ranges.error()));
  if (ranges->empty()) return Fail(kPayloadRule);
  return std::make_shared<Port>(type, ports, adapter, std::move(*ranges));
}

Result<RulePtr> NewDSCP(std::string_view payload, std::string_view adapter) {
  auto ranges = harlix::common::utils::NewUnsignedRanges<std::uint8_t>(payload);
  if (!ranges) return Fail(Errorf("parse DSCP rule fail: %w", ranges.error()));
  for (const auto& r : *ranges) {
    // DSCP has six bits, but the ranges are parsed as 8-bit numbers, so 64 to 255 would get
    // through without this test. Both ends are checked, so a range that is only partly above 63 is
    // refused too.
    if (r.start > 63 || r.end > 63) {
      return Fail(Error::New("DSCP couldn't be negative or exceed 63", ErrorKind::kInvalid));
    }
  }
  return std::make_shared<DSCP>(payload, adapter, std::move(*ranges));
}

}  // namespace harlix::rules::common
