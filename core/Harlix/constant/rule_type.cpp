/*
 * Turns a routing rule's numeric kind into the name shown for it. The enum in the header supplies
 * the number, the table here supplies the text, and String joins the two by position. Nothing but
 * order links them, so enum and table must change together.
 */
#include "Harlix/constant/rule_type.h"

#include <array>
#include <string_view>

#include "Harlix/constant/enum_text.h"

namespace harlix::constant {
namespace {
// Entry i names the enumerator with value i: kDomain is 0 and reads "Domain", kIPCIDR is 10 and
// reads "IPCIDR", kNOT is 32 and reads "NOT". A kind inserted in the middle of the enum needs its
// name at the same place here, or every later kind reports its neighbour's name. The size is
// written out, so a surplus name fails to compile, but a lacking one leaves an empty last entry
// without any error.
constexpr std::array<std::string_view, 33> kRuleTypeNames = {"Domain",
                                                             "DomainSuffix",
                                                             "DomainKeyword",
                                                             "DomainRegex",
                                                             "DomainWildcard",
                                                             "GeoSite",
                                                             "GeoIP",
                                                             "SrcGeoIP",
                                                             "IPASN",
                                                             "SrcIPASN",
                                                             "IPCIDR",
                                                             "SrcIPCIDR",
                                                             "IPSuffix",
                                                             "SrcIPSuffix",
                                                             "SrcPort",
                                                             "DstPort",
                                                             "InPort",
                                                             "DSCP",
                                                             "InUser",
                                                             "InName",
                                                             "InType",
                                                             "ProcessName",
                                                             "ProcessPath",
                                                             "ProcessNameRegex",
                                                             "ProcessPathRegex",
                                                             "RuleSet",
                                                             "Network",
                                                             "Uid",
                                                             "SubRules",
                                                             "Match",
                                                             "AND",
                                                             "OR",
                                                             "NOT"};
}  // namespace

// The fallback covers values outside the table, such as -1 or 33, which an int-built RuleType can
// hold.
std::string RuleType::String() const { return EnumName(kRuleTypeNames, value, "Unknown"); }

}  // namespace harlix::constant
