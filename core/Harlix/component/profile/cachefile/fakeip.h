// One fake-IP pool's bindings in the cache file: host name → address bytes
// (4 or 16, network order) and address bytes → host name, both in the
// pool's bucket.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"

namespace harlix::component::profile::cachefile {

class CacheFile;

class FakeIpStore {
 public:
  FakeIpStore(std::shared_ptr<CacheFile> cache, std::string bucket)
      : cache_(std::move(cache)), bucketName_(std::move(bucket)) {}

  // A 4-byte value is an IPv4 address, a 16-byte one IPv6; others are not found.
  std::pair<netip::Addr, bool> GetByHost(const std::string& host);
  // An invalid address is stored as an empty value.
  void PutByHost(const std::string& host, const netip::Addr& ip);
  std::pair<std::string, bool> GetByIP(const netip::Addr& ip);
  void PutByIP(const netip::Addr& ip, const std::string& host);
  // In one write: deletes the address and the host stored under it.
  void DelByIP(const netip::Addr& ip);
  // Empties the bucket; the write's error.
  Error FlushFakeIP();
  // Closes the whole cache file.
  Error Close();

  const std::string& bucketName() const { return bucketName_; }

 private:
  std::shared_ptr<CacheFile> cache_;
  std::string bucketName_;
};

// The stored form of an address and its reverse: 4 or 16 bytes, nothing
// for the invalid address; a value of another length is no address.
std::string AddrBytes(const netip::Addr& ip);
std::pair<netip::Addr, bool> AddrFromBytes(std::string_view b);

}  // namespace harlix::component::profile::cachefile
