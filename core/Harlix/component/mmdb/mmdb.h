// Readers of the two MaxMind DB files of the home folder: the GeoIP database
// (country codes of an address) and the ASN database (autonomous system of an
// address). Each is opened once per process and shared; lookups from any
// number of threads share the open reader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::component::mmdb {

// How the records of a GeoIP database hold codes, from its database type.
enum class IPKind {
  kCountry,     // any other type: {"country": {"iso_code": text}}
  kSingleCode,  // "sing-geoip": one text
  kCodeList,    // "Harlix-geoip0": a text or an array of texts
};

class Database;

class IPReader {
 public:
  // Opens the database at `path` and picks the record kind.
  static Result<std::shared_ptr<const IPReader>> Open(const std::string& path);
  // The codes of an address given as 4 (IPv4) or 16 (IPv6) bytes; empty when
  // the address has no record or the record holds no code. Never fails.
  std::vector<std::string> LookupCode(std::span<const std::uint8_t> ip) const;
  IPKind Kind() const { return kind_; }
  const std::string& DatabaseType() const;

  explicit IPReader(std::shared_ptr<Database> db, IPKind kind) : db_(std::move(db)), kind_(kind) {}

 private:
  std::shared_ptr<Database> db_;
  IPKind kind_;
};

class ASNReader {
 public:
  static Result<std::shared_ptr<const ASNReader>> Open(const std::string& path);
  // The AS number as decimal text and the organisation, by the database
  // type; two empty texts (and a warning) for a type that is not an ASN
  // database.
  std::pair<std::string, std::string> LookupASN(std::span<const std::uint8_t> ip) const;
  const std::string& DatabaseType() const;

  explicit ASNReader(std::shared_ptr<Database> db) : db_(std::move(db)) {}

 private:
  std::shared_ptr<Database> db_;
};

// Whether the file opens as a MaxMind DB; it is closed again at once.
bool Verify(const std::string& path);

// The shared readers of the home folder's databases, opened on first use
// (after start or a Reload). A database that cannot be opened is an error
// ("Can't load MMDB: %s", "Can't load ASN: %s"), logged and returned; the
// next call tries again. A reader handed out stays valid for as long as its
// holder keeps it, also across a Reload and a replacement of the file.
Result<std::shared_ptr<const IPReader>> IPInstance();
Result<std::shared_ptr<const ASNReader>> ASNInstance();
// The next Instance call opens the file again.
void ReloadIP();
void ReloadASN();

}  // namespace harlix::component::mmdb
