/*
 * Runs the orphan listing and the whole sweep on a temporary folder tree where "keep" is a stored
 * profile and "gone" is not. Each has a profile file and a provider folder, and the providers root
 * lies inside the profiles folder. Deletion goes to a fake callback that records the paths, so the
 * tree stays as it was for the next case.
 */
#include "app/controller/store_sweep.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace norvane {
namespace {

// Returns void because ASSERT_TRUE can only be used in such functions.
void touch(const QString& path) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

class StoreSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    touch(profiles() + "/keep.yaml");
    touch(profiles() + "/gone.yaml");
    touch(providers() + "/keep/set.yaml");
    touch(providers() + "/gone/set.yaml");
  }
  QString profiles() const { return dir_.filePath("profiles"); }
  QString providers() const { return dir_.filePath("profiles/providers"); }

  QTemporaryDir dir_;
};

TEST_F(StoreSweepTest, NamesOnlyOrphansAndNeverTheProvidersRoot) {
  QStringList orphans = orphanedEntries({"keep"}, profiles(), providers());
  // Sorted so that the comparison does not depend on the listing order.
  orphans.sort();
  EXPECT_EQ(orphans, (QStringList{profiles() + "/gone.yaml", providers() + "/gone"}));
}

TEST_F(StoreSweepTest, MissingFoldersGiveNothing) {
  // With no known ids every entry found would be an orphan, so an empty list shows that nothing
  // was read.
  EXPECT_TRUE(orphanedEntries({}, dir_.filePath("none"), dir_.filePath("none/providers")).isEmpty());
}

TEST_F(StoreSweepTest, DeletesThroughTheCoreAndReportsItsError) {
  struct Case {
    std::string answerFor;  // the path whose deletion fails ("" : none)
    std::optional<QString> failure;
  };
  const Case cases[] = {{"", std::nullopt}, {"gone.yaml", QStringLiteral("remove failed")}};
  for (const Case& c : cases) {
    QStringList asked;
    auto deleteFile = [&asked, &c](std::string path) -> QCoro::Task<std::string> {
      asked << QString::fromStdString(path);
      co_return !c.answerFor.empty() && path.ends_with(c.answerFor) ? std::string("remove failed") : std::string();
    };
    const auto failure = QCoro::waitFor(shakingStore({"keep"}, profiles(), providers(), deleteFile));
    asked.sort();
    // Holds in the failing case too: one failed deletion does not keep the other from being asked
    // for.
    EXPECT_EQ(asked, (QStringList{profiles() + "/gone.yaml", providers() + "/gone"}));
    EXPECT_EQ(failure, c.failure);
  }
}

}  // namespace
}  // namespace norvane
