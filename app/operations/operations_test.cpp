// The profile list operations, the profile and settings operations over the
// stand-in core, and the desktop and run-time upkeep.
#include <QDateTime>

#include "app/common/app_error.h"
#include "app/operations/operations_fixture.h"

namespace norvane {
namespace {

using std::chrono::milliseconds;

// The other fields keep their defaults; in particular there is no URL to download from.
Profile labelled(const std::string& id, std::optional<std::string> label) {
  Profile profile;
  profile.id = id;
  profile.label = std::move(label);
  return profile;
}

// In list order, with a missing label kept as nullopt, so one comparison checks both the labels
// and the places.
std::vector<std::optional<std::string>> labels(ProviderContainer& container) {
  std::vector<std::optional<std::string>> out;
  for (const Profile& profile : container.read(profilesProvider())) out.push_back(profile.label);
  return out;
}

// ---- list operations -----------------------------------------------------------

TEST(ProfileListTest, LabelsStayUniqueAndStoringAgainKeepsThePlace) {
  GlobalState state;
  ProviderContainer container(state);
  // The first "Work" keeps its label, the second finds it taken and becomes "Work(1)", the third
  // "Work(2)". A missing label stays missing and is not filled in from the id.
  Profiles::setProfile(container, labelled("1", "Work"));
  Profiles::setProfile(container, labelled("2", "Work"));
  Profiles::setProfile(container, labelled("3", "Work"));
  Profiles::setProfile(container, labelled("4", std::nullopt));
  Profiles::setProfile(container, labelled("5", "4"));  // another profile's id is no label
  using L = std::vector<std::optional<std::string>>;
  EXPECT_EQ(labels(container), (L{"Work", "Work(1)", "Work(2)", std::nullopt, "4"}));

  // The same profile stored again replaces itself in place, label unchanged.
  Profiles::setProfile(container, labelled("2", "Work(1)"));
  // Renaming "1" frees the label "Work", but the numbered ones keep their suffix: a label is made
  // unique when its own profile is stored, not when another one changes.
  Profiles::setProfile(container, labelled("1", "Home"));
  EXPECT_EQ(labels(container), (L{"Home", "Work(1)", "Work(2)", std::nullopt, "4"}));
  EXPECT_EQ(state.config.profiles.size(), 5u) << "mirrored into the settings";

  // The function gets the stored profile and returns its replacement, so fields it does not touch,
  // such as the label, carry over.
  Profiles::updateProfile(container, "3", [](const Profile& p) {
    Profile next = p;
    next.url = "http://x";
    return next;
  });
  EXPECT_EQ(getProfile(container.read(profilesProvider()), "3")->url, "http://x");
  Profiles::deleteProfileById(container, "3");
  EXPECT_FALSE(getProfile(container.read(profilesProvider()), "3").has_value());
}

TEST(ProfileListTest, ProvidersAndScripts) {
  GlobalState state;
  ProviderContainer container(state);
  const auto provider = [](std::string name, std::int64_t count) {
    ExternalProvider p;
    p.name = std::move(name);
    p.count = count;
    return p;
  };
  container.set(providersProvider(), {provider("a", 1), provider("b", 2)});
  // A provider reported while no one watches the list is dropped.
  Providers::setProvider(container, provider("b", 9));
  EXPECT_EQ(state.providers[1].count, 2);
  // The subscription has to stay alive in a variable: it is what makes the list count as watched
  // for the calls below.
  auto watching = container.listen(providersProvider(), [](const auto&, const auto&) {});
  // With a watcher, "b" is replaced by name and goes from 2 to 9. The unknown "ghost" is not
  // appended and an absent provider changes nothing, so the size stays 2.
  Providers::setProvider(container, provider("b", 9));
  Providers::setProvider(container, provider("ghost", 7));
  Providers::setProvider(container, std::nullopt);
  ASSERT_EQ(state.providers.size(), 2u);
  EXPECT_EQ(state.providers[0].count, 1);
  EXPECT_EQ(state.providers[1].count, 9);

  // Scripts are matched by id: the third call replaces "s1" in its place instead of adding a third
  // entry.
  Scripts::setScript(container, Script{"s1", "one", "a"});
  Scripts::setScript(container, Script{"s2", "two", "b"});
  Scripts::setScript(container, Script{"s1", "uno", "c"});
  ASSERT_EQ(state.config.scripts.size(), 2u);
  EXPECT_EQ(state.config.scripts[0], (Script{"s1", "uno", "c"}));
  // The check goes by label, not by id: "one" is free again since "s1" was relabelled "uno".
  EXPECT_TRUE(Scripts::isExits(container, "two"));
  EXPECT_FALSE(Scripts::isExits(container, "one"));
  // Deleting an unknown id leaves the list as it is.
  Scripts::del(container, "missing");
  EXPECT_EQ(state.config.scripts.size(), 2u);
  Scripts::del(container, "s1");
  ASSERT_EQ(state.config.scripts.size(), 1u);
  EXPECT_EQ(state.config.scripts[0].id, "s2");
}

// ---- profiles and settings over the stand-in core ------------------------------

class StandInOperationsTest : public OperationsTest {
 protected:
  // links_ must be filled in before link(), which copies it into the upkeep. The fixed address
  // makes the lookup independent of the machine, and work meant for after a frame is held in
  // frameWork_ until a test calls runFrame().
  void SetUp() override {
    OperationsTest::SetUp();
    if (IsSkipped()) return;
    links_.localIp = [] { return QStringLiteral("192.0.2.1"); };
    links_.afterFrame = [this](std::function<void()> work) { frameWork_.push_back(std::move(work)); };
    QString why;
    // A skip during set-up keeps the test body from running, so the tests below can use the
    // operations without checking them for null.
    if (!link(false, &why)) GTEST_SKIP() << why.toStdString();
  }
  // The queue is emptied before its work runs. Work that queues more work thus adds to the next
  // frame and does not change the vector being walked.
  void runFrame() {
    auto work = std::exchange(frameWork_, {});
    for (auto& item : work) item();
  }
  std::optional<std::string> current() { return container_.read(currentProfileIdProvider()); }

