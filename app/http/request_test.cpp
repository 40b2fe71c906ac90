/*
 * Exercises downloads, the IP check and the update check against a real loopback server, so
 * replies, aborts and timeouts pass through Qt's network stack. QCoro::waitFor runs the event loop
 * until a task ends. URL redaction, the update field rules and the proxy choice need no server and
 * are tested directly. The detection tests combine hand-advanced timers with real requests, so
 * they advance the timers first and then spin the event loop for the replies.
 */
#include "app/http/request.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>

#include "app/common/app_error.h"
#include "app/http/http_overrides.h"
#include "app/http/http_server_fixture.h"
#include "app/http/update_info.h"

namespace norvane {
namespace {

// gtest builds a new fixture for each test, so services, limits and decryptors set in one test do
// not reach the next. The fixed version 1.2.0 is what the update descriptions are compared with.
// The request is declared after the server and is therefore destroyed first.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.start(QStringLiteral(NORVANE_HTTP_TESTDATA "/http_server.py"))) {
      GTEST_SKIP() << "python3 is needed for the loopback HTTP server";
    }
    request_.setAppVersion(QStringLiteral("1.2.0"));
  }

  LoopbackHttpServer server_;
  Request request_;
};

TEST_F(RequestTest, SubscriptionDownloadKeepsEveryStatusAndItsHeaders) {
  auto sub = QCoro::waitFor(request_.getFileResponseForUrl(server_.url(QStringLiteral("/sub?token=secret"))));
  ASSERT_TRUE(sub.has_value()) << sub.error().describe().toStdString();
  EXPECT_EQ(sub->status, 200);
  EXPECT_TRUE(sub->body->startsWith("mixed-port: 7890\nmode: rule\nproxies:"));
  EXPECT_EQ(HeadersSafeValue::firstValue(sub->headers, "SUBSCRIPTION-USERINFO"),
            QByteArray("upload=1; download=2; total=30; expire=1700000000"));

  auto missing = QCoro::waitFor(request_.getFileResponseForUrl(server_.url(QStringLiteral("/missing"))));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);

  // An empty body is reported as no body, not as an empty byte array.
  auto empty = QCoro::waitFor(request_.getFileResponseForUrl(server_.url(QStringLiteral("/empty"))));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->body, std::nullopt);

  auto ua = QCoro::waitFor(request_.getFileResponseForUrl(server_.url(QStringLiteral("/ua"))));
  ASSERT_TRUE(ua.has_value());
  EXPECT_EQ(ua->body, QByteArray("Norvane-Client"));

  // Listening and closing again yields a local port that nothing should be serving, so the
  // connection is refused and no HTTP status arrives.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const quint16 port = closed.serverPort();
  closed.close();
  auto refused =
      QCoro::waitFor(request_.getFileResponseForUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/sub").arg(port))));
  EXPECT_FALSE(refused.has_value());
}

TEST_F(RequestTest, ADownloadPastItsTimeOrSizeIsAbortedWithTheReason) {
  // The limit of 1500 ms is reported as "longer than 1 s" because the reason shows whole seconds;
  // 1024 * 1024 bytes is the 1 MiB.
  request_.setDownloadLimit({std::chrono::milliseconds(1500), 1024 * 1024});
  const struct {
    const char* path;
    const char* reason;
  } cases[] = {
      {"/big", "larger than 1 MiB"},
      {"/big-unsized", "larger than 1 MiB"},
      {"/trickle", "longer than 1 s"},
  };
  for (const auto& c : cases) {
    QElapsedTimer clock;
    clock.start();
    auto answer = QCoro::waitFor(request_.getFileResponseForUrl(server_.url(QString::fromLatin1(c.path))));
    ASSERT_FALSE(answer.has_value()) << c.path;
    EXPECT_TRUE(answer.error().describe().contains(QLatin1String(c.reason))) << answer.error().describe().toStdString();
    // The time bound shows that the transfer was cut off, not read to its end and rejected
    // afterwards.
    EXPECT_LT(clock.elapsed(), 5000) << c.path;
  }
  auto plain = QCoro::waitFor(request_.getFileResponseForUrl(server_.url(QStringLiteral("/plain"))));
  EXPECT_TRUE(plain.has_value()) << "a small, quick download is untouched";
}

