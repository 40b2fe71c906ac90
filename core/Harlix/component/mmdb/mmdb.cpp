/*
 * Opens MaxMind DB files and turns the record of an address into country codes or an AS number
 * with its organisation. Each reader holds a Database, which owns the mapping, and the database
 * type decides how records are read. A lookup goes from address bytes to a record entry and from
 * there to texts; the entry refers to the mapping, so it must not outlive the Database. The shared
 * readers sit in two Instance objects, each with its own mutex, that keep either the open reader
 * or the last failure.
 */
#include "Harlix/component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/constant/path.h"
#include "Harlix/log/log.h"

namespace harlix::component::mmdb {

// One open (memory-mapped) database; closed when the last reader goes.
class Database {
 public:
  // The constructor is private, so std::make_shared cannot reach it and the object is made with
  // new. The handle is filled in place, and open_ is set only after success, so a failed open
  // leaves nothing for the destructor to close.
  static Result<std::shared_ptr<Database>> Open(const std::string& path) {
    auto db = std::shared_ptr<Database>(new Database());
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb_);
    if (status != MMDB_SUCCESS) {
      // Saved before anything else runs, since building the text may change errno; it says why the
      // file could not be read only for MMDB_IO_ERROR.
      const int saved_errno = errno;
      std::string text = MMDB_strerror(status);
      if (status == MMDB_IO_ERROR) text += ": " + std::string(std::strerror(saved_errno));
      return Fail(Error::New(text, ErrorKind::kInvalid));
    }
    db->open_ = true;
    const char* type = db->mmdb_.metadata.database_type;
    db->type_ = type ? type : "";
    return db;
  }
  ~Database() {
    if (open_) MMDB_close(&mmdb_);
  }
  // A copy would hold the same handle, and both destructors would close it.
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Type() const { return type_; }

  // The record of an address, or none.
  bool Lookup(std::span<const std::uint8_t> ip, MMDB_entry_s& entry) const {
    // Zeroed storage large enough for either family, so port and scope stay zero. The bytes are
    // copied unswapped because both sides use network order.
    sockaddr_storage ss{};
    if (ip.size() == 4) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      std::memcpy(&sin->sin_addr, ip.data(), 4);
    } else if (ip.size() == 16) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      std::memcpy(&sin6->sin6_addr, ip.data(), 16);
    } else {
      return false;
    }
    int error = 0;
    MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&mmdb_, reinterpret_cast<const sockaddr*>(&ss), &error);
    // An error counts as no record: an IPv6 address asked of an IPv4-only database, for instance,
    // is simply not found. `entry` is written only on success.
    if (error != MMDB_SUCCESS || !r.found_entry) return false;
    entry = r.entry;
    return true;
  }

 private:
  Database() = default;
  MMDB_s mmdb_{};
  bool open_ = false;
  std::string type_;
};

namespace {

// The value at `path` (null-terminated) in the record, when it has `type`.
bool Value(MMDB_entry_s& entry, const char* const* path, std::uint32_t type, MMDB_entry_data_s& out) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data || data.type != type) return false;
  out = data;
  return true;
}

// The string points into the database and has no terminating zero, so its length must come from
// data_size.
std::string Text(const MMDB_entry_data_s& d) { return std::string(d.utf8_string, d.data_size); }

std::optional<std::string> TextAt(MMDB_entry_s& entry, const char* const* path) {
  MMDB_entry_data_s d;
  if (!Value(entry, path, MMDB_DATA_TYPE_UTF8_STRING, d)) return std::nullopt;
  return Text(d);
}

