/*
 * Checks the tracker models' texts, filtering, polling and live totals, and the page gate's flags.
 * A fake core is set as the models' process-wide source; tests activate a model, then run the Qt
 * event loop until rows, fetch counts or signals show the result, because answers come through
 * coroutines and timers. The source, the period and the app container outlive a single test, so
 * tests that replace the source restore the core, and those that fill the request list empty it
 * again.
 */
#include "app/views/connection/tracker_models.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/views/connection/page_gate.h"

namespace norvane::connection {
namespace {

using namespace std::chrono_literals;

// The start is the current time, and there is no traffic, process or address unless a test sets
// one.
TrackerInfo record(std::string id, std::vector<std::string> chains = {}, std::string network = "tcp",
                   std::string host = "") {
  TrackerInfo info;
  info.id = std::move(id);
  info.chains = std::move(chains);
  info.metadata.network = std::move(network);
  info.metadata.host = std::move(host);
  info.start = QDateTime::currentDateTime();
  return info;
}

std::vector<TrackerInfo> records(std::initializer_list<const char*> ids) {
  std::vector<TrackerInfo> out;
  for (const char* id : ids) out.push_back(record(id));
  return out;
}

// Reads the ids through the model's index and role interface, as a view would, so data is covered
// along with the rows.
QStringList shownIds(const QAbstractItemModel& model) {
  QStringList out;
  for (int i = 0; i < model.rowCount(); ++i) out.append(model.index(i, 0).data(TrackerListModel::IdRole).toString());
  return out;
}

QStringList qIds(std::initializer_list<const char*> ids) {
  QStringList out;
  for (const char* id : ids) out.append(QString::fromLatin1(id));
  return out;
}

// A core stand-in: each fetch answers `answer` after `delay`, and counts.
struct FakeCore {
  std::vector<TrackerInfo> answer;
  // Even a short delay makes the answer arrive from the event loop, after the call that asked for
  // it has returned.
  std::chrono::milliseconds delay = 10ms;
  int fetches = 0;
  std::vector<std::string> closed;
  int closedAll = 0;

  // The functions keep a pointer to this object, so it must stay in place and outlive the fetches
  // it started. The answer is read after the delay, not when the fetch begins.
  ConnectionsModel::Source source() {
    ConnectionsModel::Source s;
    s.fetch = [this]() -> QCoro::Task<std::optional<std::vector<TrackerInfo>>> {
      ++fetches;
      const auto wait = delay;
      co_await QCoro::sleepFor(wait);
      co_return std::vector<TrackerInfo>(answer);  // a copy: returning the member would move from it
    };
    s.close = [this](std::string id) { closed.push_back(std::move(id)); };
    s.closeAll = [this] { ++closedAll; };
    return s;
  }
};

// Gives each test a fake core and a period of 100 ms, so several polls fit into a short wait.
class ConnectionsPolling : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectionsModel::setSource(core_.source());
    ConnectionsModel::setPeriod(100);
  }
  void TearDown() override {
    // Runs before core_ is destroyed, so the shared source never keeps pointers to a dead fake.
    ConnectionsModel::setSource({});
    ConnectionsModel::setPeriod(1000);
  }
  FakeCore core_;
};