TEST_F(RequestTest, DecryptorReplacesTheBodyAndItsFailureFailsTheDownload) {
  std::optional<QByteArray> seenScheme;
  request_.setDecryptor([&](const auto&, const QByteArray& body, const std::optional<QByteArray>& scheme,
                            const QUrl&) -> Outcome<QByteArray> {
    seenScheme = scheme;
    if (body.contains("7890")) return QByteArray("plain");
    return std::unexpected(QStringLiteral("bad cipher"));
  });
  auto plain = QCoro::waitFor(request_.getFileResponseForUrl(server_.url(QStringLiteral("/plain"))));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->body, QByteArray("plain"));
  EXPECT_EQ(seenScheme, std::nullopt);
  auto broken = QCoro::waitFor(request_.getFileResponseForUrl(server_.url(QStringLiteral("/invalid"))));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), QStringLiteral("bad cipher"));
}

TEST(RedactedUrlTest, HidesTokensButKeepsTheAddress) {
  EXPECT_EQ(redactedUrl(QUrl(QStringLiteral("https://user:pw@h.example/api/sub?token=abc&flag=clash#x"))),
            QStringLiteral("https://***@h.example/api/sub?token=***&flag=***"));
  // QUrl keeps an explicitly written port, so ":80" stays although it is the default for http.
  EXPECT_EQ(redactedUrl(QUrl(QStringLiteral("http://127.0.0.1:80/a"))), QStringLiteral("http://127.0.0.1:80/a"));
}

TEST_F(RequestTest, IpCheckTakesTheFirstProperAnswer) {
  auto service = [&](const char* path, const char* ip, const char* country) {
    return IpService{server_.url(QString::fromLatin1(path)), ip, country};
  };
  // Five of the six services fail, by a missing key, a value that is no text or a failed request,
  // which leaves the count one short of ending the race.
  request_.setIpServices({service("/ip/nokey", "ip", "country_code"), service("/ip/number", "ip", "cc"),
                          service("/ip/gone", "ip", "cc"), service("/nothing", "ip", "cc"),
                          service("/ip/slow", "ip", "country_code"), service("/ip/good", "ip", "country")});
  // The last service lacks "country": only the slow one answers properly.
  QElapsedTimer clock;
  clock.start();
  auto result = QCoro::waitFor(request_.checkIp());
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, (IpInfo{"192.0.2.7", "NL"}));
  // The lower bound shows that the quick failures did not end the race before the slow answer
  // came.
  EXPECT_GE(clock.elapsed(), 450);

  // When both services fail, the result is a value holding none, not an error.
  request_.setIpServices({service("/ip/nokey", "ip", "country_code"), service("/ip/gone", "ip", "cc")});
  auto none = QCoro::waitFor(request_.checkIp());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(RequestTest, UpdateCheckReadsThePlatformAndForceFlag) {
  auto newer = QCoro::waitFor(request_.checkForUpdate(server_.url(QStringLiteral("/update/newer")).toString()));
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(*newer, (Json{{"tag_name", "vv9.0.0"},
                          {"version", "v9.0.0"},
                          {"body", "notes"},
                          {"download_url", "https://d/x"},
                          {"force_update", 1}}));
  EXPECT_TRUE(shouldForceUpdate(*newer));

  auto macos = QCoro::waitFor(request_.checkForUpdate(server_.url(QStringLiteral("/update/macos")).toString()));
  ASSERT_TRUE(macos.has_value());
  EXPECT_EQ((*macos)["version"], "9.1.0");
  EXPECT_EQ((*macos)["download_url"], "https://top/x");  // falls back to the top level
  EXPECT_EQ((*macos)["force_update"], 0);                // true is not 1

  EXPECT_EQ(QCoro::waitFor(request_.checkForUpdate(server_.url(QStringLiteral("/update/older")).toString())),
            std::nullopt);
  EXPECT_EQ(QCoro::waitFor(request_.checkForUpdate(server_.url(QStringLiteral("/missing")).toString())), std::nullopt);
  EXPECT_EQ(QCoro::waitFor(request_.checkForUpdate(QString())), std::nullopt);
  // A newer version with an address outside http and https is still reported, but its link is
  // emptied.
  auto ftp = QCoro::waitFor(request_.checkForUpdate(server_.url(QStringLiteral("/update/ftp")).toString()));
  ASSERT_TRUE(ftp.has_value());
  EXPECT_EQ((*ftp)["download_url"], "");
}

