/*
 * Checks the page's actions against a fake backend that keeps its profiles in memory and records
 * each call of interest. The fixture puts a fresh fake into the shared ProfileActions before each
 * test and takes it out afterwards. A coroutine runs up to its first wait as soon as it is called,
 * so tests can look at the state in the middle of an update, or change it, before QCoro::waitFor
 * lets the work finish. The delays and errors in `updates` decide which download ends when, and
 * how.
 */
#include "app/views/profiles/profile_actions.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QTemporaryDir>

#include "app/l10n/app_localizations.h"
#include "app/views/profiles/fake_profiles_backend.h"

namespace norvane::profiles {
namespace {

using namespace std::chrono_literals;

// An empty URL makes a file profile, which updates skip; without a label the id serves as the
// title.
Profile profile(std::string id, std::optional<std::string> label, std::string url) {
  Profile p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.url = std::move(url);
  return p;
}

// The test keeps its own pointer to the fake, so it can set answers and read records while the
// actions use the same object.
class ProfileActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<FakeProfilesBackend>();
    actions().setBackend(backend_);
  }
  // The instance outlives the test, so the fake must be removed or its records would carry over.
  void TearDown() override { actions().setBackend(nullptr); }
  static ProfileActions& actions() { return *ProfileActions::instance(); }

  // Reads the stored list, not a copy held by the update. A profile that is gone counts as not
  // updating.
  bool updatingIn(const std::string& id) const {
    const auto p = getProfile(backend_->list, id);
    return p && p->isUpdating;
  }

  std::shared_ptr<FakeProfilesBackend> backend_;
};

TEST_F(ProfileActionsTest, UpdateAllRunsSubscriptionsTogetherAndReportsFailuresInTheOrderTheyHappen) {
  backend_->list = {profile("1", "Alpha", "http://127.0.0.1:1/a"), profile("2", std::nullopt, "http://127.0.0.1:1/b"),
                    profile("3", "Local", ""), profile("4", "Gamma", "http://127.0.0.1:1/c")};
  // Gamma fails first, the unlabelled one later; Alpha succeeds.
  backend_->updates["1"] = {30ms, std::nullopt};
  // The unlabelled profile comes before Gamma in the list but fails 110 ms later, so list order
  // and failure order differ.
  backend_->updates["2"] = {120ms, QStringLiteral("status 404")};
  backend_->updates["4"] = {10ms, QStringLiteral("invalid config")};

  // Not awaited yet: the call returns once each of the three downloads is in its wait.
  auto pass = actions().updateProfilesAsync();
  // Every subscription is under way at once, each showing its spinner.
  EXPECT_EQ(backend_->updated, (QStringList{"1", "2", "4"}));
  EXPECT_TRUE(updatingIn("1"));
  EXPECT_TRUE(updatingIn("2"));
  EXPECT_TRUE(updatingIn("4"));
  // This one has no URL, so its flag is never raised.
  EXPECT_FALSE(updatingIn("3"));
  QCoro::waitFor(pass);

  // Success and failure clear the flag by different routes, syncProfile for Alpha and clearFlag
  // for the other two.
  for (const auto& p : backend_->list) EXPECT_FALSE(p.isUpdating) << p.id;
  EXPECT_TRUE(getProfile(backend_->list, "1")->lastUpdateDate);
  ASSERT_EQ(backend_->messages.size(), 1);
  // Gamma fails after 10 ms and "2" after 120 ms, and both lines share one message.
  EXPECT_EQ(backend_->messages[0], "Gamma: invalid config \n2: status 404 \n");
}

TEST_F(ProfileActionsTest, UpdateAllWithOnlyFileProfilesOrNoFailureShowsNothing) {
  backend_->list = {profile("1", "A", ""), profile("2", "B", "")};
  QCoro::waitFor(actions().updateProfilesAsync());
  EXPECT_TRUE(backend_->updated.isEmpty());
  // No store at all means that the flag was not even set for a moment.
  EXPECT_TRUE(backend_->stores.empty());
  EXPECT_TRUE(backend_->messages.isEmpty());

  // There is no entry for "3" in `updates`, so the fake answers with its default: success without
  // delay.
  backend_->list.push_back(profile("3", "C", "https://127.0.0.1:1/c"));
  QCoro::waitFor(actions().updateProfilesAsync());
  EXPECT_EQ(backend_->updated, QStringList{"3"});
  EXPECT_TRUE(backend_->messages.isEmpty());
}

