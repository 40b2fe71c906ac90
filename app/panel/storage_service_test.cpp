/*
 * Tests the storage service over a real preference file in a temporary folder, with a clock the
 * test can move and a secret store it can inspect. The tests look at the stores directly as well
 * as through the getters, because a getter can answer none while the value is still stored. Most
 * of them wait for each asynchronous call to finish before making the next, so the order of
 * statements is the order of the stored changes. The last test runs the same service over the
 * system keyring and is skipped unless an environment variable marks the session.
 */
#include "app/panel/storage_service.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QFile>
#include <QTemporaryDir>

#include "app/panel/test_wait.h"

namespace norvane::panel {
namespace {

// Goes through fromJson, as the cache does on reading, so the cached copy can be compared with it
// for equality.
UserSubscribe sampleSubscribe() {
  return UserSubscribe::fromJson(Json::parse(
      R"({"plan_id":2,"token":"tok","expired_at":1900000000,"subscribe_url":"https://p.example.com/s?token=tok",
          "plan":{"name":"Gold"},"reset_day":0})"));
}

// The storage over a preference file in a fresh folder, a chosen "now" and
// the given secret store.
class StorageFixture {
 public:
  // The clock lambda captures this and reads the member at each call, so a test moves time by
  // assigning now. The captured pointer also means that a fixture must stay where it was built.
  explicit StorageFixture(SecretStore& secrets)
      : preferences(dir.filePath(QStringLiteral("shared_preferences.json"))),
        storage(preferences, secrets, [this] { return now; }) {}