TEST(UpdateInfoTest, ForceValues) {
  // Floats are cut to their integer part, so 1.7 counts as 1 and 0.9 as 0. Texts must read as an
  // integer, so "1.0" gives 0, and the boolean true is no number.
  const std::pair<Json, int> cases[] = {{1, 1},     {1.7, 1}, {" 1 ", 1}, {"1", 1},     {true, 0},
                                        {"yes", 0}, {2, 0},   {0.9, 0},   {nullptr, 0}, {"1.0", 0}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(normalizeForceUpdateValue(value), expected) << value.dump();
  EXPECT_EQ(normalizeUpdateDownloadUrl("ftp://h/x"), "");
  EXPECT_EQ(normalizeUpdateDownloadUrl("https://"), "");
  EXPECT_EQ(normalizeUpdateDownloadUrl(" HTTPS://h.example/a "), "https://h.example/a");
}

TEST(HttpOverridesTest, ProxyChoiceFollowsTheRunAndTheFallback) {
  bool running = false;
  bool fallback = false;
  VantrelHttpOverrides overrides({[&] { return running; }, [] { return 7890; }, [&] { return fallback; }});
  const QUrl local(QStringLiteral("http://127.0.0.1:9/x"));
  const QUrl named(QStringLiteral("http://localhost/x"));
  EXPECT_EQ(overrides.handleFindProxy(named), QStringLiteral("DIRECT"));
  fallback = true;
  EXPECT_EQ(overrides.handleFindProxy(named), QStringLiteral("PROXY 127.0.0.1:17890"));
  running = true;
  EXPECT_EQ(overrides.handleFindProxy(named), QStringLiteral("PROXY localhost:7890"));
  EXPECT_EQ(overrides.handleFindProxy(local), QStringLiteral("DIRECT"));
  const auto proxies = overrides.queryProxy(QNetworkProxyQuery(named));
  ASSERT_EQ(proxies.size(), 1);
  EXPECT_EQ(proxies[0].type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(proxies[0].port(), 7890);
}

}  // namespace
}  // namespace norvane

#include "app/common/debouncer.h"
#include "app/common/manual_timer_source.h"
#include "app/http/detection_state.h"

namespace norvane {
namespace {

// Handles events in short slices so that replies and coroutines can proceed, then reports the
// condition's final state. A condition that stays false turns it into a plain wait of about
// limitMs.
bool spinFor(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// The check sends its request and sets its cancel callback before it first suspends, so the cancel
// after 50 ms finds both in place. The aborted request also counts as a failure, yet the answer
// must be "cancelled", not none.
TEST_F(RequestTest, CancelledCheckAnswersCancelled) {
  request_.setIpServices({{server_.url(QStringLiteral("/ip/slow")), "ip", "country_code"}});
  auto token = std::make_shared<CancelToken>();
  auto checking = request_.checkIp(token);
  QTimer::singleShot(50, [token] { token->cancel(); });
  auto result = QCoro::waitFor(std::move(checking));
  EXPECT_EQ(result, fail("cancelled"));
}

TEST_F(RequestTest, DetectionRunsOnceAfterABurstAndKeepsAGoodAnswer) {
  // These timers move only through advance(), so the debounce needs no real waiting.
  ManualTimerSource timers;
  bool running = false;
  DetectionState detection(request_, timers, {[] { return true; }, [&] { return running; }});
  request_.setIpServices({{server_.url(QStringLiteral("/ip/good")), "ip", "country_code"}});
  detection.startCheck();
  timers.advance(std::chrono::milliseconds(1000));
  detection.startCheck();
  timers.advance(std::chrono::milliseconds(1200));
  ASSERT_TRUE(spinFor([&] { return !detection.state().isLoading; }, 5000));
  EXPECT_EQ(detection.state().ipInfo, (IpInfo{"192.0.2.7", "NL"}));

  // Still no run: a later trigger changes nothing.
  request_.setIpServices({{server_.url(QStringLiteral("/ip/gone")), "ip", "cc"}});
  // The only service now fails, so a check that ran by mistake would not find the address again.
  detection.startCheck();
  timers.advance(std::chrono::milliseconds(1200));
  // A fixed wait gives such a mistaken check time to finish before the state is read.
  spinFor([] { return false; }, 200);
  EXPECT_EQ(detection.state().ipInfo, (IpInfo{"192.0.2.7", "NL"}));

  // A run started: the check runs, every service fails, "done" shows later.
  running = true;
  detection.startCheck();
  timers.advance(std::chrono::milliseconds(1200));
  EXPECT_TRUE(detection.state().isLoading);
  ASSERT_TRUE(spinFor([&] { return !detection.state().isLoading; }, 5000));
  EXPECT_EQ(detection.state().ipInfo, std::nullopt);
}

}  // namespace
}  // namespace norvane