// The texts of a record that is an array, in order; elements of other types
// (nested arrays and maps included) are skipped. One linear walk over the
// flattened record.
std::vector<std::string> CodeList(MMDB_entry_s& entry) {
  // The library allocates the list and the caller must free it, hence the call before both
  // returns.
  MMDB_entry_data_list_s* list = nullptr;
  if (MMDB_get_entry_data_list(&entry, &list) != MMDB_SUCCESS || list == nullptr) {
    MMDB_free_entry_data_list(list);
    return {};
  }
  std::vector<std::string> codes;
  if (list->entry_data.type == MMDB_DATA_TYPE_ARRAY) {
    // Top-level elements still to come; entries nested inside an element do not count here.
    std::uint64_t elements = list->entry_data.data_size;
    std::uint64_t skip = 0;  // entries still belonging to a skipped element
    for (auto* e = list->next; e != nullptr && (elements > 0 || skip > 0); e = e->next) {
      const auto& d = e->entry_data;
      // A map's size counts pairs, and each pair is a key entry and a value entry: 3 pairs make 6
      // entries.
      const std::uint64_t children = d.type == MMDB_DATA_TYPE_MAP     ? 2ull * d.data_size
                                     : d.type == MMDB_DATA_TYPE_ARRAY ? d.data_size
                                                                      : 0;
      if (skip > 0) {
        // One entry is used up and its own children are added. For no children the unsigned sum
        // wraps to skip - 1. In ["jp", ["x", {"a": 1}], "kr"] the inner array sets skip to 2, "x"
        // makes it 1, the map 1 + 2 - 1 = 2, its key and value bring it to 0, and "kr" is read as
        // the third element.
        skip += children - 1;
        continue;
      }
      --elements;
      if (d.type == MMDB_DATA_TYPE_UTF8_STRING) codes.push_back(Text(d));
      skip = children;
    }
  }
  MMDB_free_entry_data_list(list);
  return codes;
}

// What identifies one version of a file: a database that failed to open is
// tried again only once its file is another (or the reader is re-armed), so
// a broken file costs each lookup a stat, not an open and an error line.
struct FileStamp {
  std::string path;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A failed stat leaves `exists` false and the other figures zero, so a file that stays missing
// keeps the same stamp and its appearance changes it.
FileStamp StampOf(std::string path) {
  FileStamp stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    stamp.exists = true;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    // The nanoseconds can tell apart two writes within one second: 12 s and 5 ns become
    // 12,000,000,005.
    stamp.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  stamp.path = std::move(path);
  return stamp;
}

// A shared reader made once, re-armed by Reload.
template <class R>
class Instance {
 public:
  // Returns the kept reader, else the kept failure if the file is unchanged, else opens the file.
  // The lock is held during the open, so callers arriving together wait and share one result.
  Result<std::shared_ptr<const R>> Get(std::string (*path)(), const char* loading, const char* failed) {
    std::lock_guard lk(mu_);
    if (!reader_) {
      // Taken before the open: if the file is replaced in between, the kept stamp is the old one
      // and the next call tries again.
      FileStamp stamp = StampOf(path());
      if (failure_ && failure_->first == stamp) return Fail(failure_->second);
      log::Infoln(loading, stamp.path);
      auto r = R::Open(stamp.path);
      if (!r) {
        Error err = Errorf(failed, r.error().Text());
        log::Errorln("%s", err.Text());
        failure_.emplace(std::move(stamp), err);
        return Fail(err);
      }
      failure_.reset();
      reader_ = std::move(*r);
    }
    return reader_;
  }
  // Drops only this object's reference, so the mapping lives on while a caller holds the reader.
  // Clearing the failure lets even an unchanged file be tried again.
  void Reload() {
    std::lock_guard lk(mu_);
    reader_.reset();
    failure_.reset();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const R> reader_;
  std::optional<std::pair<FileStamp, Error>> failure_;
};

Instance<IPReader>& IPShared() {
  static Instance<IPReader> i;
  return i;
}
Instance<ASNReader>& ASNShared() {
  static Instance<ASNReader> i;
  return i;
}

}  // namespace

Result<std::shared_ptr<const IPReader>> IPReader::Open(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) return Fail(db.error());
  const std::string& type = (*db)->Type();
  // The match is exact, and a type that is neither of the two is read as a country database.
  const IPKind kind = type == "sing-geoip"      ? IPKind::kSingleCode
                      : type == "Harlix-geoip0" ? IPKind::kCodeList
                                                : IPKind::kCountry;
  return std::make_shared<const IPReader>(std::move(*db), kind);
}