TEST(TrackerText, SummaryAndDetailOfARecord) {
  // One fixed time is passed to each summary, so the ages do not depend on how long the test
  // takes.
  const QDateTime now = QDateTime::currentDateTime();
  TrackerInfo bare = record("1", {}, "udp");
  bare.metadata.destinationIP = "10.0.0.1";
  bare.metadata.destinationPort = "53";
  // 1023 is the last figure still shown in bytes; 1536 / 1024 gives 1.5KB.
  bare.upload = 1023;
  bare.download = 1536;
  bare.start = now.addSecs(-59);
  EXPECT_EQ(bare.desc(), "udp://10.0.0.1:53") << "no host: the IP alone, without a slash";
  EXPECT_EQ(trackerSummary(bare, now), "Just now · 1023B ↑ 1.5KB ↓") << "no process: age and traffic";

  TrackerInfo named = bare;
  named.metadata.host = "example.test";
  named.metadata.process = "curl";
  named.download = 1048576;
  named.start = now.addDays(-45);
  EXPECT_EQ(named.desc(), "udp://example.test/10.0.0.1:53");
  EXPECT_EQ(trackerSummary(named, now), "1 month ago · curl · 1023B ↑ 1MB ↓") << "uid 0: no brackets";
  named.start = now.addDays(-400);
  // "1 year ago" is 10 bytes long, so the cut leaves only the age to compare.
  EXPECT_EQ(trackerSummary(named, now).substr(0, 10), "1 year ago");

  TrackerInfo uidOnly = bare;
  // A uid without a process name still yields a process entry.
  uidOnly.metadata.uid = 1000;
  uidOnly.rule = "Match";
  uidOnly.metadata.sourceIP = "127.0.0.1";
  uidOnly.metadata.dnsMode = DnsMode::fakeIp;
  const auto detail = trackerDetail(uidOnly);
  std::vector<std::string> keys;
  for (const auto& entry : detail) keys.push_back(entry.key);
  // The full list of keys also proves which optional entries are absent, such as host. The checks
  // by index below rely on this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"creationTime", "process", "networkType", "rule", "source", "destination",
                                            "upload", "download", "dnsMode", "proxyChains"}));
  EXPECT_EQ(detail[1].value, "(1000)") << "an empty process name with a uid shows the bracketed uid";
  EXPECT_EQ(detail[3].value, "Match") << "no payload: the rule alone";
  EXPECT_EQ(detail[4].value, "127.0.0.1") << "no source port: the address alone";
  EXPECT_EQ(detail[5].value, "10.0.0.1:53");
  EXPECT_EQ(detail[8].value, "fakeIp");
  EXPECT_TRUE(detail.back().chains.empty()) << "no chains: the entry stays, without chips";
  uidOnly.rulePayload = "example.test";
  EXPECT_EQ(trackerDetail(uidOnly)[3].value, "Match(example.test)");
}

TEST(TrackerRows, RefreshesMoveAddAndDropRowsInPlace) {
  // Each step's rows follow the new list; only a change of the kept rows'
  // order resets the model.
  const struct {
    std::vector<TrackerInfo> next;
    QStringList shown;
    bool reset;
  } steps[] = {
      {records({"a", "b", "c"}), qIds({"a", "b", "c"}), false},
      {records({"a", "c", "d"}), qIds({"a", "c", "d"}), false},  // one closed, one opened
      {records({"x", "a", "y", "c", "d"}), qIds({"x", "a", "y", "c", "d"}), false},
      {records({"d", "c"}), qIds({"d", "c"}), true},  // order turned round
      {{}, {}, false},
  };
  FakeCore core;
  ConnectionsModel::setSource(core.source());
  ConnectionsModel model;
  // Checks the model's signals and indexes at each change and aborts the test on a violation.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  model.setActive(true);
  for (const auto& step : steps) {
    core.answer = step.next;
    // Each step counts only its own resets. In the fourth step c and d are both kept but change
    // places, which is the one case that expects a reset.
    resets.clear();
    // Used as a trigger: the period here is the usual one second, and a close refreshes without
    // waiting for it.
    model.closeAll();  // refreshes at once
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownIds(model) == step.shown; }, 2000))
        << shownIds(model).join(',').toStdString();
    EXPECT_EQ(!resets.isEmpty(), step.reset) << step.shown.join(',').toStdString();
  }
  ConnectionsModel::setSource({});
}

TEST(TrackerRows, ChangedTrafficUpdatesTheRowWithoutNewRows) {
  FakeCore core;
  ConnectionsModel::setSource(core.source());
  ConnectionsModel model;
  core.answer = records({"a", "b"});
  model.setActive(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 2; }, 2000));
  // The spies start after the first fill, so its inserted rows are not counted.
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  // Only b differs in the next answer, so the change must be reported for row 1, and 2048 / 1024
  // shows as 2KB.
  core.answer[1].download = 2048;
  model.closeConnection(QStringLiteral("b"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !changed.isEmpty(); }, 2000));
  EXPECT_TRUE(inserted.isEmpty());
  EXPECT_EQ(changed.first().at(0).toModelIndex().row(), 1);
  EXPECT_TRUE(model.index(1, 0).data(TrackerListModel::SummaryRole).toString().endsWith(QStringLiteral("2KB ↓")));
  EXPECT_EQ(core.closed, std::vector<std::string>{"b"});
  ConnectionsModel::setSource({});
}

