/*
 * Builds hosts entries from configuration texts and answers lookups from them. An entry is either
 * an address list or an alias, and Search walks from alias to alias through the trie until it
 * reaches the kind asked for or a name with no entry. The system's hosts file is asked only for
 * addresses, and only when the table has no entry for the name.
 */
#include "Harlix/component/resolver/host.h"

#include "Harlix/common/utils/slice.h"
#include "Harlix/component/resolver/hosts/hosts.h"
#include "Harlix/component/resolver/random.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/component/settings/settings.h"

namespace harlix::component::resolver {

Result<netip::Addr> HostValue::RandIP() const {
  static const Error kNotAddresses = Error::New("value type is error", ErrorKind::kInvalid);
  // The empty list is ruled out here too, so RandomIndex gets a size of at least one.
  if (IsDomain || IPs.empty()) return Fail(kNotAddresses);
  return IPs[RandomIndex(IPs.size())];
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (domain.starts_with('.')) domain.remove_prefix(1);
  while (domain.ends_with('.')) domain.remove_suffix(1);
  // Checked after the outer dots are gone: ".example.org." becomes "example.org" and passes, while
  // "local." becomes "local" and fails.
  if (domain.find('.') == std::string_view::npos) return Fail(trie::ErrInvalidDomain());
  return HostValue{.IsDomain = true, .IPs = {}, .Domain = std::string(domain)};
}

Result<HostValue> NewHostValue(const YAML::Node& value) {
  auto texts = common::utils::ToStringSlice(value);
  if (!texts) return Fail(texts.error());
  return NewHostValue(*texts);
}

Result<HostValue> NewHostValue(std::span<const std::string> values) {
  // An empty list becomes the invalid-domain error, since "" holds no dot.
  if (values.empty()) return NewHostValueByDomain("");
  if (values.size() == 1) {
    if (auto ip = netip::Addr::Parse(values[0]))
      return HostValue{.IsDomain = false, .IPs = {ip->Unmap()}, .Domain = {}};
    return NewHostValueByDomain(values[0]);
  }
  HostValue v;
  for (const auto& text : values) {
    auto ip = netip::Addr::Parse(text);
    // Aliases are allowed only as a single value; one text that is no address fails the whole
    // list.
    if (!ip) return Fail(ip.error());
    v.IPs.push_back(ip->Unmap());
  }
  return v;
}

std::pair<std::optional<HostValue>, bool> Hosts::Search(std::string_view domain, bool want_alias) const {
  const trie::Node<HostValue>* node = trie_ ? trie_->Search(domain) : nullptr;
  if (node) {
    HostValue cur = node->Data();
    for (;;) {
      if (want_alias && cur.IsDomain) return {cur, true};
      const trie::Node<HostValue>* next = cur.Domain.empty() ? nullptr : trie_->Search(cur.Domain);
      if (!next) {
        // An alias whose target has no entry is returned with false when addresses were wanted, so
        // the caller still gets the target name. An address entry gives false when an alias was
        // wanted.
        bool found = cur.IsDomain == want_alias;
        return {std::move(cur), found};
      }
      cur = next->Data();
    }
  }
  if (!want_alias && !DisableSystemHosts() && settings::Current()->UseSystemHosts) {
    auto addrs = hosts::LookupStaticHost(domain);
    if (!addrs.empty()) {
      if (auto v = NewHostValue(addrs)) return {std::move(*v), true};
    }
  }
  return {std::nullopt, false};
}

}  // namespace harlix::component::resolver
