/*
 * Builds the function that turns provider content into proxies. NewProxiesParser splits and
 * compiles the patterns once and returns a closure that can be run on each new content. The
 * closure reads the document through ReadProxiesDocument, which falls back to share links, then
 * selects entries by type and name, rewrites their keys and hands each to ParseProxy. Selection
 * uses the name from the document; renaming comes after it.
 */
#include "Harlix/adapter/provider/proxies_parser.h"

#include <set>

// Must come before pcre2.h, which uses it to map the plain pcre2_ names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "Harlix/adapter/parser.h"
#include "Harlix/adapter/provider/name_pattern.h"
#include "Harlix/common/convert/convert.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/structure/yaml.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/log/log.h"

namespace harlix::adapter::provider {
namespace {

// Replaces every match of pattern in subject; target may refer to groups, so "-(\\d)" with " #$1"
// turns "JP-1" into "JP #1". The pattern is compiled on each call, so a bad one shows up here and
// not when the parser is built.
Result<std::string> ReplaceAll(const std::string& pattern, const std::string& target, const std::string& subject) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &err, &off, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    return Fail(Error::New(reinterpret_cast<const char*>(msg)));
  }
  // The extra 256 bytes are a guess that spares most short names a second run.
  std::string out(subject.size() + 256, '\0');
  PCRE2_SIZE len = out.size();
  int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                            reinterpret_cast<PCRE2_SPTR>(target.data()), target.size(),
                            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
  // With the overflow flag, PCRE2 goes on after the buffer is full and puts the needed size,
  // closing zero included, in len. One retry with that size is therefore enough.
  if (rc == PCRE2_ERROR_NOMEMORY) {
    out.resize(len);
    rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                          PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(target.data()),
                          target.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
  }
  pcre2_code_free(code);
  // A result of 0 means no match, and out then holds the unchanged subject; negative values are
  // the errors.
  if (rc < 0) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(rc, msg, sizeof msg);
    return Fail(Error::New(reinterpret_cast<const char*>(msg)));
  }
  // On success len leaves out the closing zero, so this cuts the buffer to the text itself.
  out.resize(len);
  return out;
}

// The provider document: YAML with a `proxies` list, or else a share-link
// subscription whose proxies make that list. A text that is neither fails
// with both errors, YAML first.
Result<structure::Value> ReadProxiesDocument(std::span<const std::uint8_t> content) {
  // The configuration's reader: bounded in depth and in what aliases expand to.
  auto doc = structure::ReadYAML(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  Error yaml_err;
  if (!doc.has_value()) {
    yaml_err = doc.error();
  } else if (!doc->IsMap() && !doc->IsNull()) {
    // A lone text (a subscription, an HTML page) is no provider document.
    yaml_err = Errorf("yaml: unmarshal error: the document is a %s, not a mapping", doc->KindName());
  } else if (const structure::Value* list = doc->IsMap() ? doc->AsMap().Find("proxies") : nullptr;
             list != nullptr && !list->IsList() && !list->IsNull()) {
    yaml_err = Errorf("yaml: unmarshal error: `proxies` is a %s, not a list", list->KindName());
  } else {
    // An empty document, or a mapping whose proxies key is missing or null, also leaves here; the
    // caller reports the missing field, and share links aren't tried.
    return doc;
  }
  auto converted = common::convert::ConvertsV2Ray(content);
  if (!converted.has_value()) return Fail(Errorf("%w, %w", yaml_err, converted.error()));
  structure::List proxies;
  proxies.reserve(converted->size());
  for (auto& m : *converted) proxies.emplace_back(std::move(m));
  // Wrapped in the same shape as a YAML document, so the caller filters and overrides links like
  // any other entry.
  return structure::Value(structure::Map{{"proxies", std::move(proxies)}});
}

}  // namespace

