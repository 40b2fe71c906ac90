/*
 * Reads and writes the two DNS records through one compile-time form each, with kebab-case keys,
 * so both directions share one key set; the lenient Dns reader ends in the strict fromJson.
 */
#include "app/models/dns.h"

#include "app/models/record_json.h"

namespace norvane {

namespace {

constexpr auto kFallbackFilterForm = jsonForm<FallbackFilter>(KeyCase::kebab);
constexpr auto kDnsForm = jsonForm<Dns>(KeyCase::kebab);

}  // namespace

FallbackFilter FallbackFilter::fromJson(const Json& json) { return kFallbackFilterForm.read(json); }

Json FallbackFilter::toJson() const { return kFallbackFilterForm.write(*this); }

Dns Dns::fromJson(const Json& json) { return kDnsForm.read(json); }

Dns Dns::safeDnsFromJson(const Json& json) { return safePartFromJson<Dns>(json, "dns"); }

Json Dns::toJson() const { return kDnsForm.write(*this); }

}  // namespace norvane
