// The landing-proxy list on disk and in the secret store: what a save
// writes (never a password), what a load reads back, the cache, and the
// changes the screens make.
#include "app/panel/landing_proxy_service.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/panel/test_wait.h"

namespace norvane::panel {
namespace {

// A secret store that refuses to write, as a locked keychain does.
class LockedSecretStore final : public SecretStore {
 public:
  // Reading finds no entry and removing succeeds, so lists without passwords load and save
  // normally; only a password brings out the error.
  QCoro::Task<std::expected<std::optional<QString>, QString>> read(QString) override { co_return std::nullopt; }
  QCoro::Task<std::expected<void, QString>> write(QString, QString) override {
    co_return std::unexpected(QStringLiteral("the keyring is locked"));
  }
  QCoro::Task<std::expected<void, QString>> remove(QString) override { co_return {}; }
};

// No Secret Service on the session bus: every call fails.
class AbsentSecretStore final : public SecretStore {
 public:
  QCoro::Task<std::expected<std::optional<QString>, QString>> read(QString) override {
    co_return std::unexpected(QStringLiteral("no Secret Service"));
  }
  QCoro::Task<std::expected<void, QString>> write(QString, QString) override {
    co_return std::unexpected(QStringLiteral("no Secret Service"));
  }
  // Removing fails as well, so on this store alone even an item without a password could not be
  // saved. The test puts RunFallbackSecretStore in front of it.
  QCoro::Task<std::expected<void, QString>> remove(QString) override {
    co_return std::unexpected(QStringLiteral("no Secret Service"));
  }
};

// The "data" folder does not exist at first, so a test that saves without put() also shows that
// the service creates it. The memory store outlives the services made in a test, as a keychain
// outlives a run of the app.
class LandingProxyServiceTest : public ::testing::Test {
 protected:
  QString path() const { return dir.path() + QStringLiteral("/data/landing_proxies.json"); }
  // The service keeps the fixture's this pointer and a reference to the store, so it must not
  // outlive either.
  LandingProxyService make(SecretStore& store) {
    return LandingProxyService([this] { return LandingProxyService::Outcome<QString>(path()); }, store);
  }
  // The marker tells a missing file from an empty one, which would give no bytes.
  QByteArray file() const {
    QFile f(path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
  }
  // Writes past the service to set up what a load will find. The file closes when the function
  // returns, so its bytes are on disk before a service reads them.
  void put(const QByteArray& bytes) {
    QDir().mkpath(dir.path() + QStringLiteral("/data"));
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  static LandingProxyItem item(std::string id, std::string password = {}) {
    return LandingProxyItem{std::move(id), "", "socks5", "127.0.0.1", 1080, "u", std::move(password)};
  }

  QTemporaryDir dir;
  MemorySecretStore secrets;
};

TEST_F(LandingProxyServiceTest, PasswordsGoToTheSecretStoreAndComeBackOnLoad) {
  auto service = make(secrets);
  ASSERT_TRUE(wait(service.upsertItem(item("a", "  pass with blanks "))));
  ASSERT_TRUE(wait(service.upsertItem(item("b"))));
  // The exact text is fixed: key order, an empty "password" for both items and a null activeId.
  // Item "a" has a password at this point, and the file does not show it.
  EXPECT_EQ(
      file(),
      R"({"items":[{"id":"a","name":"","scheme":"socks5","host":"127.0.0.1","port":1080,"username":"u","password":""},)"
      R"({"id":"b","name":"","scheme":"socks5","host":"127.0.0.1","port":1080,"username":"u","password":""}],"activeId":null})");
  EXPECT_EQ(secrets.values().at(LandingProxyService::secretKey("a")), "  pass with blanks ");
  EXPECT_FALSE(secrets.values().contains(LandingProxyService::secretKey("b")));

  // A new service has an empty cache and the file holds no password, so the one checked below can
  // only come from the secret store.
  auto again = make(secrets);
  const auto loaded = wait(again.loadStore());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->items.size(), 2u);
  EXPECT_EQ(loaded->items[0].password, "  pass with blanks ");

  // A cleared password takes its entry with it; deleting an item too.
  ASSERT_TRUE(wait(again.upsertItem(item("a"))));
  EXPECT_FALSE(secrets.values().contains(LandingProxyService::secretKey("a")));
  ASSERT_TRUE(wait(again.upsertItem(item("b", "pw"))));
  ASSERT_TRUE(wait(again.deleteItem("b")));
  // Empty because both ways of losing an entry worked: "a" was saved without a password and "b"
  // was deleted.
  EXPECT_TRUE(secrets.values().empty());
}

TEST_F(LandingProxyServiceTest, APasswordLeftInTheFileIsUsedAndMovesOnTheNextSave) {
  // Both items have the id "a". The first one wins, which is why one item with host "h" is
  // expected and "h2" is gone.
  put(R"({"items":[{"id":"a","host":"h","port":1,"password":"old"},{"id":"a","host":"h2","port":2}],"activeId":"a"})");
  auto service = make(secrets);
  const auto loaded = wait(service.loadStore());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->items.size(), 1u);
  EXPECT_EQ(loaded->items[0].password, "old");
  EXPECT_EQ(service.getActiveItem()->host, "h");
  // The item is already active, so this changes nothing in the list; it only causes the save that
  // moves the password and drops the duplicate from the file.
  ASSERT_TRUE(wait(service.setActiveId("a")));
  EXPECT_FALSE(file().contains("old"));
  EXPECT_EQ(file().count("\"id\""), 1);
  EXPECT_EQ(secrets.values().at(LandingProxyService::secretKey("a")), "old");
}

TEST_F(LandingProxyServiceTest, UnreadableFilesGiveTheEmptyListAndTheCacheHoldsUntilForced) {
  for (const QByteArray& bytes : {QByteArray("{not json"), QByteArray("[1,2]"), QByteArray("")}) {
    put(bytes);
    auto service = make(secrets);
    const auto loaded = wait(service.loadStore());
    ASSERT_TRUE(loaded) << bytes.constData();
    EXPECT_TRUE(loaded->items.empty());
    // A load never writes, so a file it cannot understand stays as it was for the user to recover.
    EXPECT_EQ(file(), bytes) << "left untouched";
  }
  auto service = make(secrets);
  EXPECT_TRUE(wait(service.loadStore())->items.empty());
  put(R"({"items":[{"id":"a","host":"h","port":1}]})");
  // The file now has an item, but this service already loaded the empty list and answers from its
  // cache. Only the forced load that follows sees the change.
  EXPECT_TRUE(wait(service.loadStore())->items.empty()) << "the cache";
  EXPECT_EQ(wait(service.loadStore(true))->items.size(), 1u);

  LandingProxyService broken(
      [] { return LandingProxyService::Outcome<QString>(std::unexpected(QStringLiteral("no data folder"))); }, secrets);
  EXPECT_EQ(wait(broken.loadStore()).error(), "no data folder");
}

TEST_F(LandingProxyServiceTest, EnablingDisablingAndDeletingKeepAtMostOneActive) {
  auto service = make(secrets);
  for (const char* id : {"a", "b"}) ASSERT_TRUE(wait(service.upsertItem(item(id))));
  EXPECT_EQ(wait(service.setActiveId("a"))->activeId, "a");
  EXPECT_EQ(wait(service.setActiveId(" b "))->activeId, "b");
  // An unknown id switches "b" off instead of leaving it active; the empty id further down does
  // the same.
  EXPECT_FALSE(wait(service.setActiveId("nope"))->activeId);
  EXPECT_EQ(wait(service.setActiveId("b"))->activeId, "b");
  EXPECT_FALSE(wait(service.setActiveId(""))->activeId);
  EXPECT_EQ(wait(service.setActiveId("b"))->activeId, "b");
  // Deleting another item leaves the active one alone; deleting "b" itself on the next line clears
  // the id.
  EXPECT_EQ(wait(service.deleteItem("a"))->activeId, "b");
  const auto last = wait(service.deleteItem("b"));
  EXPECT_FALSE(last->activeId);
  EXPECT_TRUE(last->items.empty());
  EXPECT_TRUE(file().endsWith(R"("activeId":null})"));

  // An edited item keeps its place.
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(wait(service.upsertItem(item(id))));
  auto edited = item("b");
  edited.host = " edited.test ";
  const auto store = wait(service.upsertItem(edited));
  // Index 1 is where "b" was, so the edit replaced it in place, and the blanks around the host are
  // gone.
  EXPECT_EQ(store->items[1].host, "edited.test");
  EXPECT_EQ(store->items.size(), 3u);
}

TEST_F(LandingProxyServiceTest, ASecretStoreThatFailsFailsTheSaveAndTheFileKeepsNoPassword) {
  LockedSecretStore locked;
  auto service = make(locked);
  // Works on the locked store because an item without a password leads to a removal, which that
  // store accepts.
  ASSERT_TRUE(wait(service.upsertItem(item("a"))));
  const QByteArray before = file();
  const auto failed = wait(service.upsertItem(item("b", "secret")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the keyring is locked");
  // The refused write comes before the file is touched, so neither the file nor the cache has "b".
  EXPECT_EQ(file(), before);
  EXPECT_EQ(service.cached().items.size(), 1u);
}

TEST_F(LandingProxyServiceTest, WithoutAKeychainThePasswordLastsForTheRunAndIsWrittenNowhere) {
  AbsentSecretStore absent;
  RunFallbackSecretStore run(absent);
  {
    // The block ends this service while the secret store lives on, so the password found
    // afterwards cannot come from the service's cache.
    auto service = make(run);
    ASSERT_TRUE(wait(service.upsertItem(item("a", "run secret"))));
    ASSERT_TRUE(wait(service.setActiveId("a")));
    EXPECT_FALSE(file().contains("run secret")) << file().constData();
    EXPECT_TRUE(run.holdsForTheRunOnly());
  }
  // Read again in the same run: the enabled item still has its password.
  auto again = make(run);
  const auto loaded = wait(again.loadStore(true));
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(again.getActiveItem());
  EXPECT_EQ(again.getActiveItem()->password, "run secret");
  // The next run has no keychain entry and no file copy: no password.
  RunFallbackSecretStore nextRun(absent);
  auto next = make(nextRun);
  const auto reloaded = wait(next.loadStore(true));
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(reloaded->items.size(), 1u);
  EXPECT_EQ(reloaded->items.front().password, "");
  // Once the keychain takes it, the run's copy goes.
  RunFallbackSecretStore working(secrets);
  ASSERT_TRUE(wait(working.write(QStringLiteral("k"), QStringLiteral("v"))));
  EXPECT_FALSE(working.holdsForTheRunOnly());
  EXPECT_EQ(secrets.values().at(QStringLiteral("k")), QStringLiteral("v"));
}

}  // namespace
}  // namespace norvane::panel
