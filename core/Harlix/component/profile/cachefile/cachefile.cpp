/*
 * Keeps small pieces of state across restarts in one LMDB file with a bucket for each kind of
 * data. Open takes an exclusive file lock, opens the database and starts a flusher thread; if that
 * fails, the object still works, but reads find nothing and writes do nothing. Every write goes
 * through Update as one transaction, which then wakes the flusher to sync the file a little later.
 * Users of the database hold env_mu_ shared, and Close takes it exclusively before releasing the
 * database.
 */
#include "Harlix/component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/profile/cachefile/fakeip.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/path.h"
#include "Harlix/log/log.h"

namespace harlix::component::profile::cachefile {

namespace {

// A bucket's position here is also the index of its handle in Env::dbi, and the array's length
// sets the number of databases LMDB allows.
constexpr std::string_view kBuckets[] = {kBucketSelected, kBucketFakeip, kBucketFakeip6, kBucketETag,
                                         kBucketSubscriptionInfo};
// Address space reserved for the map; the file itself grows only as written.
constexpr size_t kMapSize = size_t{256} << 20;

Error LmdbError(int rc) { return Error::New(mdb_strerror(rc)); }

// Borrows the bytes, which must outlive the LMDB call. The cast is needed because MDB_val has only
// a non-const pointer.
MDB_val Val(std::span<const std::uint8_t> b) { return MDB_val{b.size(), const_cast<std::uint8_t*>(b.data())}; }

// Errors that mean the file is not a database this store can read.
bool InvalidFile(int rc) { return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED; }

}  // namespace

// Owns the lock and the database together. The defaults mark what isn't open yet, so an Env that
// was only partly opened can be destroyed.
struct CacheFile::Env {
  int lock_fd = -1;
  MDB_env* env = nullptr;
  MDB_dbi dbi[std::size(kBuckets)] = {};

  ~Env() {
    // The database closes before the lock is dropped, so nobody else can get the lock while it is
    // still open here.
    if (env) mdb_env_close(env);
    if (lock_fd >= 0) ::close(lock_fd);
  }
  MDB_dbi Dbi(std::string_view bucket) const {
    for (size_t i = 0; i < std::size(kBuckets); ++i)
      if (kBuckets[i] == bucket) return dbi[i];
    return dbi[0];  // every caller names one of the buckets above
  }
};

namespace {

// Borrows the transaction: Update begins it and commits or aborts it. The int results are LMDB
// codes, with 0 for success.
class WriteTxn final : public CacheFile::Txn {
 public:
  WriteTxn(MDB_txn* txn, const CacheFile::Env& env) : txn_(txn), env_(env) {}
  int Put(std::string_view bucket, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) override {
    MDB_val k = Val(key), v = Val(value);
    return mdb_put(txn_, env_.Dbi(bucket), &k, &v, 0);
  }
  int Delete(std::string_view bucket, std::span<const std::uint8_t> key) override {
    MDB_val k = Val(key);
    const int rc = mdb_del(txn_, env_.Dbi(bucket), &k, nullptr);
    // A missing key counts as success; otherwise deleting it would make Update abort the whole
    // transaction.
    return rc == MDB_NOTFOUND ? 0 : rc;
  }
  std::optional<std::string> Get(std::string_view bucket, std::span<const std::uint8_t> key) override {
    MDB_val k = Val(key), v{};
    if (mdb_get(txn_, env_.Dbi(bucket), &k, &v) != 0) return std::nullopt;
    // Copied, because LMDB's pointer is valid only until the next write or the end of the
    // transaction.
    return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
  }
  // The final 0 empties the bucket but keeps it and its handle usable.
  int Drop(std::string_view bucket) override { return mdb_drop(txn_, env_.Dbi(bucket), 0); }