const std::string& IPReader::DatabaseType() const { return db_->Type(); }

std::vector<std::string> IPReader::LookupCode(std::span<const std::uint8_t> ip) const {
  MMDB_entry_s entry{};
  if (!db_->Lookup(ip, entry)) return {};
  // A path without keys names the record itself, for databases whose record is a bare text.
  static constexpr const char* kRecord[] = {nullptr};
  switch (kind_) {
    case IPKind::kCountry: {
      static constexpr const char* kIsoCode[] = {"country", "iso_code", nullptr};
      auto code = TextAt(entry, kIsoCode);
      if (!code || code->empty()) return {};
      // Only this kind is lower-cased, "GB" to "gb"; the other kinds return codes as stored.
      return {common::utils::AsciiLower(*code)};
    }
    case IPKind::kSingleCode: {
      auto code = TextAt(entry, kRecord);
      if (!code || code->empty()) return {};
      return {std::move(*code)};
    }
    case IPKind::kCodeList: {
      if (auto code = TextAt(entry, kRecord)) return {std::move(*code)};
      return CodeList(entry);
    }
  }
  return {};
}

Result<std::shared_ptr<const ASNReader>> ASNReader::Open(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) return Fail(db.error());
  return std::make_shared<const ASNReader>(std::move(*db));
}

const std::string& ASNReader::DatabaseType() const { return db_->Type(); }

std::pair<std::string, std::string> ASNReader::LookupASN(std::span<const std::uint8_t> ip) const {
  const std::string& type = db_->Type();
  MMDB_entry_s entry{};
  if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    // Stays 0 when the address has no record or no number, so the caller then gets "0", not an
    // empty text.
    std::uint32_t number = 0;
    std::string organisation;
    if (db_->Lookup(ip, entry)) {
      static constexpr const char* kNumber[] = {"autonomous_system_number", nullptr};
      static constexpr const char* kOrganisation[] = {"autonomous_system_organization", nullptr};
      MMDB_entry_data_s d;
      if (Value(entry, kNumber, MMDB_DATA_TYPE_UINT32, d)) number = d.uint32;
      organisation = TextAt(entry, kOrganisation).value_or("");
    }
    return {std::to_string(number), organisation};
  }
  if (type == "ipinfo generic_asn_free.mmdb") {
    if (!db_->Lookup(ip, entry)) return {};
    static constexpr const char* kAsn[] = {"asn", nullptr};
    static constexpr const char* kName[] = {"name", nullptr};
    std::string asn = TextAt(entry, kAsn).value_or("");
    // The number follows two letters ("AS13335"); a shorter text has none.
    return {asn.size() >= 2 ? asn.substr(2) : std::string(), TextAt(entry, kName).value_or("")};
  }
  log::Warnln("Unsupported ASN type: %s", type);
  return {};
}

// The temporary result holds the only reference, so the database is closed before the function
// returns.
bool Verify(const std::string& path) { return static_cast<bool>(Database::Open(path)); }

Result<std::shared_ptr<const IPReader>> IPInstance() {
  // The path is asked for on each call that finds no open reader, not fixed at the first one.
  return IPShared().Get([] { return constant::Paths().MMDB(); }, "Load MMDB file: %s", "Can't load MMDB: %s");
}

Result<std::shared_ptr<const ASNReader>> ASNInstance() {
  return ASNShared().Get([] { return constant::Paths().ASN(); }, "Load ASN file: %s", "Can't load ASN: %s");
}

void ReloadIP() { IPShared().Reload(); }
void ReloadASN() { ASNShared().Reload(); }

}  // namespace harlix::component::mmdb
