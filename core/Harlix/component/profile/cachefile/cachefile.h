// The engine's cache file ("cache.db" in the home folder): the hand-chosen
// member of each group, the fake-IP bindings, the ETag of each download and
// each remote provider's subscription information, kept across restarts in
// an LMDB environment with one named database per bucket.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/profile/cachefile/etag.h"

namespace harlix::component::profile::cachefile {

inline constexpr std::string_view kBucketSelected = "selected";
inline constexpr std::string_view kBucketFakeip = "fakeip";
inline constexpr std::string_view kBucketFakeip6 = "fakeip6";
inline constexpr std::string_view kBucketETag = "etag";
inline constexpr std::string_view kBucketSubscriptionInfo = "subscriptioninfo";

class FakeIpStore;

// The open store. Every operation may be called from any thread; reads are
// read transactions beside the writer, writes are serialised write
// transactions. Without a database (opening failed) reads find nothing and
// writes do nothing.
//
// Reads and writes touch the memory map and the page cache only, never wait
// for the disk: a write returns once it is committed (seen by every later
// read, kept if the process dies) and a flusher thread syncs committed
// writes to the disk within kSyncDelay, one sync for all writes made
// meanwhile.
class CacheFile : public std::enable_shared_from_this<CacheFile> {
 public:
  static constexpr auto kLockWait = std::chrono::seconds(1);
  static constexpr auto kSyncDelay = std::chrono::milliseconds(10);

  // Opens (creating when missing) the file at `path`, waiting up to
  // kLockWait for the exclusive lock on it. A file that is not a database
  // of this format is deleted and made anew. Never fails: on failure the
  // result has no database and a warning is logged. Blocks; call it from
  // start-up or the blocking pool.
  static std::shared_ptr<CacheFile> Open(const std::string& path);

  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // Whether the database is open (the design's `DB` field present).
  bool HasDB() const;
  const std::string& Path() const { return path_; }

  // Only while the store-selected switch is on.
  void SetSelected(std::string_view group, std::string_view selected);
  // Nothing when the switch is off or there is no database.
  std::optional<std::map<std::string, std::string>> SelectedMap();

  void SetETagWithHash(std::string_view url, const std::array<std::uint8_t, 16>& hash, std::string_view etag,
                       std::chrono::system_clock::time_point time);
  // The empty record when none is stored; the fields decoded before a
  // decoding failure.
  EtagWithHash GetETagWithHash(std::string_view url);

  void SetSubscriptionInfo(std::string_view name, std::string_view info);
  std::string GetSubscriptionInfo(std::string_view name);

  // The fake-IP store of an IPv4 pool ("fakeip") and of an IPv6 pool ("fakeip6").
  FakeIpStore FakeIpStore4();
  FakeIpStore FakeIpStore6();

  // Syncs and closes the database and lets go of the file's lock; later
  // operations act as without a database.
  Error Close();

  // The byte-level operations the typed ones above and the fake-IP store
  // are made of. `Get` gives nothing for a missing key or when there is no
  // database; `Update` runs `fn` in one write transaction and logs a failure.
  class Txn;
  std::optional<std::string> Get(std::string_view bucket, std::span<const std::uint8_t> key);
  Error Update(const std::function<int(Txn&)>& fn);

  struct Env;  // the LMDB handles, defined beside the code

 private:
  explicit CacheFile(std::string path);
  Error OpenOnce();
  void FlushLoop();
  void NoteWrite();

  const std::string path_;
  std::unique_ptr<Env> env_;
  mutable std::shared_mutex env_mu_;  // operations hold it shared, Close exclusively
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  bool dirty_ = false;
  bool stop_ = false;
  std::thread flusher_;
};

// The write transaction handed to `Update`: puts and deletes by bucket.
// Each returns LMDB's code (0 = success; a missing key on delete is 0).
class CacheFile::Txn {
 public:
  virtual ~Txn() = default;
  virtual int Put(std::string_view bucket, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) = 0;
  virtual int Delete(std::string_view bucket, std::span<const std::uint8_t> key) = 0;
  virtual std::optional<std::string> Get(std::string_view bucket, std::span<const std::uint8_t> key) = 0;
  // Removes every key of the bucket.
  virtual int Drop(std::string_view bucket) = 0;
};

// The process's cache file at the home folder's "cache.db", opened on the
// first call (concurrent first callers wait for that one opening). Blocks
// on that first call.
CacheFile& Cache();

// The store-selected switch of the engine's current settings (on at start,
// set when a configuration is applied).
bool StoreSelected();

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace harlix::component::profile::cachefile