// One set of three records is filtered again and again without a new fetch. Record 1 is found by
// host and chains, record 2 by its process, and the query "tcp" finds 1 and 3.
TEST(TrackerRows, KeywordsAndQueryFilter) {
  FakeCore core;
  core.answer = {record("1", {"Proxy", "Node A"}, "tcp", "Example.test"), record("2", {"DIRECT"}, "udp"),
                 record("3", {"Node B"}, "tcp")};
  core.answer[1].metadata.process = "curl";
  ConnectionsModel::setSource(core.source());
  ConnectionsModel model;
  model.setActive(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 3; }, 2000));
  const struct {
    QStringList keywords;
    QString query;
    QStringList shown;
  } cases[] = {
      {{"Node A"}, "", qIds({"1"})},  {{"node a"}, "", {}},               // keywords match exactly
      {{"curl"}, "", qIds({"2"})},    {{}, "  tcp  ", qIds({"1", "3"})},  // trimmed
      {{}, "example", qIds({"1"})},                                       // host, in lower case
      {{}, "proxynode", qIds({"1"})},                                     // the chains joined
      {{"Proxy", "DIRECT"}, "", {}},  {{}, "", qIds({"1", "2", "3"})},
  };
  // The rows are read right after the setters, with no wait, so filtering must finish inside them.
  // The pair "Proxy" and "DIRECT" shows nothing because no record has both: every keyword must
  // match.
  for (const auto& c : cases) {
    model.setKeywords(c.keywords);
    model.setQuery(c.query);
    EXPECT_EQ(shownIds(model), c.shown) << c.keywords.join(',').toStdString() << " / " << c.query.toStdString();
  }
  ConnectionsModel::setSource({});
}

TEST_F(ConnectionsPolling, PollsOnlyWhileActiveOneChainAtATime) {
  core_.answer = records({"a"});
  ConnectionsModel model;
  QTest::qWait(250);  // Fixed wait: two polling periods; a fetch that wrongly comes gives no event
  EXPECT_EQ(core_.fetches, 0) << "nothing is asked while the page cannot be seen";

  // Opening and closing quickly several times leaves one chain.
  for (int i = 0; i < 5; ++i) {
    // Hidden again before the event loop runs, so the polls queued by these turns are stale by the
    // time they start.
    model.setActive(true);
    model.setActive(false);
  }
  model.setActive(true);
  QElapsedTimer clock;
  clock.start();
  QTest::qWait(650);
  const int fetched = core_.fetches;
  // One chain: a fetch (10 ms) then 100 ms of pause, so at most one per 110 ms.
  EXPECT_GE(fetched, 3);
  // The bound uses the measured time, since a wait can overrun: 650 ms gives 1 + 5 = 6 fetches,
  // and a second chain would go well beyond that.
  EXPECT_LE(fetched, 1 + static_cast<int>(clock.elapsed() / 110));
  EXPECT_EQ(model.rowCount(), 1);

  // Closing while an answer is on its way: the answer is dropped, no timer is armed.
  core_.delay = 200ms;
  core_.answer = records({"a", "b"});
  // Longer than the 100 ms pause, so a fetch with the 200 ms delay has begun, but its answer is
  // not yet due when the page is hidden.
  QTest::qWait(120);
  model.setActive(false);
  const int atClose = core_.fetches;
  // Covers the late answer and a further period, so a timer armed by mistake would show up as
  // another fetch.
  QTest::qWait(500);
  EXPECT_EQ(core_.fetches, atClose);
  EXPECT_EQ(model.rowCount(), 1) << "the late answer is not shown";

  // Opening again refreshes at once.
  core_.delay = 10ms;
  model.setActive(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 2; }, 300));
}

// A request is recorded with nothing moved; while the requests page can be
// seen the live connections' totals reach it, and a closed connection keeps
// the last figure.
TEST_F(ConnectionsPolling, RequestsTakeTheLiveConnectionsTotals) {
  const auto with = [](const char* id, std::int64_t up, std::int64_t down) {
    TrackerInfo info;
    info.id = id;
    info.upload = up;
    info.download = down;
    return info;
  };
  appContainer().set(requestsProvider(), std::vector<TrackerInfo>{with("a", 0, 0), with("b", 0, 0)});
  RequestsModel model;
  core_.answer = {with("a", 1200, 69 * 1000 * 1000)};
  // Two polling periods in which nothing may happen: a fetch that never
  // comes has no event to wait for.
  QTest::qWait(250);
  EXPECT_EQ(core_.fetches, 0) << "nothing is asked while the page cannot be seen";
  model.setActive(true);
  // Waits on the app state rather than on the rows, because that is where the totals are written.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return appContainer().read(requestsProvider())[0].download == 69 * 1000 * 1000; }, 2000));
  EXPECT_EQ(appContainer().read(requestsProvider())[0].upload, 1200);
  EXPECT_EQ(appContainer().read(requestsProvider())[1].download, 0) << "b has no live connection";
  core_.answer = {};  // "a" closed
  const int asked = core_.fetches;
  // Two more fetches are needed: the next one starts only after the previous answer was handled,
  // so by then at least one empty answer has been applied.
  ASSERT_TRUE(QTest::qWaitFor([&] { return core_.fetches > asked + 1; }, 2000));
  EXPECT_EQ(appContainer().read(requestsProvider())[0].download, 69 * 1000 * 1000);
  // Hidden first, so the model neither follows the clearing of the list nor writes totals into it.
  model.setActive(false);
  appContainer().set(requestsProvider(), {});
}

