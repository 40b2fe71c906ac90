/*
 * Checks the providers view and its model against recorded operations instead of a real core. A
 * test fills the stored provider list, sets what the fake core answers, then clicks in the loaded
 * view or awaits a model method directly. It compares the exact operation log, which pins the
 * order of steps, and the stored records, which show whether the core's answer was taken. The
 * answers must be set before the click or call that uses them.
 */
#include <QDir>
#include <QTemporaryDir>

#include "app/models/format.h"
#include "app/views/proxies/providers_model.h"
#include "app/views/proxies/proxies_fixture.h"

namespace norvane::proxies {
namespace {

// The default time is three minutes ago, so a provider counts as loaded unless a test passes
// another date.
ExternalProvider provider(std::string name, std::string type, std::string vehicle, std::int64_t count,
                          QDateTime updateAt = QDateTime::currentDateTime().addSecs(-180)) {
  ExternalProvider p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.vehicleType = std::move(vehicle);
  p.count = count;
  p.updateAt = std::move(updateAt);
  return p;
}

class ProvidersViewTest : public ProxiesTest {
 protected:
  void setProviders(std::vector<ExternalProvider> providers) {
    auto& c = appContainer();
    c.set(providersProvider(), std::move(providers));
  }
  // Returns a copy, so a test can edit it and nothing changes until setProviders.
  static std::vector<ExternalProvider> stored() { return appContainer().read(providersProvider()); }
  QQuickItem* loadView() { return loadProxies("ProvidersView { anchors.fill: parent }", {400, 700}); }
  // The shown row of the provider `name`.
  QQuickItem* row(const QString& name) const {
    // Rows are matched by the name in the item's `provider` map, so the order on screen does not
    // matter.
    for (QQuickItem* item : all("providerItem"))
      if (item->property("provider").toMap().value(QStringLiteral("name")).toString() == name) return item;
    return nullptr;
  }
  static QList<QQuickItem*> named(QQuickItem* item, const char* name) {
    return findItems(item, QString::fromLatin1(name));
  }
};

TEST(ProviderDesc, AgeThenCountWhenThereAreEntries) {
  const QDateTime now = QDateTime::currentDateTime();
  const QDateTime before = now.addSecs(-180);
  // The expected age comes from the same function the model uses, so this test checks how the line
  // is put together, not the wording of the age.
  const QString age = QString::fromStdString(lastUpdateTimeDesc(before, now));
  const struct {
    QDateTime updateAt;
    std::int64_t count;
    QString desc;
  } cases[] = {
      {before, 12, age + QStringLiteral("  ·  12 entries")},
      {before, 0, age},
      // Never loaded: no line at all, even with entries.
      {QDateTime::fromMSecsSinceEpoch(0), 12, QString()},
      {QDateTime(), 3, QString()},
  };
  for (const auto& c : cases) {
    ExternalProvider p = provider("a", "Proxy", "HTTP", c.count, c.updateAt);
    EXPECT_EQ(providerDesc(p, QStringLiteral(" entries"), now), c.desc) << c.count;
  }
}

TEST_F(ProvidersViewTest, SectionsByTypeAndChipsByVehicle) {
  // Four providers, three rows: two proxies, one rule, and "odd", whose type belongs to neither
  // section.
  setProviders({provider("subs", "Proxy", "HTTP", 4), provider("local-rules", "Rule", "File", 0),
                provider("fresh", "Proxy", "HTTP", 7, QDateTime::fromMSecsSinceEpoch(0)),
                provider("odd", "Script", "HTTP", 1)});
  loadView();
  // Grabbing renders the scene, so pending layout work is done before the items are looked up.
  view_->grabWindow();
  QStringList headers;
  for (QQuickItem* header : all("sectionHeader")) headers << header->property("text").toString();
  EXPECT_EQ(headers, (QStringList{"Proxy providers", "Rule providers"}));
  ASSERT_EQ(all("providerItem").size(), 3) << "a provider of another type is not shown";

  QQuickItem* subs = row("subs");
  ASSERT_TRUE(subs);
  EXPECT_TRUE(named(subs, "providerDesc").value(0)->property("text").toString().endsWith("  ·  4 entries"));
  EXPECT_EQ(named(subs, "providerSyncChip").size(), 1);
  EXPECT_EQ(named(subs, "providerUploadChip").size(), 1);

  QQuickItem* rules = row("local-rules");
  ASSERT_TRUE(rules);
  EXPECT_TRUE(named(rules, "providerSyncChip").isEmpty()) << "a file provider is not refreshed from a source";
  EXPECT_EQ(named(rules, "providerUploadChip").size(), 1);

  EXPECT_TRUE(named(row("fresh"), "providerDesc").isEmpty()) << "never loaded: no age line";

  // A provider marked as refreshing shows the spinner in Sync's place.
  auto marked = stored();
  // Index 0 is "subs", the first provider set above; it had a sync chip until now.
  marked[0].isUpdating = true;
  setProviders(marked);
  view_->grabWindow();
  EXPECT_TRUE(named(row("subs"), "providerSyncChip").isEmpty());
  EXPECT_EQ(named(row("subs"), "providerSpinner").size(), 1);
}

TEST_F(ProvidersViewTest, SyncAllRefreshesEveryProviderAndListsOnlyTheFailures) {
  setProviders(
      {provider("a", "Proxy", "HTTP", 1), provider("b", "Proxy", "HTTP", 1), provider("r", "Rule", "File", 1)});
  // Only "b" fails, so a single line is expected in the message.
  actions_.refreshErrors["b"] = QStringLiteral("404 Not Found");
  for (const auto& p : stored()) {
    ExternalProvider after = p;
    // The records start with a count of 1; 9 can only come from the core's copy. These copies are
    // taken before the sync, so they are not marked as updating.
    after.count = 9;
    actions_.coreRecords[p.name] = after;
  }
  // Set before the click, so the refreshes stay unanswered while the marks are checked.
  actions_.refreshGate = Completer<bool>();
  loadView();
  click(find("providersSyncAllButton"));
  // All three are marked at once, before any answer.
  ASSERT_TRUE(waitFor([&] { return actions_.log.size() >= 3; }));
  // "r" is a File provider and is marked too: refreshing all does not filter by vehicle, unlike
  // refreshing one.
  for (const auto& p : stored()) EXPECT_TRUE(p.isUpdating) << p.name;
  actions_.refreshGate->complete(true);
  // The groups are logged before the message, so the message is waited for separately.
  ASSERT_TRUE(waitFor([&] { return logged("groups"); }));
  ASSERT_TRUE(waitFor([&] { return actions_.log.back().starts_with("message:"); }));
  EXPECT_EQ(actions_.log.back(), "message:b: 404 Not Found \n");
  for (const auto& p : stored()) {
    EXPECT_FALSE(p.isUpdating) << p.name;
    EXPECT_EQ(p.count, 9) << p.name << " replaced by the core's record";
  }
}

TEST_F(ProvidersViewTest, SyncOneShowsItsFailureInADialogAndTakesTheCoreRecord) {
  setProviders({provider("a", "Proxy", "HTTP", 1), provider("r", "Rule", "File", 1)});
  actions_.refreshErrors["a"] = QStringLiteral("connection refused");
  // Copied while not updating, so the equality check below also proves that the mark is gone.
  ExternalProvider after = stored()[0];
  after.count = 5;
  actions_.coreRecords["a"] = after;
  loadView();
  click(named(row("a"), "providerSyncChip").value(0));
  // The group refresh is the last step of a single sync, so the log is complete once it appears.
  ASSERT_TRUE(waitFor([&] { return logged("groups"); }));
  EXPECT_EQ(actions_.log, (std::vector<std::string>{"update:a", "dialog:connection refused", "groups"}));
  EXPECT_EQ(stored()[0], after);

  // A file provider is never refreshed, even when asked.
  actions_.log.clear();
  // Called on a model directly because the row of a file provider has no sync chip to click.
  QCoro::waitFor(ProvidersModel().syncAsync("r"));
  EXPECT_TRUE(actions_.log.empty());
}

TEST_F(ProvidersViewTest, UploadWritesThePickedFileAndLoadsIt) {
  QTemporaryDir dir;
  // The "providers" folder does not exist yet, so the upload has to create it.
  const QString path = dir.path() + QStringLiteral("/providers/local.yaml");
  ExternalProvider withPath = provider("local", "Proxy", "File", 1);
  withPath.path = path.toStdString();
  setProviders({withPath, provider("pathless", "Proxy", "File", 1)});
  ExternalProvider after = withPath;
  after.count = 2;
  actions_.coreRecords["local"] = after;
  ProvidersModel model;

  // Cancelled: nothing but the group refresh.
  QCoro::waitFor(model.uploadAsync("local"));
  EXPECT_EQ(actions_.log, (std::vector<std::string>{"pick", "groups"}));
  EXPECT_FALSE(QFile::exists(path));

  // Picked for a provider without a path: ignored.
  actions_.log.clear();
  // This pick stays set, so the next upload receives the same file.
  actions_.picked = PickedFile{QStringLiteral("p.yaml"), QByteArray("proxies: []\n")};
  QCoro::waitFor(model.uploadAsync("pathless"));
  EXPECT_EQ(actions_.log, (std::vector<std::string>{"pick", "groups"}));

  // Written where the core keeps it (folders made), then loaded.
  actions_.log.clear();
  QCoro::waitFor(model.uploadAsync("local"));
  // No "update:" line: an upload hands the content to the core and does not ask it to refresh from
  // the source.
  EXPECT_EQ(actions_.log, (std::vector<std::string>{"pick", "sideLoad:local=proxies: []\n", "groups"}));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("proxies: []\n"));
  EXPECT_EQ(stored()[0], after);

  // Bytes that are not UTF-8: a notice; the file holds them, the record stays.
  actions_.log.clear();
  // The byte 0xFF never occurs in UTF-8, so decoding fails at the first byte.
  actions_.picked = PickedFile{QStringLiteral("bad"), QByteArray("\xff\xfe bad")};
  QCoro::waitFor(model.uploadAsync("local"));
  // The three lines are the pick, the notice and the group refresh; a load would have added a
  // fourth.
  ASSERT_EQ(actions_.log.size(), 3u);
  EXPECT_TRUE(actions_.log[1].starts_with("notice:"));
  // Reopened because the upload replaced the file by renaming; the old handle could still read the
  // earlier content.
  file.close();
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("\xff\xfe bad"));
  // Still the record from the successful upload, with a count of 2.
  EXPECT_EQ(stored()[0], after);
}

}  // namespace
}  // namespace norvane::proxies