 private:
  MDB_txn* txn_;
  const CacheFile::Env& env_;
};

// Takes the file's exclusive lock, retrying until `wait` has passed.
Result<int> LockFile(const std::string& path, std::chrono::milliseconds wait) {
  // The caller owns the returned descriptor, and closing it releases the lock. O_CLOEXEC keeps
  // programs started from here from inheriting it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    // Saved at once, because close may overwrite errno.
    const int err = errno;
    // Checked after an attempt, so even a wait of 0 tries once. With 120 ms the attempts come at
    // about 0, 50, 100 and 150 ms, and the last one reports the timeout.
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return Fail(err == EWOULDBLOCK ? Error::New("timeout") : Error::FromErrno(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Opens the LMDB environment on the locked file and every bucket in it.
// The code of the first failing call, 0 on success.
int OpenEnv(const std::string& path, CacheFile::Env& e) {
  if (int rc = mdb_env_create(&e.env)) return rc;
  // LMDB accepts this limit only before the environment is opened.
  mdb_env_set_maxdbs(e.env, std::size(kBuckets));
  mdb_env_set_mapsize(e.env, kMapSize);
  // Syncs come from the flusher thread, never from a writer.
  if (int rc = mdb_env_open(e.env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC, 0666)) return rc;
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(e.env, nullptr, 0, &txn)) return rc;
  for (size_t i = 0; i < std::size(kBuckets); ++i) {
    const std::string name(kBuckets[i]);
    if (int rc = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &e.dbi[i])) {
      mdb_txn_abort(txn);
      return rc;
    }
  }
  // The handles outlive this transaction only if it commits; an abort would close them.
  return mdb_txn_commit(txn);
}

}  // namespace

CacheFile::CacheFile(std::string path) : path_(std::move(path)) {}

CacheFile::~CacheFile() { Close(); }

Error CacheFile::OpenOnce() {
  auto fd = LockFile(path_, std::chrono::duration_cast<std::chrono::milliseconds>(kLockWait));
  if (!fd) return fd.error();
  auto e = std::make_unique<Env>();
  // Handed over right away, so each failing return below also releases the lock.
  e->lock_fd = *fd;
  if (int rc = OpenEnv(path_, *e))
    return ErrorfKind(InvalidFile(rc) ? ErrorKind::kInvalid : ErrorKind::kOther, "%s", mdb_strerror(rc));
  // Published only after everything succeeded, so a non-null env_ always has all its buckets open.
  env_ = std::move(e);
  return {};
}

// Always returns an object, even when the file can't be used. A file LMDB can't read is deleted
// and created anew, once; other errors, such as a lock timeout, leave it in place.
std::shared_ptr<CacheFile> CacheFile::Open(const std::string& path) {
  auto cf = std::shared_ptr<CacheFile>(new CacheFile(path));
  Error err = cf->OpenOnce();
  if (err && err.Kind() == ErrorKind::kInvalid) {
    if (::unlink(path.c_str()) != 0) {
      log::Warnln("[CacheFile] remove invalid cache file error: %s", Error::FromErrno(errno).Text());
    } else {
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      err = cf->OpenOnce();
    }
  }
  if (err) {
    log::Warnln("[CacheFile] can't open cache file: %s", err.Text());
    return cf;
  }
  // The raw pointer stays valid because the destructor joins the thread through Close. A shared
  // pointer here would keep the object alive for as long as the thread runs.
  cf->flusher_ = std::thread([raw = cf.get()] { raw->FlushLoop(); });
  return cf;
}

bool CacheFile::HasDB() const {
  std::shared_lock lk(env_mu_);
  return env_ != nullptr;
}

void CacheFile::FlushLoop() {
  std::unique_lock lk(flush_mu_);
  for (;;) {
    flush_cv_.wait(lk, [&] { return dirty_ || stop_; });
    if (stop_) return;
    // Gathers the writes of the next few milliseconds into one sync.
    flush_cv_.wait_for(lk, kSyncDelay, [&] { return stop_; });
    // Cleared before the sync, so a write arriving during it sets the flag again and gets a sync
    // of its own.
    dirty_ = false;
    // Released so that writers in NoteWrite don't wait for the disk.
    lk.unlock();
    {
      std::shared_lock env_lk(env_mu_);
      // The 1 forces a real sync, which MDB_NOSYNC would otherwise leave out.
      if (env_) mdb_env_sync(env_->env, 1);
    }
    lk.lock();
  }
}

void CacheFile::NoteWrite() {
  {
    // Setting the flag under the mutex keeps the flusher from missing it between its check and its
    // sleep.
    std::lock_guard lk(flush_mu_);
    dirty_ = true;
  }
  flush_cv_.notify_one();
}

Error CacheFile::Close() {
  // The flusher must be joined before env_mu_ is taken exclusively: it takes that lock itself for
  // a sync, and joining it while holding the lock would deadlock.
  if (flusher_.joinable()) {
    {
      std::lock_guard lk(flush_mu_);
      stop_ = true;
    }
    flush_cv_.notify_one();
    flusher_.join();
  }
  std::unique_lock lk(env_mu_);
  // Makes a second call, such as the destructor's after an explicit Close, do nothing.
  if (!env_) return {};
  // Writes out what the flusher had not synced yet. The database is released even if this fails.
  const int rc = mdb_env_sync(env_->env, 1);
  env_.reset();
  return rc ? LmdbError(rc) : Error();
}

// A missing key, a closed store and an LMDB error all read as no value.
std::optional<std::string> CacheFile::Get(std::string_view bucket, std::span<const std::uint8_t> key) {
  std::shared_lock lk(env_mu_);
  if (!env_) return std::nullopt;
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env_->env, nullptr, MDB_RDONLY, &txn) != 0) return std::nullopt;
  MDB_val k = Val(key), v{};
  std::optional<std::string> out;
  // The copy is made before the transaction ends, as the data points into the map.
  if (mdb_get(txn, env_->Dbi(bucket), &k, &v) == 0) out.emplace(static_cast<const char*>(v.mv_data), v.mv_size);
  mdb_txn_abort(txn);
  return out;
}