TEST_F(ProfileActionsTest, AFailedUpdateDoesNotBringBackAProfileDeletedMeanwhile) {
  backend_->list = {profile("1", "A", "http://127.0.0.1:1/a"), profile("2", "B", "http://127.0.0.1:1/b")};
  backend_->updates["1"] = {50ms, QStringLiteral("timeout")};
  backend_->updates["2"] = {50ms, QStringLiteral("timeout")};
  auto pass = actions().updateProfilesAsync();
  // Deletes while both downloads are in their 50 ms wait, after the flags were stored. When "1"
  // then fails, clearing its flag must not append it again.
  backend_->deleteProfile("1");
  QCoro::waitFor(pass);
  ASSERT_EQ(backend_->list.size(), 1u);
  EXPECT_EQ(backend_->list[0].id, "2");
  EXPECT_FALSE(backend_->list[0].isUpdating);
  // Both failures are still reported.
  EXPECT_EQ(backend_->messages, QStringList{"A: timeout \nB: timeout \n"});
}

// Follows one profile through a failed and then a successful sync, with a file profile in between.
TEST_F(ProfileActionsTest, CardSyncShowsItsFailureInADialogAndRestoresTheProfile) {
  const Profile before = profile("1", "A", "http://127.0.0.1:1/a");
  backend_->list = {before, profile("2", "File", "")};
  backend_->updates["1"] = {10ms, QStringLiteral("connection refused")};
  auto running = actions().updateProfileAsync(std::string("1"));
  EXPECT_TRUE(updatingIn("1"));
  QCoro::waitFor(running);
  // Compares the whole profile: the flag is back down and a failed download has left no update
  // time.
  EXPECT_EQ(backend_->list[0], before);
  // A message dialog, not a notice.
  EXPECT_EQ(backend_->messages, QStringList{"connection refused"});
  // The runner sends a failure to a notice when it is silent or busy, so this proves that neither
  // option was on.
  EXPECT_TRUE(backend_->notices.isEmpty());
  // The line starts with the arrow because the sync gives the runner no title.
  EXPECT_EQ(backend_->warnings, QStringList{"===> connection refused"});

  // A file profile has nothing to download.
  QCoro::waitFor(actions().updateProfileAsync(std::string("2")));
  // Still the one download from before, so the file profile started none.
  EXPECT_EQ(backend_->updated, QStringList{"1"});

  backend_->updates["1"] = {0ms, std::nullopt};
  QCoro::waitFor(actions().updateProfileAsync(std::string("1")));
  EXPECT_FALSE(updatingIn("1"));
  // The count stays at the earlier failure's message; success adds nothing.
  EXPECT_EQ(backend_->messages.size(), 1);
}

// The steps build on each other: the fake's answers and records stay in place until a step resets
// them.
TEST_F(ProfileActionsTest, ExportProposesTheNameAndReportsOnlyWrittenFilesAndFailures) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile file(dir.filePath("1.yaml"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("mixed-port: 7890\n");
  file.close();
  backend_->file = file.fileName();
  backend_->list = {profile("1", "My profile.yaml", "http://127.0.0.1:1/a"), profile("2", std::nullopt, "")};
  // Waits for the export to end, so the records are complete when the checks run.
  auto exportOf = [&](const char* id) { return QCoro::waitFor(actions().exportProfileAsync(std::string(id))); };

  // Cancelled: nothing written, nothing shown; the busy indicator came and went.
  EXPECT_FALSE(exportOf("1"));
  EXPECT_TRUE(backend_->notices.isEmpty());
  // A cancelled export passes through the runner as a success, yet the indicator must still be
  // switched off.
  EXPECT_EQ(backend_->loading, (std::vector<bool>{true, false}));

  // From here the dialog answers with a path. The fake records name and bytes and writes no file
  // there.
  backend_->chosenPath = dir.filePath("out");
  EXPECT_TRUE(exportOf("1"));
  EXPECT_TRUE(exportOf("2"));
  ASSERT_EQ(backend_->saves.size(), 2u);
  // The name itself, no extension added; the id without a label.
  EXPECT_EQ(backend_->saves[0].first, "My profile.yaml");
  EXPECT_EQ(backend_->saves[1].first, "2");
  EXPECT_EQ(backend_->saves[0].second, "mixed-port: 7890\n");
  const QString exported = appLocalizations().exportSuccess();
  // One notice for each of the two exports; the cancelled one before them gave none.
  EXPECT_EQ(backend_->notices, (QStringList{exported, exported}));

  backend_->notices.clear();
  // The fake looks at the error before the chosen path, so the path set above does not matter
  // here.
  backend_->saveError = QStringLiteral("Permission denied");
  EXPECT_FALSE(exportOf("1"));
  // A notice and not a message, because the export runs with the busy indicator.
  EXPECT_EQ(backend_->notices, QStringList{"Permission denied"});
  // Here the export's title stands before the arrow.
  EXPECT_EQ(backend_->warnings, QStringList{"tip===> Permission denied"});

  // Deleted while the dialog was open: the file is written, nothing is told.
  backend_->saveError.reset();
  backend_->notices.clear();
  // Runs inside saveFile, after the export has read the file. The save still succeeds, but the
  // lookup before the notice no longer finds "1".
  backend_->whileSaving = [&] { backend_->deleteProfile("1"); };
  EXPECT_TRUE(exportOf("1"));
  EXPECT_TRUE(backend_->notices.isEmpty());
  // Taken out so that the next export deletes nothing.
  backend_->whileSaving = nullptr;

  // A profile without its file exports an empty one.
  backend_->saveError.reset();
  backend_->saves.clear();
  // Nothing exists at this path, so the export first creates an empty file and then reads it.
  backend_->file = dir.filePath("missing.yaml");
  EXPECT_TRUE(exportOf("2"));
  ASSERT_EQ(backend_->saves.size(), 1u);
  EXPECT_TRUE(backend_->saves[0].second.isEmpty());
}

// The scheme must be in lower case and followed by two slashes. A leading blank is refused while
// trailing blanks pass, and other schemes such as ftp are accepted.
TEST_F(ProfileActionsTest, UrlCheckOfTheAddDialog) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "cannot be empty"},
      {"HTTP://example.com/sub", "must be a url"},
      {" http://example.com/sub", "must be a url"},
      {"example.com/sub", "must be a url"},
      {"http:/example.com", "must be a url"},
      {"ftp://example.com/sub", ""},
      {"https://example.com/sub  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(actions().urlError(c.text), c.error) << c.text;
}

