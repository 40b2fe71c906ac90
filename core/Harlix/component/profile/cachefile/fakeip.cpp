/*
 * Keeps fake-IP bindings in one bucket per pool, with both directions side by side: a name maps to
 * the raw address bytes and the address bytes map to the name. Each direction is written by its
 * own call and transaction, so a full binding takes both. Failures of single writes are not passed
 * on to the caller; only flushing and closing return an error.
 */
#include "Harlix/component/profile/cachefile/fakeip.h"

#include <array>
#include <cstring>

#include "Harlix/component/profile/cachefile/cachefile.h"

namespace harlix::component::profile::cachefile {

std::string AddrBytes(const netip::Addr& ip) {
  if (!ip.IsValid()) return {};
  return std::string(reinterpret_cast<const char*>(ip.data()), static_cast<size_t>(ip.BitLen() / 8));
}

// The length alone decides the family, 4 or 16 bytes; anything else, such as the empty value of an
// invalid address, counts as not found.
std::pair<netip::Addr, bool> AddrFromBytes(std::string_view b) {
  if (b.size() == 4) {
    std::array<std::uint8_t, 4> a{};
    std::memcpy(a.data(), b.data(), 4);
    return {netip::Addr::From4(a), true};
  }
  if (b.size() == 16) {
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), b.data(), 16);
    return {netip::Addr::From16(a), true};
  }
  return {netip::Addr(), false};
}

std::pair<netip::Addr, bool> FakeIpStore::GetByHost(const std::string& host) {
  auto v = cache_->Get(bucketName_, Bytes(host));
  if (!v) return {netip::Addr(), false};
  return AddrFromBytes(*v);
}

void FakeIpStore::PutByHost(const std::string& host, const netip::Addr& ip) {
  // Held in a named local because Bytes only points into it, and it must stay alive until Update
  // has run the lambda.
  const std::string value = AddrBytes(ip);
  auto put = [&](CacheFile::Txn& t) { return t.Put(bucketName_, Bytes(host), Bytes(value)); };
  cache_->Update(put);
}

std::pair<std::string, bool> FakeIpStore::GetByIP(const netip::Addr& ip) {
  auto v = cache_->Get(bucketName_, Bytes(AddrBytes(ip)));
  if (!v) return {"", false};
  return {std::move(*v), true};
}

void FakeIpStore::PutByIP(const netip::Addr& ip, const std::string& host) {
  const std::string key = AddrBytes(ip);
  auto put = [&](CacheFile::Txn& t) { return t.Put(bucketName_, Bytes(key), Bytes(host)); };
  cache_->Update(put);
}

void FakeIpStore::DelByIP(const netip::Addr& ip) {
  const std::string key = AddrBytes(ip);
  auto del = [&](CacheFile::Txn& t) {
    // The name is read before its entry is deleted, since it is the key of the other direction.
    // One transaction covers both deletes, so no reader sees half a binding.
    const std::string host = t.Get(bucketName_, Bytes(key)).value_or("");
    int rc = t.Delete(bucketName_, Bytes(key));
    if (rc == 0 && !host.empty()) rc = t.Delete(bucketName_, Bytes(host));
    return rc;
  };
  cache_->Update(del);
}

Error FakeIpStore::FlushFakeIP() {
  // Both directions share the bucket, so one drop clears them together.
  auto drop = [&](CacheFile::Txn& t) { return t.Drop(bucketName_); };
  return cache_->Update(drop);
}

// Closes the whole cache file, not just this bucket, so stores of the other pool stop finding
// entries too.
Error FakeIpStore::Close() { return cache_->Close(); }

}  // namespace harlix::component::profile::cachefile