  // Flushes first, so the text on disk includes the values set so far. A file that cannot be
  // opened gives an empty text.
  QString fileText() {
    preferences.flush();
    QFile file(dir.filePath(QStringLiteral("shared_preferences.json")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  // The order of these members matters: the folder must exist before the preferences take a path
  // in it, and both must outlive the storage that refers to them.
  QTemporaryDir dir;
  Preferences preferences;
  // A fixed local time with no fraction of a second, so the saved text and the time read back can
  // be compared exactly.
  QDateTime now = QDateTime(QDate(2026, 12, 17), QTime(9, 0));
  StorageService storage;
};

// The fixture base is constructed before the secrets member, so it receives a reference to a store
// that does not exist yet. That holds because the constructors just keep the reference; a call on
// the store from there would come too early.
class StorageServiceTest : public ::testing::Test, public StorageFixture {
 protected:
  StorageServiceTest() : StorageFixture(secrets) {}
  MemorySecretStore secrets;
};

TEST_F(StorageServiceTest, CredentialsLiveInTheSecretStoreNeverInTheFile) {
  ASSERT_TRUE(wait(storage.saveLoginCredentials("Bearer abc", true, "tok-1")));
  EXPECT_EQ(*wait(storage.getAuthData()), "Bearer abc");
  EXPECT_EQ(*wait(storage.getToken()), "tok-1");
  EXPECT_TRUE(storage.getIsAdmin());
  ASSERT_TRUE(wait(storage.saveEmailPassword(true, "a@b.c", "p w\t1", true)));
  const QString file = fileText();
  EXPECT_FALSE(file.contains("Bearer abc") || file.contains("tok-1") || file.contains("p w")) << file.toStdString();
  // Shows that the file was really read, since an empty text would also pass the check for absent
  // secrets above.
  EXPECT_TRUE(file.contains("a@b.c"));
  EXPECT_EQ(secrets.values().at("v2board_password"), "p w\t1");
  // The login form answers the password without whitespace, and none once
  // remembering is off (even with a password still stored).
  EXPECT_EQ(*wait(storage.getSavedLoginState()), (SavedLoginState{true, "a@b.c", "pw1", true}));
  // Changes the flag alone, behind the service's back, so the password is still in the secret
  // store when the form answers none.
  preferences.setValue("v2board_remember_password", false);
  EXPECT_EQ(wait(storage.getSavedLoginState())->password, std::nullopt);
  // A password is passed along, yet with remembering off it is dropped and the stored one is
  // removed.
  ASSERT_TRUE(wait(storage.saveEmailPassword(false, "a@b.c", "x", false)));
  EXPECT_FALSE(secrets.values().contains("v2board_password"));
}

TEST_F(StorageServiceTest, ACredentialLeftInTheFileMovesToTheSecretStore) {
  preferences.setValue("v2board_password", "old secret");
  preferences.setValue("v2board_auth_data", "Bearer old");
  // Without this flag getSavedPassword would return none before looking in either store, and the
  // move would not happen.
  preferences.setValue("v2board_remember_password", true);
  EXPECT_EQ(*wait(storage.getSavedPassword()), "old secret");
  EXPECT_EQ(*wait(storage.getAuthData()), "Bearer old");
  EXPECT_FALSE(preferences.value("v2board_password"));
  EXPECT_FALSE(preferences.value("v2board_auth_data"));
  EXPECT_EQ(secrets.values().at("v2board_password"), "old secret");
  EXPECT_FALSE(fileText().contains("old secret"));
}

TEST_F(StorageServiceTest, SignOutKeepsTheLoginFormExpiryKeepsTheBinding) {
  ASSERT_TRUE(wait(storage.saveLoginCredentials("A", false, "t")));
  ASSERT_TRUE(wait(storage.saveEmailPassword(true, "a@b.c", "pw", true)));
  storage.saveBoundSubscribeUrl("https://p/s");
  storage.saveBoundProfileId("42");
  storage.saveCachedUserSubscribe(sampleSubscribe(), "A", "https://api.example.com");

  // The expired session comes first because it clears less: the binding must survive it to be
  // there for the sign-out below to remove.
  ASSERT_TRUE(wait(storage.clearSessionCredentials()));
  EXPECT_EQ(*wait(storage.getAuthData()), std::nullopt);
  EXPECT_EQ(storage.getBoundProfileId(), "42");
  EXPECT_FALSE(storage.getCachedUserSubscribe("A", "https://api.example.com"));

  ASSERT_TRUE(wait(storage.clearLoginCredentials()));
  EXPECT_EQ(storage.getBoundProfileId(), std::nullopt);
  EXPECT_EQ(storage.getBoundSubscribeUrl(), std::nullopt);
  EXPECT_EQ(storage.getSavedEmail(), "a@b.c");
  EXPECT_EQ(*wait(storage.getSavedPassword()), "pw");
  EXPECT_TRUE(storage.getAutoLogin());
}

TEST_F(StorageServiceTest, AnotherAccountDropsTheCachedSubscription) {
  ASSERT_TRUE(wait(storage.saveLoginCredentials("A", false, "t")));
  ASSERT_TRUE(storage.saveCachedUserSubscribe(sampleSubscribe(), "A", "api.example.com"));
  // The token differs but the authorisation value does not, so this counts as the same account and
  // the cache stays.
  ASSERT_TRUE(wait(storage.saveLoginCredentials("A", false, "t2")));
  EXPECT_TRUE(storage.getCachedUserSubscribe("A", "api.example.com"));
  ASSERT_TRUE(wait(storage.saveLoginCredentials("B", false, "t3")));
  // Looks at the stored record itself. A lookup for B would answer none in any case, because the
  // record carries the hash of A.
  EXPECT_FALSE(preferences.value("v2board_cached_user_subscribe"));
}

TEST_F(StorageServiceTest, SubscriptionCacheScopeAgeAndDamage) {
  EXPECT_FALSE(storage.saveCachedUserSubscribe(sampleSubscribe(), "  ", "api.example.com"));
  EXPECT_FALSE(storage.saveCachedUserSubscribe(sampleSubscribe(), "A", "   "));
  EXPECT_FALSE(preferences.value("v2board_cached_user_subscribe"));

  // The spaces, capitals, default port and path are there to be normalised away, and the scope
  // checked below shows the result.
  ASSERT_TRUE(storage.saveCachedUserSubscribe(sampleSubscribe(), " A ", "https://API.example.com:443/api/v1"));
  const Json record = Json::parse(preferences.value("v2board_cached_user_subscribe")->get<std::string>());
  EXPECT_EQ(record["scope"], "https://api.example.com|" + StorageService::authHash("A").toStdString());
  EXPECT_EQ(record["saved_at"], "2026-12-17T09:00:00.000");
  EXPECT_EQ(storage.getCachedUserSubscribe("A", "https://api.example.com"), sampleSubscribe());
  // Another API host, same account: still answered (by the authorisation hash).
  EXPECT_TRUE(storage.getCachedUserSubscribe("A", "dns:a.example.com,b.example.com"));
  // The host matches here but the account does not, so the shared host is not enough for an
  // answer.
  EXPECT_FALSE(storage.getCachedUserSubscribe("B", "https://api.example.com"));

  // One day past the limit. The clock stays there for the rest of the test, so the record without
  // a time below also shows that its age is not checked.
  now = now.addDays(31);
  EXPECT_FALSE(storage.getCachedUserSubscribe("A", "https://api.example.com")) << "older than 30 days";
  EXPECT_TRUE(preferences.value("v2board_cached_user_subscribe")) << "a stale record is kept";

  Json noTime = record;
  noTime.erase("saved_at");
  preferences.setValue("v2board_cached_user_subscribe", noTime.dump());
  EXPECT_TRUE(storage.getCachedUserSubscribe("A", "https://api.example.com")) << "no save time: used";

  // The first text fails to parse; the other two are valid JSON with a number or a list where a
  // text is expected. Each ends in the handler that deletes the record.
  for (const char* damaged : {"{not json", R"({"auth_hash":5})", R"({"scope":["x"]})"}) {
    preferences.setValue("v2board_cached_user_subscribe", damaged);
    // The answer is ignored, because the removal of the record is what tells damage from an
    // ordinary miss.
    storage.getCachedUserSubscribe("A", "https://api.example.com");
    EXPECT_FALSE(preferences.value("v2board_cached_user_subscribe")) << damaged;
  }
}

TEST(StorageScope, NormalisedKeys) {
  const struct {
    std::optional<QString> key;
    const char* normalised;
  } cases[] = {
      {std::nullopt, ""},
      {"  ", ""},
      {" DNS:A.example.com ", "dns:a.example.com"},
      {"Host|Other", "host|other"},
      {"API.Example.com", "https://api.example.com"},
      {"http://API.example.com:80/x", "http://api.example.com"},
      {"https://api.example.com:8443/x", "https://api.example.com:8443"},
      {"socks5://127.0.0.1:7890", "socks5://127.0.0.1:7890"},
  };
  // Among the cases, port 80 is dropped for http as its default, while 8443 stays for https and
  // 7890 stays for socks5, which has no default here.
  for (const auto& c : cases) EXPECT_EQ(StorageService::normalizeScopeKeyForCache(c.key), c.normalised);
}

TEST_F(StorageServiceTest, ApplicationConfigurationRecordAndItsOlderForm) {
  const Json config = Json::parse(R"({"panel_type":"xboard","api":["https://a.example.com"]})");
  ASSERT_TRUE(storage.saveCachedAppConfig(config));
  const auto entry = storage.getCachedAppConfigEntry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->config, config);
  EXPECT_EQ(entry->savedAt, now);
  // Stores the bare configuration, with no wrapper around it, which has to come back whole and
  // without a save time.
  preferences.setValue("v2board_cached_app_config", config.dump());
  EXPECT_EQ(storage.getCachedAppConfigEntry()->savedAt, std::nullopt);
  EXPECT_EQ(storage.getCachedAppConfigEntry()->config, config);
  // The time has six digits after the second, more than savedAtNow writes, and must still be
  // readable.
  preferences.setValue("v2board_cached_app_config", R"({"saved_at":"2026-01-02T03:04:05.123456","config":{}})");
  EXPECT_EQ(storage.getCachedAppConfigEntry()->savedAt->date(), QDate(2026, 1, 2));
  // A record cut off in the middle gives none and is also deleted, as the next two lines check.
  preferences.setValue("v2board_cached_app_config", "{torn");
  EXPECT_FALSE(storage.getCachedAppConfigEntry());
  EXPECT_FALSE(preferences.value("v2board_cached_app_config"));
}

// The keychain store against gnome-keyring on a private session bus
// (testdata/with_keyring.sh); skipped outside that session.
class KeychainSession : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so no keyring is touched in an ordinary
  // run.
  void SetUp() override {
    if (qEnvironmentVariable("NORVANE_KEYRING_SESSION") != "1") {
      GTEST_SKIP() << "needs a Secret Service on a private session bus: run through testdata/with_keyring.sh";
    }
  }
};

TEST_F(KeychainSession, CredentialsRoundTripThroughTheSecretService) {
  // Declared before the fixture, so that it is destroyed after the storage that holds a reference
  // to it.
  KeychainSecretStore keychain(QStringLiteral("NorvaneTest"));
  StorageFixture fixture(keychain);
  StorageService& storage = fixture.storage;
  // Plants an older token in the preferences. The sign-in that follows writes its own token to the
  // keyring without reading this one, so the keyring must hold tok-real afterwards.
  fixture.preferences.setValue("v2board_token", "legacy-token");

  const auto saved = wait(storage.saveLoginCredentials("Bearer real", false, "tok-real"));
  ASSERT_TRUE(saved) << saved.error().toStdString();
  ASSERT_TRUE(wait(storage.saveEmailPassword(false, "u@example.com", "secret pw", true)));

  // A second store object reads what the first wrote: it is in the keyring.
  KeychainSecretStore again(QStringLiteral("NorvaneTest"));
  const auto auth = wait(again.read("v2board_auth_data"));
  ASSERT_TRUE(auth) << auth.error().toStdString();
  EXPECT_EQ(*auth, "Bearer real");
  EXPECT_EQ(*wait(again.read("v2board_password")), "secret pw");
  EXPECT_EQ(*wait(again.read("v2board_token")), "tok-real");
  EXPECT_FALSE(fixture.fileText().contains("secret pw"));

  ASSERT_TRUE(wait(storage.clearLoginCredentials()));
  EXPECT_EQ(*wait(again.read("v2board_auth_data")), std::nullopt);
  EXPECT_EQ(*wait(again.read("v2board_token")), std::nullopt);
  EXPECT_EQ(*wait(again.read("v2board_password")), "secret pw") << "sign-out keeps the remembered password";
  // Sign-out leaves the password in place, so the test removes it itself and leaves no entry
  // behind for the next run.
  EXPECT_TRUE(wait(again.remove("v2board_password")));
  EXPECT_TRUE(wait(again.remove("v2board_password"))) << "removing what is not there succeeds";
}

}  // namespace
}  // namespace norvane::panel