TEST_F(ProfileActionsTest, SetProfilesOrderKeepsChangesMadeWhileTheSheetWasOpen) {
  backend_->list = {profile("1", "A", ""), profile("2", "B", ""), profile("3", "C", "")};
  // Meanwhile: B renamed, C deleted, D added.
  backend_->list[1].label = "B2";
  backend_->list.erase(backend_->list.begin() + 2);
  backend_->list.push_back(profile("4", "D", ""));
  // The sheet still knows 3, 2, 1 while the store holds 1, 2, 4. The deleted 3 is skipped, 2 and 1
  // take the asked order, and 4, which the sheet never saw, goes last.
  actions().setProfilesOrder({"3", "2", "1"});
  ASSERT_EQ(backend_->list.size(), 3u);
  EXPECT_EQ(backend_->list[0].id, "2");
  // The new label shows that the stored profiles were moved, not older copies put back.
  EXPECT_EQ(backend_->list[0].label, "B2");
  EXPECT_EQ(backend_->list[1].id, "1");
  EXPECT_EQ(backend_->list[2].id, "4");
}

// Covers the dialog's three answers: dismissed, Cancel and Confirm.
TEST_F(ProfileActionsTest, DeleteAsksFirstAndOnlyConfirmDeletes) {
  const struct {
    std::optional<bool> answer;
    bool deleted;
  } cases[] = {{std::nullopt, false}, {false, false}, {true, true}};
  for (const auto& c : cases) {
    // Built anew for each case, so a deletion in one cannot affect the next.
    backend_->list = {profile("1", "A", ""), profile("2", "B", "")};
    backend_->messages.clear();
    backend_->deleted.clear();
    backend_->answer = c.answer;
    QCoro::waitFor(actions().deleteProfileAsync(std::string("1")));
    // The question appears whatever the answer will be.
    EXPECT_EQ(backend_->messages, QStringList{"Are you sure you want to delete the current Profile?"});
    EXPECT_EQ(backend_->deleted.size(), c.deleted ? 1 : 0);
    EXPECT_EQ(backend_->list.size(), c.deleted ? 1u : 2u);
  }
}

// The fake's `clipboard` is a plain string, so the system clipboard is not touched.
TEST_F(ProfileActionsTest, CopyLinkPutsTheUrlOnTheClipboardThenTellsSo) {
  actions().copyLink("https://example.com/sub?token=1");
  EXPECT_EQ(backend_->clipboard, "https://example.com/sub?token=1");
  EXPECT_EQ(backend_->notices, QStringList{appLocalizations().copySuccess()});
}

}  // namespace
}  // namespace norvane::profiles