Result<ProxiesParser> NewProxiesParser(const std::string& filter, const std::string& exclude_filter,
                                       const std::string& exclude_type, const std::string& dialer_proxy,
                                       OverrideOption ov) {
  std::vector<std::string> exclude_types;
  // "http|socks5" gives two types. An empty text must skip the loop, which would otherwise push
  // one empty type and so turn on the type check below.
  if (!exclude_type.empty()) {
    size_t start = 0;
    while (true) {
      const size_t bar = exclude_type.find('|', start);
      exclude_types.push_back(exclude_type.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  std::vector<NamePattern> excludes;
  if (!exclude_filter.empty()) {
    for (const auto& part : SplitBacktick(exclude_filter, false)) {
      auto p = NamePattern::Compile(part);
      if (!p.has_value()) return Fail(Errorf("invalid excludeFilter regex: %w", p.error()));
      excludes.push_back(std::move(*p));
    }
  }
  std::vector<NamePattern> filters;
  // There is no guard for an empty filter here: the closure walks the list once per pattern, so
  // even an empty filter must yield one pattern for anything to be selected.
  for (const auto& part : SplitBacktick(filter, false)) {
    auto p = NamePattern::Compile(part);
    if (!p.has_value()) return Fail(Errorf("invalid filter regex: %w", p.error()));
    filters.push_back(std::move(*p));
  }
  // Everything is captured by value, so the closure can outlive the arguments it was built from.
  return [filter, exclude_types, excludes, filters, dialer_proxy,
          ov](std::span<const std::uint8_t> content) -> Result<std::vector<constant::ProxyPtr>> {
    auto doc = ReadProxiesDocument(content);
    if (!doc.has_value()) return Fail(doc.error());
    const structure::Value* list = doc->IsMap() ? doc->AsMap().Find("proxies") : nullptr;
    if (list == nullptr || !list->IsList()) return Fail(Error::New("file must have a `proxies` field"));
    // Holds names as they stand in the document, before renaming, and is shared by all filters: a
    // repeated name, or one that matches two filters, is taken once.
    std::set<std::string> taken;
    std::vector<constant::ProxyPtr> out;
    Error first_failure;
    // Filters form the outer loop, so the result is grouped by pattern in filter order, and by
    // document order within each group.
    for (const auto& re : filters) {
      for (size_t idx = 0; idx < list->AsList().size(); ++idx) {
        const structure::Value& item = list->AsList()[idx];
        if (!item.IsMap()) continue;
        // Works on a copy, because the same item may be looked at again for the next filter.
        structure::Map entry = item.AsMap();
        const structure::Value* type = entry.Find("type");
        if (!exclude_types.empty()) {
          // With a type exclusion set, an entry without a text type is dropped silently; without
          // one it goes on to ParseProxy.
          if (type == nullptr || !type->IsString()) continue;
          bool excluded = false;
          for (const auto& t : exclude_types) excluded = excluded || common::utils::EqualFoldAscii(t, type->AsString());
          if (excluded) continue;
        }
        const structure::Value* name_v = entry.Find("name");
        if (name_v == nullptr || !name_v->IsString()) continue;
        // Copied out, because the name key is overwritten below while taken needs the original.
        const std::string name = name_v->AsString();
        bool excluded = false;
        for (const auto& ex : excludes) excluded = excluded || ex.Match(name);
        if (excluded) continue;
        if (!filter.empty() && !re.Match(name)) continue;
        if (taken.contains(name)) continue;
        if (!dialer_proxy.empty()) entry.Set("dialer-proxy", dialer_proxy);
        std::string new_name = name;
        if (!ov.additional_prefix.empty()) new_name = ov.additional_prefix + new_name;
        if (!ov.additional_suffix.empty()) new_name = new_name + ov.additional_suffix;
        // The replacements see the name with prefix and suffix already on: with the prefix "[a] ",
        // a pattern "^HK" no longer matches "HK-1".
        for (const auto& r : ov.proxy_name) {
          auto replaced = ReplaceAll(r.pattern, r.target, new_name);
          // A failed replacement ends the whole list, unlike an entry that cannot be built, which
          // is skipped.
          if (!replaced.has_value()) return Fail(Errorf("proxy name replace error: %w", replaced.error()));
          new_name = std::move(*replaced);
        }
        entry.Set("name", new_name);
        // Written last, so a key given here wins over the dialer-proxy and even the name set
        // above.
        for (const auto& [k, v] : ov.extra) entry.Set(k, v);
        auto proxy = harlix::adapter::ParseProxy(entry);
        if (!proxy.has_value()) {
          // A node that cannot be built is left out, said in the log, and
          // the rest of the list loads: one setting of one node must not
          // empty a whole subscription.
          Error e = Errorf("proxy %d error: %w", static_cast<int>(idx), proxy.error());
          log::Warnln("[Provider] %s left out: %s", new_name, e.Text());
          // The log line above needs e, so it is moved from afterwards.
          if (!first_failure) first_failure = std::move(e);
          taken.insert(name);  // tried once, not again for the next filter
          continue;
        }
        taken.insert(name);
        out.push_back(*proxy);
      }
    }
    if (out.empty()) {
      // A build error tells more than the general text, so it goes first; the other two messages
      // apply when no entry got as far as being built.
      if (first_failure) return Fail(first_failure);
      return Fail(Error::New(filter.empty() ? "file doesn't have any proxy"
                                            : "doesn't match any proxy, please check your filter"));
    }
    return out;
  };
}

}  // namespace harlix::adapter::provider