// Runs `fn` in one write transaction: 0 commits, any other code aborts and is returned as the
// error. `fn` must write through its Txn and not call Update again, because LMDB allows one writer
// at a time. Success means committed, not yet synced to disk.
Error CacheFile::Update(const std::function<int(Txn&)>& fn) {
  Error err;
  {
    std::shared_lock lk(env_mu_);
    if (!env_) return {};
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_->env, nullptr, 0, &txn);
    if (rc == 0) {
      WriteTxn w(txn, *env_);
      rc = fn(w);
      rc = rc == 0 ? mdb_txn_commit(txn) : (mdb_txn_abort(txn), rc);
    }
    if (rc != 0) err = LmdbError(rc);
  }
  if (err) {
    log::Warnln("[CacheFile] write cache to %s failed: %s", path_, err.Text());
    return err;
  }
  NoteWrite();
  return {};
}

void CacheFile::SetSelected(std::string_view group, std::string_view selected) {
  if (!StoreSelected()) return;
  auto put = [&](Txn& t) { return t.Put(kBucketSelected, Bytes(group), Bytes(selected)); };
  // The result can be dropped because Update has already logged a failure.
  Update(put);
}

// No value means that storing is switched off or there is no database; an empty map means that
// nothing could be read or nothing was stored.
std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!StoreSelected()) return std::nullopt;
  std::shared_lock lk(env_mu_);
  if (!env_) return std::nullopt;
  std::map<std::string, std::string> out;
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env_->env, nullptr, MDB_RDONLY, &txn) != 0) return out;
  MDB_cursor* cur = nullptr;
  if (mdb_cursor_open(txn, env_->Dbi(kBucketSelected), &cur) == 0) {
    MDB_val k{}, v{};
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      out.emplace(std::string(static_cast<const char*>(k.mv_data), k.mv_size),
                  std::string(static_cast<const char*>(v.mv_data), v.mv_size));
    }
    mdb_cursor_close(cur);
  }
  mdb_txn_abort(txn);
  return out;
}

void CacheFile::SetETagWithHash(std::string_view url, const std::array<std::uint8_t, 16>& hash, std::string_view etag,
                                std::chrono::system_clock::time_point time) {
  const auto value = EncodeEtagWithHash(EtagWithHash{hash, std::string(etag), time});
  auto put = [&](Txn& t) { return t.Put(kBucketETag, Bytes(url), value); };
  Update(put);
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  // Stays at its defaults when the URL has no entry.
  EtagWithHash out;
  if (auto v = Get(kBucketETag, Bytes(url))) DecodeEtagWithHash(Bytes(*v), out);
  return out;
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view info) {
  auto put = [&](Txn& t) { return t.Put(kBucketSubscriptionInfo, Bytes(name), Bytes(info)); };
  Update(put);
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) {
  // A missing entry and a stored empty text look the same to the caller.
  return Get(kBucketSubscriptionInfo, Bytes(name)).value_or("");
}

FakeIpStore CacheFile::FakeIpStore4() { return FakeIpStore(shared_from_this(), std::string(kBucketFakeip)); }
FakeIpStore CacheFile::FakeIpStore6() { return FakeIpStore(shared_from_this(), std::string(kBucketFakeip6)); }

CacheFile& Cache() {
  // Opened on the first call, which may wait for the file lock; the path is fixed from then on.
  static std::shared_ptr<CacheFile> cache = CacheFile::Open(constant::Paths().Cache());
  return *cache;
}

// Reads the current settings on each call, so a change applies to the next read or write of
// selections.
bool StoreSelected() { return settings::Current()->StoreSelected; }

}  // namespace harlix::component::profile::cachefile