TEST_F(ConnectionsPolling, NoAnswerKeepsTheListAndPollingGoesOn) {
  core_.answer = records({"a"});
  ConnectionsModel model;
  model.setActive(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 1; }, 1000));
  // Keeps the fake's close functions and replaces only the fetch, which counts and gives no
  // answer.
  ConnectionsModel::Source silent = core_.source();
  int silentFetches = 0;
  silent.fetch = [&silentFetches]() -> QCoro::Task<std::optional<std::vector<TrackerInfo>>> {
    ++silentFetches;
    co_return std::nullopt;
  };
  ConnectionsModel::setSource(silent);
  // The second silent fetch proves that a missing answer still arms the next poll.
  ASSERT_TRUE(QTest::qWaitFor([&] { return silentFetches >= 2; }, 1000));
  EXPECT_EQ(shownIds(model), qIds({"a"}));
}

// The page label, the current route and the resumed state must all agree. The last two start out
// true, since the gate opens on the label alone.
TEST(PageGateFlags, OpenOnlyWithAllThreeFlags) {
  ProviderContainer& state = appContainer();
  state.set(currentPageLabelProvider(), PageLabel::dashboard);
  PageGate gate;
  gate.setPageLabel(QStringLiteral("connections"));
  QSignalSpy changes(&gate, &PageGate::openChanged);
  EXPECT_FALSE(gate.isOpen());
  state.set(currentPageLabelProvider(), PageLabel::connections);
  EXPECT_TRUE(gate.isOpen());
  gate.setRouteCurrent(false);
  EXPECT_FALSE(gate.isOpen());
  gate.setRouteCurrent(true);
  gate.setResumed(false);
  EXPECT_FALSE(gate.isOpen());
  state.set(currentPageLabelProvider(), PageLabel::logs);
  gate.setResumed(true);
  EXPECT_FALSE(gate.isOpen()) << "another page is current";
  state.set(currentPageLabelProvider(), PageLabel::connections);
  EXPECT_TRUE(gate.isOpen());
  // The five are open by label, closed by route, open again, closed by not resumed, and open on
  // the return from logs. Switching to logs and resuming there leave the gate closed and add
  // nothing.
  EXPECT_EQ(changes.count(), 5) << "each change of the result reported once, updates that keep it silent";
}

TEST(RequestRows, NewestFirstThrottledAndTakenWhenShown) {
  ProviderContainer& state = appContainer();
  state.set(requestsProvider(), {});
  RequestsModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  addRequest(state, record("1"));
  // Longer than the 300 ms throttle, so an update wrongly asked for while hidden would have run by
  // now.
  QTest::qWait(400);
  EXPECT_EQ(model.rowCount(), 0) << "while hidden the list is only stored";
  model.setActive(true);
  EXPECT_EQ(shownIds(model), qIds({"1"})) << "shown at once when the page comes into view";

  // A burst: one update, 300 ms after the first, showing all of it.
  QSignalSpy revisions(&model, &TrackerListModel::revisionChanged);
  QElapsedTimer clock;
  clock.start();
  // Each addition changes the list, but the throttle joins them into one update; the row count
  // checked next is therefore still the old one.
  for (const char* id : {"2", "3", "4"}) addRequest(state, record(id));
  EXPECT_EQ(model.rowCount(), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 4; }, 1000));
  // 250 rather than 300 leaves room for timers that fire a little early.
  EXPECT_GE(clock.elapsed(), 250);
  EXPECT_EQ(shownIds(model), qIds({"4", "3", "2", "1"}));
  // Gives a second, unwanted update time to appear before the revisions are counted.
  QTest::qWait(400);
  EXPECT_EQ(revisions.count(), 1);
  state.set(requestsProvider(), {});
}

}  // namespace
}  // namespace norvane::connection