  std::vector<std::function<void()>> frameWork_;
};

// Follows the current profile through a shrinking list: the first one added becomes current,
// deleting the current one moves on to another, deleting a different one changes nothing, and
// deleting the last one leaves none and stops the run.
TEST_F(StandInOperationsTest, AddingMakesTheFirstCurrentAndDeletingMovesOrStops) {
  ops_->addProfile(labelled("a", "A"));
  ops_->addProfile(labelled("b", "B"));
  ops_->addProfile(labelled("c", "C"));
  EXPECT_EQ(current(), "a");

  const QString file = paths_->getProfilePath(QStringLiteral("a"));
  ASSERT_TRUE(writeFileAtomically(file, "proxies: []\n"));
  // Binds the profile about to be deleted. The deletion must drop the bound id, yet leave the
  // subscription URL of the binding alone.
  binding_ = ManagedBinding{"a", "http://panel/sub"};
  ops_->deleteProfile("a");
  EXPECT_EQ(current(), "b");
  EXPECT_FALSE(binding_.boundProfileId.has_value());
  EXPECT_EQ(binding_.boundUrl, "http://panel/sub");
  // The clean-up runs on after deleteProfile() has returned, so it is waited for. The core is
  // asked to delete the profile's providers folder, and the profile's own file must be gone as
  // well.
  ASSERT_TRUE(spinUntil([&] { return !recordedMethod("deleteFile").empty(); }));
  EXPECT_EQ(recordedMethod("deleteFile")[0]["data"], paths_->getProvidersDirPath(QStringLiteral("a")).toStdString());
  EXPECT_FALSE(QFile::exists(file));

  ops_->deleteProfile("c");  // not current
  EXPECT_EQ(current(), "b");
  EXPECT_TRUE(host_.statusCalls.empty());
  // "b" is the last profile, so there is nothing to move to: the current id becomes absent and the
  // host gets one updateStatus(false). The deletions before it made no such call.
  ops_->deleteProfile("b");
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(host_.statusCalls, std::vector<bool>{false});
}

TEST_F(StandInOperationsTest, ProfileDeletedWhileDownloadingStaysDeleted) {
  LoopbackHttpServer server;
  if (!server.start(QStringLiteral(NORVANE_HTTP_TESTDATA "/http_server.py"))) GTEST_SKIP() << "no HTTP server";
  const Profile profile = Profile::normal(std::nullopt, server.url(QStringLiteral("/sub")).toString().toStdString());
  ops_->setProfiles({profile});
  // A QCoro task starts on the call and runs to its first suspension, so the deletion on the next
  // line falls between the start of the update and its end.
  auto updating = ops_->updateProfile(profile, ProfileOperations::UpdateKind::sync);
  ops_->deleteProfile(profile.id);
  // The update still reports success: a profile that vanished meanwhile is no error. What counts
  // is that the download neither puts it back into the list nor leaves its file behind.
  EXPECT_TRUE(await(std::move(updating)).has_value());
  EXPECT_TRUE(container_.read(profilesProvider()).empty());
  const QString file = paths_->getProfilePath(QString::fromStdString(profile.id));
  EXPECT_TRUE(spinUntil([&] { return !QFile::exists(file); })) << "the file written by the download is gone";
}

// In a pass over the stored profiles, a change stored while the profile
// downloads (auto update off, a node picked) stays; the download adds only
// what it found: the file's name as the label, the subscription's figures,
// the time of the update.
TEST_F(StandInOperationsTest, ChangesMadeWhileAPassDownloadsStay) {
  LoopbackHttpServer server;
  if (!server.start(QStringLiteral(NORVANE_HTTP_TESTDATA "/http_server.py"))) GTEST_SKIP() << "no HTTP server";
  // Stored without a label, which is why the downloaded file's name may become the label further
  // down.
  const Profile profile = Profile::normal(std::nullopt, server.url(QStringLiteral("/sub")).toString().toStdString());
  ops_->setProfiles({profile});
  auto updating = ops_->updateProfiles();
  // The edit starts from the profile as it was before the pass and is stored whole while the
  // download is pending. The pass must therefore add its findings to this newer version and not
  // write back the one it started with.
  Profile edited = profile;
  edited.autoUpdate = false;
  edited.selectedMap["Proxy"] = "a";
  ops_->setProfile(edited);
  EXPECT_TRUE(await(std::move(updating)).has_value());
  const auto stored = getProfile(container_.read(profilesProvider()), profile.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->autoUpdate);
  EXPECT_EQ(stored->selectedMap, (std::map<std::string, std::string>{{"Proxy", "a"}}));
  EXPECT_EQ(stored->label, "My Sub.yaml");
  ASSERT_TRUE(stored->subscriptionInfo.has_value());
  // The figure comes from the test server's answer, so it shows that the download's result was
  // taken over along with the edit.
  EXPECT_EQ(stored->subscriptionInfo->total, 30);
  EXPECT_TRUE(stored->lastUpdateDate.has_value());
  EXPECT_FALSE(stored->isUpdating);
}

// An edit whose new URL downloads first: once it is in, the edit's fields
// (label, URL, auto update and its interval) go onto the profile as stored
// by then, and a node picked meanwhile stays.
TEST_F(StandInOperationsTest, AnEditsDownloadBringsItsFieldsAndKeepsWhatWasStoredMeanwhile) {
  LoopbackHttpServer server;
  if (!server.start(QStringLiteral(NORVANE_HTTP_TESTDATA "/http_server.py"))) GTEST_SKIP() << "no HTTP server";
  // The stored URL points at a port where no server is expected, so the update can succeed only by
  // downloading from the URL in the edit.
  const Profile profile = Profile::normal(std::string("Old"), "http://127.0.0.1:1/old");
  ops_->setProfiles({profile});
  Profile edit = profile;
  edit.label = "Edited";
  edit.url = server.url(QStringLiteral("/sub")).toString().toStdString();
  edit.autoUpdate = false;
  edit.autoUpdateDuration = std::chrono::minutes(5);
  auto updating = ops_->updateProfile(edit, ProfileOperations::UpdateKind::edit);
  // The concurrent change carries the old label and URL together with the picked node. The result
  // must mix the two: label, URL and update settings from the edit, the node from here.
  Profile picked = profile;
  picked.selectedMap["Proxy"] = "a";
  ops_->setProfile(picked);
  EXPECT_TRUE(await(std::move(updating)).has_value());
  const auto stored = getProfile(container_.read(profilesProvider()), profile.id);
  ASSERT_TRUE(stored.has_value());
  // The edit brought its own label, so the name of the downloaded file does not replace it, unlike
  // in the pass above.
  EXPECT_EQ(stored->label, "Edited");
  EXPECT_EQ(stored->url, edit.url);
  EXPECT_FALSE(stored->autoUpdate);
  EXPECT_EQ(stored->autoUpdateDuration, std::chrono::minutes(5));
  EXPECT_EQ(stored->selectedMap, picked.selectedMap);
  ASSERT_TRUE(stored->subscriptionInfo.has_value());
  EXPECT_EQ(stored->subscriptionInfo->total, 30);
  EXPECT_TRUE(stored->lastUpdateDate.has_value());
  EXPECT_FALSE(stored->isUpdating);
}

// One failure, two ways of reporting. A silent caller gets the error back, with no notice and no
// follow-up. Otherwise the error goes to the user as one notice, the caller sees success, and the
// route refresh and the IP check still take place.
TEST_F(StandInOperationsTest, ApplyFailureReachesOnlyTheSilentCaller) {
  struct Case {
    bool silence;
    bool returnsError;
    int notices;
    int followUps;  // route refresh and IP check
  };
  for (const Case& c : {Case{true, true, 0, 0}, Case{false, false, 1, 1}}) {
    host_.notices.clear();
    host_.routeRefreshes = 0;
    host_.ipChecks = 0;
    // The set-up itself goes through and the group refresh after it fails, so lastSetupState is
    // set although the apply as a whole failed.
    host_.groupsOutcome = std::unexpected(QStringLiteral("groups gone"));
    const auto applied = await(ops_->applyProfile(c.silence));
    EXPECT_EQ(!applied.has_value(), c.returnsError) << c.silence;
    EXPECT_EQ(static_cast<int>(host_.notices.size()), c.notices) << c.silence;
    EXPECT_EQ(host_.routeRefreshes, c.followUps) << c.silence;
    EXPECT_EQ(host_.ipChecks, c.followUps) << c.silence;
    EXPECT_TRUE(state_.lastSetupState.has_value()) << "the set-up before the groups succeeded";
  }
}

TEST_F(StandInOperationsTest, ChangeOfProfileClearsDelaysAndBoundsTheLists) {
  host_.groupsOutcome = std::unexpected(QStringLiteral("no groups"));  // the stand-in has no providers
  // Three empty entries, so that the clearing of the log can be seen.
  state_.appState.logs.resize(3);
  ops_->handleChangeProfile();
  // Checked without waiting: clearing the delays and the lists is done before the call returns.
  EXPECT_EQ(host_.delayClears, 1);
  EXPECT_TRUE(container_.read(logsProvider()).empty());
  EXPECT_EQ(state_.logsCapacity, 500u);
  EXPECT_EQ(state_.requestsCapacity, 500u);
  // The apply runs on after the call, and its IP check is the sign waited for. It comes even
  // though the group refresh fails.
  ASSERT_TRUE(spinUntil([&] { return host_.ipChecks == 1; }));
  EXPECT_EQ(host_.loadingRuns, 2) << "the guarded apply and its set-up";
}

TEST_F(StandInOperationsTest, AddFromUrlFailureLeavesTheListAndNamesTheTitle) {
  LoopbackHttpServer server;
  if (!server.start(QStringLiteral(NORVANE_HTTP_TESTDATA "/http_server.py"))) GTEST_SKIP() << "no HTTP server";
  // A failed download still leads to the profiles page: the navigator is popped once and the page
  // switched. The error shows up once as a notice, and once as a warning that carries the title
  // "AddProfile".
  await(ops_->addProfileFormURL(server.url(QStringLiteral("/missing")).toString()));
  EXPECT_TRUE(container_.read(profilesProvider()).empty());
  EXPECT_EQ(host_.notices, std::vector<QString>{QStringLiteral("HTTP status 404")});
  EXPECT_EQ(host_.warnings, std::vector<QString>{QStringLiteral("AddProfile===> HTTP status 404")});
  EXPECT_EQ(host_.pops, 1);
  EXPECT_EQ(container_.read(currentPageLabelProvider()), PageLabel::profiles);

  // The second argument keeps the app on its page, so the pop count stays at 1 while the profile
  // is added.
  await(ops_->addProfileFormURL(server.url(QStringLiteral("/sub")).toString(), true));
  EXPECT_EQ(host_.pops, 1) << "navigation prevented";
  ASSERT_EQ(container_.read(profilesProvider()).size(), 1u);
  EXPECT_EQ(container_.read(profilesProvider())[0].label, "My Sub.yaml");
}

// In order: nothing picked, an empty file, the view gone before the answer, a failing picker,
// content refused as a configuration, and a good file. The first three end without a word, the
// next two each give one notice, and the last adds a profile.
TEST_F(StandInOperationsTest, FilePickerOutcomes) {
  struct Case {
    Outcome<std::optional<PickedFile>> picked;
    bool mounted;
    std::size_t profiles;
    std::vector<QString> notices;
  };
  const std::vector<Case> cases = {
      {std::optional<PickedFile>{}, true, 0, {}},
      {std::optional<PickedFile>{PickedFile{QStringLiteral("empty.yaml"), {}}}, true, 0, {}},
      {std::optional<PickedFile>{PickedFile{QStringLiteral("mine.yaml"), "proxies: []\n"}}, false, 0, {}},
      {std::unexpected(QStringLiteral("dialog broke")), true, 0, {QStringLiteral("dialog broke")}},
      {std::optional<PickedFile>{PickedFile{QStringLiteral("bad.yaml"), "invalid"}},
       true,
       0,
       {QStringLiteral("yaml: line 1: bad")}},
      {std::optional<PickedFile>{PickedFile{QStringLiteral("mine.yaml"), "proxies: []\n"}}, true, 1, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    host_.notices.clear();
    host_.mounted = c.mounted;
    // Emptied before each row, so that the count belongs to that row alone.
    ops_->setProfiles({});
    // The picker is handed over on construction, so each row gets operations of its own. Its
    // function refers to `c`, which outlives the awaited call.
    ProfileOperations ops(host_, container_, *settings_, *files_, *core_, *paths_,
                          ProfilePickers{[&c] { return c.picked; }, {}}, panel_, timers_);
    await(ops.addProfileFormFile());
    EXPECT_EQ(container_.read(profilesProvider()).size(), c.profiles) << i;
    EXPECT_EQ(host_.notices, c.notices) << i;
  }
  // The good file is the last row, so its profile is still in the list; its label is the file's
  // name.
  EXPECT_EQ(container_.read(profilesProvider())[0].label, "mine.yaml");
}

TEST_F(StandInOperationsTest, QrCodeErrorsAreNotices) {
  // The file picker stays empty because this path does not use it; the second picker answers with
  // an error in place of a code.
  ProfileOperations ops(host_, container_, *settings_, *files_, *core_, *paths_,
                        ProfilePickers{{},
                                       [] {
                                         return Outcome<std::optional<QString>>(
                                             std::unexpected(QStringLiteral("Please upload a valid QR code")));
                                       }},
                        panel_, timers_);
  await(ops.addProfileFormQrCode());
  EXPECT_EQ(host_.notices, std::vector<QString>{QStringLiteral("Please upload a valid QR code")});
  EXPECT_TRUE(container_.read(profilesProvider()).empty());
}

// `requested` is the wanted TUN state and `realBefore` the one in effect. Rights are asked for
// only when TUN goes from off to on. Then `none` lets it take effect at once, `error` leaves it
// off but counts as a success, and `success` restarts the core and returns no value, so that the
// caller stops there.
TEST_F(StandInOperationsTest, AdministratorRightsForTun) {
  struct Case {
    bool requested;
    bool realBefore;
    AuthorizeCode code;
    bool success;
    bool realAfter;
    int asked;
    int restarts;
  };
  const std::vector<Case> cases = {
      {true, false, AuthorizeCode::none, true, true, 1, 0},
      {true, false, AuthorizeCode::error, true, false, 1, 0},  // declined: TUN off, the rest goes on
      {true, false, AuthorizeCode::success, false, true, 1, 1},
      {true, true, AuthorizeCode::error, true, true, 0, 0},  // already in effect
      {false, true, AuthorizeCode::error, true, false, 0, 0},
      {false, false, AuthorizeCode::success, true, false, 0, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    container_.set(realTunEnableProvider(), c.realBefore);
    authorizeCode_ = c.code;
    authorizations_ = 0;
    host_.restarts = 0;
    const Outcome<bool> result = await(settings_->requestAdmin(c.requested));
    EXPECT_EQ(result.has_value(), c.success) << i;
    // A result without a value must not be dereferenced; in the row with the restart the state
    // below is checked instead.
    if (c.success) {
      EXPECT_EQ(*result, c.realAfter) << i;
    }
    EXPECT_EQ(state_.appState.realTunEnable, c.realAfter) << i;
    EXPECT_EQ(authorizations_, c.asked) << i;
    EXPECT_EQ(host_.restarts, c.restarts) << i;
  }
}

TEST_F(StandInOperationsTest, DeclinedTunStillSendsTheRestOfTheUpdate) {
  // Two changes at once: TUN will be refused, and the mode shows that the rest still reaches the
  // core.
  setOverrides([](TravineConfig& c) {
    c.tun.enable = true;
    c.mode = Mode::global;
  });
  authorizeCode_ = AuthorizeCode::error;
  await(settings_->updateTravineConfig());
  const auto sent = recordedMethod("updateConfig");
  ASSERT_EQ(sent.size(), 1u);
  // The core gets its argument as JSON text inside the recorded JSON line, so it has to be parsed
  // a second time.
  const Json data = Json::parse(sent[0]["data"].get<std::string>());
  EXPECT_EQ(data["tun"]["enable"], false);
  EXPECT_EQ(data["mode"], "global");
  EXPECT_TRUE(host_.notices.empty());
  // The stored switch follows the refusal, so the network page shows it off.
  EXPECT_FALSE(container_.read(patchTravineConfigProvider()).tun.enable);
  // The refusal has switched the setting off, so it is switched on again; otherwise the second
  // update would have no TUN to ask rights for.
  setOverrides([](TravineConfig& c) { c.tun.enable = true; });

  authorizeCode_ = AuthorizeCode::success;
  await(settings_->updateTravineConfig());
  // Still the one call from the refused round: with the rights granted the core is restarted, and
  // no update is sent besides.
  EXPECT_EQ(recordedMethod("updateConfig").size(), 1u) << "the restart applies it";
  EXPECT_EQ(host_.restarts, 1);
  EXPECT_TRUE(host_.notices.empty());
}

// Checks the two conditions one after the other: without a start time nothing is due, with a run
// but equal inputs nothing is due, and only a changed rule during the run makes the set-up
// pending. The timers are not advanced, so it stays pending and is not carried out.
TEST_F(StandInOperationsTest, SetupIsDueOnlyDuringARunWhenInputsChanged) {
  ops_->addProfile(labelled("a", "A"));
  settings_->checkNeedSetup();
  EXPECT_FALSE(settings_->isPending(FunctionTag::setupTravineConfig)) << "no run";
  state_.startTime = QDateTime::currentDateTime().addSecs(-1);
  // Records the present inputs for profile "a" as those of the last set-up, so that the next check
  // finds no difference.
  state_.lastSetupState = state_.getSetupState(std::string("a"));
  settings_->checkNeedSetup();
  EXPECT_FALSE(settings_->isPending(FunctionTag::setupTravineConfig)) << "nothing changed";
  container_.set(rulesProvider(), {Rule{"r1", "DOMAIN,x.test,DIRECT"}});
  settings_->checkNeedSetup();
  EXPECT_TRUE(settings_->isPending(FunctionTag::setupTravineConfig));
}

// ---- desktop and run-time upkeep ------------------------------------------------

TEST_F(StandInOperationsTest, SwitchesNegateOneSettingEach) {
  // Whole configurations are compared, so a switch that changed some other setting as well would
  // fail the test. Flipping TUN twice must lead back to exactly this copy.
  const Config before = state_.config;
  upkeep_->updateTun();
  EXPECT_NE(state_.config.patchTravineConfig.tun.enable, before.patchTravineConfig.tun.enable);
  upkeep_->updateTun();
  EXPECT_EQ(state_.config, before);

  upkeep_->updateAutoLaunch();
  upkeep_->updateSpeedStatistics();
  upkeep_->updateSystemProxy();
  Config expected = before;
  expected.appSetting.autoLaunch = !before.appSetting.autoLaunch;
  expected.appSetting.showTrayTitle = !before.appSetting.showTrayTitle;
  expected.networkProps.systemProxy = !before.networkProps.systemProxy;
  EXPECT_EQ(state_.config, expected);
}

// Changes come at 0, 300 and 600 ms, each starting the 1 s wait anew, so the reset is due at 1600
// ms. The VPN change at 900 ms neither resets nor cancels that wait, and the last advance, to 1900
// ms, lets it run once.
TEST_F(StandInOperationsTest, ConnectivityBurstResetsConnectionsOnce) {
  for (int i = 0; i < 3; ++i) {
    upkeep_->onConnectivityChanged(false);
    timers_.advance(milliseconds(300));
  }
  upkeep_->onConnectivityChanged(true);  // a VPN came up: no reset of its own
  // The latest change has cleared the address, and its lookup is still waiting for its pause to
  // end.
  EXPECT_EQ(container_.read(localIpProvider()), std::nullopt);
  timers_.advance(milliseconds(1000));
  ASSERT_TRUE(spinUntil([&] { return !recordedMethod("resetConnections").empty(); }));
  ASSERT_TRUE(spinUntil([&] { return container_.read(localIpProvider()).has_value(); }));
  EXPECT_EQ(container_.read(localIpProvider()), "192.0.2.1");
  // Three changes without a VPN and one with it: the IP check is asked for on each, unlike the
  // reset.
  EXPECT_EQ(host_.ipChecks, 4);
  EXPECT_EQ(recordedMethod("closeConnections").size(), 1u);
  EXPECT_EQ(recordedMethod("resetConnections").size(), 1u);

  // The full second passes here too, but a core that is not connected gets no call, so the count
  // stays at the one from before.
  container_.set(coreStatusProvider(), CoreStatus::disconnected);
  upkeep_->handleConnectivityChanged();
  timers_.advance(milliseconds(1000));
  await(core_->getMemory());  // the channel is in order: anything sent is recorded by now
  EXPECT_EQ(recordedMethod("closeConnections").size(), 1u);
}

// An upkeep that goes with a connection reset pending and its address lookup
// in flight takes both with it: nothing of it runs afterwards.
TEST_F(StandInOperationsTest, AnUpkeepThatGoesTakesItsPendingWorkWithIt) {
  int lookups = 0;
  // A copy of the links with a counting lookup and another address, so that a lookup of the upkeep
  // that went could not be mistaken for one of the later upkeep.
  DesktopLinks counted = links_;
  counted.localIp = [&lookups] {
    ++lookups;
    return QStringLiteral("192.0.2.9");
  };
  auto upkeep = std::make_unique<DesktopUpkeep>(host_, container_, *core_, counted, timers_);
  upkeep->onConnectivityChanged(false);  // the reset is due in 1 s, the lookup after a pause
  upkeep.reset();
  // Well past the 1 s of the reset, which would have run by now had it survived its owner.
  timers_.advance(milliseconds(2000));
  // A lookup started after the first one ends after it would have.
  DesktopUpkeep later(host_, container_, *core_, links_, timers_);
  // A change with a VPN refreshes the address but schedules no reset, so a reset found below could
  // come only from the upkeep that went. The lookup's pause runs in real time, not on timers_,
  // hence the wait with spinUntil.
  later.onConnectivityChanged(true);
  ASSERT_TRUE(spinUntil([&] { return container_.read(localIpProvider()).has_value(); }));
  EXPECT_EQ(container_.read(localIpProvider()), "192.0.2.1");
  EXPECT_EQ(lookups, 0);
  await(core_->getMemory());  // the channel is in order: anything sent is recorded by now
  EXPECT_TRUE(recordedMethod("closeConnections").empty());
  EXPECT_TRUE(recordedMethod("resetConnections").empty());
}

TEST_F(StandInOperationsTest, TrafficSampleAsksWithTheStatisticsFlag) {
  for (const bool onlyProxy : {true, false}) {
    container_.update(appSettingProvider(), [onlyProxy](AppSettingProps props) {
      props.onlyStatisticsProxy = onlyProxy;
      return props;
    });
    // One sample fills both places: the rate is appended to the list, which holds two entries at
    // the end, while the total replaces the one before.
    await(upkeep_->updateTraffic());
    const double up = onlyProxy ? 10 : 11;
    EXPECT_EQ(container_.read(trafficsProvider()).back(), (Traffic{up, 20}));
    EXPECT_EQ(container_.read(totalTrafficProvider()), (Traffic{up, 20}));
  }
  for (const char* method : {"getTraffic", "getTotalTraffic"}) {
    const auto sent = recordedMethod(method);
    ASSERT_EQ(sent.size(), 2u) << method;
    // The rounds ran with true, then false, and both methods must have carried the flag in that
    // order.
    EXPECT_EQ(sent[0]["data"], true) << method;
    EXPECT_EQ(sent[1]["data"], false) << method;
  }
  EXPECT_EQ(container_.read(trafficsProvider()).size(), 2u);
}

TEST_F(StandInOperationsTest, RunTimeFollowsTheStartTime) {
  state_.startTime = QDateTime::currentDateTime();
  upkeep_->updateRunTime();
  ASSERT_TRUE(container_.read(runTimeProvider()).has_value());
  // Less than a second has passed since the start was set, so the value lies between 0 and 999 ms.
  EXPECT_LT(*container_.read(runTimeProvider()), 1000);
  EXPECT_GE(*container_.read(runTimeProvider()), 0);
  state_.startTime = QDateTime::currentDateTime().addMSecs(-90500);
  upkeep_->updateRunTime();
  // A start 90.5 s ago gives about 90500 ms; the tolerance of 1 s covers the time the test itself
  // takes.
  EXPECT_NEAR(static_cast<double>(*container_.read(runTimeProvider())), 90500, 1000);
  // Without a start time the old value must not linger: the run time becomes absent, not 0.
  state_.startTime.reset();
  upkeep_->updateRunTime();
  EXPECT_EQ(container_.read(runTimeProvider()), std::nullopt);
}

// `start` goes from key 1 to key 7 and keeps the first place. `tun` has no binding yet and is
// appended as the third, even though it comes without a key.
TEST_F(StandInOperationsTest, HotKeyBindingReplacedInPlaceOrAppended) {
  const auto bind = [](HotAction action, std::int64_t key) { return HotKeyAction{action, key, {}}; };
  container_.set(hotKeyActionsProvider(), {bind(HotAction::start, 1), bind(HotAction::mode, 2)});
  upkeep_->updateOrAddHotKeyAction(bind(HotAction::start, 7));
  upkeep_->updateOrAddHotKeyAction(HotKeyAction{HotAction::tun, std::nullopt, {}});
  EXPECT_EQ(state_.config.hotKeyActions, (std::vector<HotKeyAction>{bind(HotAction::start, 7), bind(HotAction::mode, 2),
                                                                    HotKeyAction{HotAction::tun, std::nullopt, {}}}));
}

TEST_F(StandInOperationsTest, FrameDeferredUpdatesAndPage) {
  links_.brightness = [] { return Brightness::dark; };
  // The fixture's own upkeep copied the links before the brightness function was set, so a new one
  // is made with the present links.
  DesktopUpkeep upkeep(host_, container_, *core_, links_, timers_);
  upkeep.updateBrightness();
  upkeep.updateViewSize(QSizeF(800, 600));
  // Still the default: both updates are queued and reach the state when the frame runs.
  EXPECT_EQ(container_.read(viewSizeProvider()), ViewSize{});
  runFrame();
  EXPECT_EQ(container_.read(systemBrightnessProvider()), Brightness::dark);
  EXPECT_EQ(container_.read(viewSizeProvider()), (ViewSize{800, 600}));
  // A change of page is not queued: it shows at once, without another frame.
  upkeep.toProfiles();
  EXPECT_EQ(container_.read(currentPageLabelProvider()), PageLabel::profiles);
  await(upkeep.updateTray(true));  // no tray: nothing
  await(upkeep.updateVisible());   // no window: nothing
}

}  // namespace
}  // namespace norvane
