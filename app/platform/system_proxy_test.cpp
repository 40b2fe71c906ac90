/*
 * Checks the macOS and GNOME forms of the system proxy: start must write the right settings and
 * stop must give the user the old ones back. The backup file links the two: the first start saves
 * to it, a re-apply leaves it alone, and stop restores from it and removes it only on success.
 * MacProxy runs on canned command output from FakeRunner. GnomeProxy changes real desktop
 * settings, so its tests run the test program again inside a private session, where kChildFlag
 * selects the real test body, and the outer run only judges the child's result.
 */
#include "app/platform/system_proxy.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/platform/fake_runner.h"
#include "app/platform/system_proxy_controller.h"

namespace norvane {
namespace {

const QString kNs = QStringLiteral("/usr/sbin/networksetup");

class MacProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The list covers the odd lines: a heading, a disabled service, an asterisk inside a name and
    // the empty text after the last line break. The keys below leave the service name out, so both
    // enabled services get the same settings.
    runner_.answer(kNs + " -listallnetworkservices",
                   "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\n"
                   "USB 10/100 LAN\nThunder*bolt Bridge\n");
    runner_.answer(kNs + " -getwebproxy",
                   "Enabled: Yes\nServer: corp.example\nPort: 3128\nAuthenticated Proxy Enabled: 0\n");
    runner_.answer(kNs + " -getsecurewebproxy", "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n");
    runner_.answer(kNs + " -getsocksfirewallproxy", "Enabled: No\nServer: socks.example\nPort: 1080\n");
    runner_.answer(kNs + " -getproxybypassdomains", "*.local\n169.254/16\n");
    runner_.answer(kNs + " -getautoproxyurl", "URL: http://wpad.example/proxy.pac\nEnabled: Yes\n");
  }
  bool start(int port, QStringList bypass) { return QCoro::waitFor(proxy_.startProxy(port, bypass)); }
  bool stop() { return QCoro::waitFor(proxy_.stopProxy()); }

  QTemporaryDir dir_;
  FakeRunner runner_;
  // The order of these members matters: the path needs dir_, and proxy_ needs both the runner and
  // the path.
  QString backupPath_ = dir_.filePath("backup.json");
  MacProxy proxy_{runner_, backupPath_};
};

TEST_F(MacProxyTest, StartSavesTheUserSettingsOnceAndPointsEveryEnabledServiceAtThePort) {
  ASSERT_TRUE(start(7890, {"localhost", "*.lan"}));
  EXPECT_TRUE(QFile::exists(backupPath_));
  // Services with "*" are skipped; a name with spaces stays one argument.
  for (const QString service : {"Wi-Fi", "USB 10/100 LAN"}) {
    const QList<QStringList> expected{
        {kNs, "-setwebproxystate", service, "on"},
        {kNs, "-setwebproxy", service, "127.0.0.1", "7890"},
        {kNs, "-setsecurewebproxystate", service, "on"},
        {kNs, "-setsecurewebproxy", service, "127.0.0.1", "7890"},
        {kNs, "-setsocksfirewallproxystate", service, "on"},
        {kNs, "-setsocksfirewallproxy", service, "127.0.0.1", "7890"},
        {kNs, "-setproxybypassdomains", service, "localhost,*.lan"},
    };
    for (const auto& call : expected) EXPECT_TRUE(runner_.calls.contains(call)) << call.join(' ').toStdString();
  }
  for (const auto& call : runner_.calls) {
    EXPECT_FALSE(call.join(' ').contains("Bluetooth")) << call.join(' ').toStdString();
    EXPECT_FALSE(call.join(' ').contains("Thunder")) << call.join(' ').toStdString();
    // The listing call has only two parts, the tool and its option; in longer calls the third part
    // is the service name.
    if (call.size() > 2) {
      EXPECT_NE(call[2], QString()) << "no command for an empty service line";
    }
  }
  // A second start (a re-apply) keeps the backup of the original settings.
  ASSERT_TRUE(start(7891, {}));
  // Two reads are one for each enabled service, both from the first start; had the second start
  // saved again, there would be four.
  EXPECT_EQ(runner_.callsOf("-getwebproxy").size(), 2);
  EXPECT_TRUE(runner_.calls.contains(QStringList{kNs, "-setproxybypassdomains", "Wi-Fi", ""}));
}

TEST_F(MacProxyTest, StopPutsBackWhatTheUserHad) {
  ASSERT_TRUE(start(7890, {}));
  runner_.calls.clear();
  ASSERT_TRUE(stop());
  // The order is part of the check: giving networksetup an address also switches that proxy on, so
  // the saved on or off state has to follow it. The secure proxy had no server, so only its state
  // is written.
  const QList<QStringList> expected{
      {kNs, "-setwebproxy", "Wi-Fi", "corp.example", "3128"},
      {kNs, "-setwebproxystate", "Wi-Fi", "on"},
      {kNs, "-setsecurewebproxystate", "Wi-Fi", "off"},
      {kNs, "-setsocksfirewallproxy", "Wi-Fi", "socks.example", "1080"},
      {kNs, "-setsocksfirewallproxystate", "Wi-Fi", "off"},
      {kNs, "-setproxybypassdomains", "Wi-Fi", "*.local", "169.254/16"},
      {kNs, "-setautoproxystate", "Wi-Fi", "on"},
  };
  QList<QStringList> wifi;
  for (const auto& call : runner_.calls) {
    if (call.value(2) == "Wi-Fi") wifi.append(call);
  }
  EXPECT_EQ(wifi, expected);
  EXPECT_FALSE(QFile::exists(backupPath_));
}

TEST_F(MacProxyTest, StopWithoutABackupLeavesTheUserSettingsAlone) {
  ASSERT_TRUE(stop());
  EXPECT_TRUE(runner_.calls.isEmpty()) << runner_.calls.value(0).join(' ').toStdString();
}

TEST_F(MacProxyTest, AFailedCommandIsAFailure) {
  runner_.answer(kNs + " -setsecurewebproxy", "** Error: unable to set proxy", 4);
  EXPECT_FALSE(start(7890, {}));
  // The failed start has already saved the backup. With this command working again, the stop has
  // something to restore and fails only at the automatic proxy setting.
  runner_.answer(kNs + " -setsecurewebproxy", "");
  runner_.answer(kNs + " -setautoproxystate", "", 1);
  EXPECT_FALSE(stop());
  EXPECT_TRUE(QFile::exists(backupPath_)) << "the backup stays until the settings are back";
  // The listing's own answer has to go before the failure stored under the bare tool path can
  // apply to it.
  runner_.answers.remove(kNs + " -listallnetworkservices");
  runner_.answers.insert(kNs, CommandResult{false, -1, {}, {}});
  EXPECT_FALSE(start(7890, {}));
}

TEST(MacProxyParseTest, ScutilAnswers) {
  const char* socksOnly = "<dictionary> {\n  SOCKSEnable : 1\n  SOCKSPort : 7890\n  SOCKSProxy : 127.0.0.1\n}\n";
  const char* httpOnly = "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 7890\n  HTTPProxy : 127.0.0.1\n}\n";
  const char* both =
      "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 7890\n  HTTPProxy : 127.0.0.1\n  HTTPSEnable : 1\n"
      "  HTTPSPort : 7890\n  HTTPSProxy : 127.0.0.1\n}\n";
  const char* otherHost = "<dictionary> {\n  SOCKSEnable : 1\n  SOCKSPort : 7890\n  SOCKSProxy : 127.0.0.10\n}\n";
  const char* disabled = "<dictionary> {\n  SOCKSEnable : 0\n  SOCKSPort : 7890\n  SOCKSProxy : 127.0.0.1\n}\n";
  struct Case {
    const char* output;
    int port;
    bool applied;
  } cases[] = {{socksOnly, 7890, true}, {httpOnly, 7890, false},  {both, 7890, true},
               {both, 7891, false},     {otherHost, 7890, false}, {disabled, 7890, false}};
  for (const auto& c : cases) EXPECT_EQ(MacProxy::proxyAppliedIn(c.output, c.port), c.applied) << c.output;

  FakeRunner runner;
  MacProxy proxy(runner, QStringLiteral("/nonexistent/backup.json"));
  runner.answer("/usr/sbin/scutil --proxy", socksOnly);
  EXPECT_EQ(QCoro::waitFor(proxy.isProxyApplied(7890)), std::optional<bool>(true));
  // The same text with exit code 1 gives nullopt, not false: unreadable settings must stay
  // distinct from a proxy that is off, as only the latter calls for a re-apply.
  runner.answer("/usr/sbin/scutil --proxy", socksOnly, 1);
  EXPECT_EQ(QCoro::waitFor(proxy.isProxyApplied(7890)), std::nullopt);
}

TEST(MacProxyParseTest, BypassDomains) {
  // networksetup answers with a sentence when the list is empty; taken for a domain, it would be
  // saved and later written back as one.
  EXPECT_EQ(MacProxy::parseBypassDomains("There aren't any bypass domains set on Wi-Fi.\n"), QStringList());
  EXPECT_EQ(MacProxy::parseBypassDomains("a.example\n*.local\n"), (QStringList{"a.example", "*.local"}));
}

TEST(GnomeProxyFormTest, GVariantTexts) {
  // A quote and a backslash each get a backslash in front, and the whole goes into single quotes:
  // it's a\b becomes 'it\'s a\\b'.
  EXPECT_EQ(GnomeProxy::quoteString("it's a\\b"), "'it\\'s a\\\\b'");
  EXPECT_EQ(GnomeProxy::stringArray({}), "[]");
  EXPECT_EQ(GnomeProxy::stringArray({"localhost", "*.lan"}), "['localhost', '*.lan']");
}

// ---- the real desktop settings, in a private session bus with dconf --------

const char* kChildFlag = "NORVANE_GSETTINGS_SESSION";

struct Key {
  QString schema;
  QString key;
};
// The keys compared before and after a run. A key that GnomeProxy changes but that is not listed
// here could stay altered without a test noticing.
const Key kKeys[] = {
    {"org.gnome.system.proxy", "mode"},           {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},      {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},     {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},     {"org.gnome.system.proxy.socks", "port"},
    {"org.gnome.system.proxy", "use-same-proxy"},
};

// No shell is involved, so the arguments need no shell quoting. The answer is GVariant text, in
// which strings keep their quotes: the mode reads as 'manual', quotes included. A command that
// fails marks the test as failed but still returns its output.
QString gsettings(const QStringList& arguments) {
  QProcess process;
  process.start("gsettings", arguments);
  EXPECT_TRUE(process.waitForFinished(10000));
  EXPECT_EQ(process.exitCode(), 0) << arguments.join(' ').toStdString() << ": "
                                   << process.readAllStandardError().toStdString();
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QStringList snapshot() {
  QStringList values;
  for (const auto& k : kKeys) values.append(k.key + "=" + gsettings({"get", k.schema, k.key}));
  return values;
}

// Runs this test again inside "dbus-run-session" with a fresh dconf database.
void runInPrivateSession(const char* testName) {
  // A missing tool skips the test instead of failing it. The skip only leaves this function, which
  // is why the callers return right after it.
  if (QStandardPaths::findExecutable("dbus-run-session").isEmpty() ||
      QStandardPaths::findExecutable("gsettings").isEmpty()) {
    GTEST_SKIP() << "dbus-run-session (dbus) and gsettings (libglib2.0-bin) are needed";
  }
  if (!QFile::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml")) {
    GTEST_SKIP() << "the org.gnome.system.proxy schema (gsettings-desktop-schemas) is needed";
  }
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  auto env = QProcessEnvironment::systemEnvironment();
  // The flag sends the child past this function; without it each run would start another. The
  // dconf database lives in the config folder, so a fresh one keeps the real user's settings
  // untouched, and naming the dconf backend lets values last between separate gsettings processes.
  env.insert(kChildFlag, "1");
  env.insert("XDG_CONFIG_HOME", home.filePath("config"));
  env.insert("XDG_RUNTIME_DIR", home.path());
  env.insert("GSETTINGS_BACKEND", "dconf");
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start("dbus-run-session",
              {"--", QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_filter=%1").arg(testName)});
  ASSERT_TRUE(child.waitForFinished(120000));
  auto output = child.readAll().toStdString();
  EXPECT_EQ(child.exitCode(), 0) << output;
  // Exit code 0 is not enough, since a skipped test or a filter that matches nothing gives it too;
  // the line with one passed test shows that the body ran.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(GnomeProxyTest, EnablingWritesTheProxiesAndDisablingRestoresTheUsersOddValues) {
  if (!qEnvironmentVariableIsSet(kChildFlag)) {
    runInPrivateSession("GnomeProxyTest.EnablingWritesTheProxiesAndDisablingRestoresTheUsersOddValues");
    return;
  }
  gsettings({"set", "org.gnome.system.proxy", "mode", "'auto'"});
  // These values are easy to damage on the way through the backup: a quote inside an entry here, a
  // space in a host name below.
  gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "['localhost', '10.0.0.0/8', \"it's.corp\"]"});
  gsettings({"set", "org.gnome.system.proxy.http", "host", "old-proxy.example"});
  gsettings({"set", "org.gnome.system.proxy.http", "port", "3128"});
  gsettings({"set", "org.gnome.system.proxy.https", "host", "'tls proxy'"});
  gsettings({"set", "org.gnome.system.proxy.https", "port", "8443"});
  gsettings({"set", "org.gnome.system.proxy", "use-same-proxy", "false"});
  const auto before = snapshot();

  QTemporaryDir dir;
  ProcessCommandRunner runner;
  GnomeProxy proxy(runner, dir.filePath("system-proxy-backup.json"));
  ASSERT_TRUE(QCoro::waitFor(proxy.startProxy(7890, {"a.example", "*.lan"})));
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "ignore-hosts"}), "['a.example', '*.lan']");
  for (const QString kind : {"http", "https", "socks"}) {
    EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy." + kind, "host"}), "'127.0.0.1'");
    EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy." + kind, "port"}), "7890");
  }
  EXPECT_EQ(QCoro::waitFor(proxy.isProxyApplied(7890)), std::optional<bool>(true));
  EXPECT_EQ(QCoro::waitFor(proxy.isProxyApplied(7891)), std::optional<bool>(false));
  // A re-apply on another port must not take our own values for the user's.
  ASSERT_TRUE(QCoro::waitFor(proxy.startProxy(7891, {})));

  ASSERT_TRUE(QCoro::waitFor(proxy.stopProxy()));
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(QFile::exists(dir.filePath("system-proxy-backup.json")));
  EXPECT_EQ(QCoro::waitFor(proxy.isProxyApplied(7890)), std::optional<bool>(false));

  // Another program turning the proxy off shows as not applied.
  ASSERT_TRUE(QCoro::waitFor(proxy.startProxy(7890, {})));
  // Host and port still hold our values, so the mode alone has to turn the answer to false. The
  // backup also remains, which lets the stop afterwards restore everything.
  gsettings({"set", "org.gnome.system.proxy", "mode", "'none'"});
  EXPECT_EQ(QCoro::waitFor(proxy.isProxyApplied(7890)), std::optional<bool>(false));
  ASSERT_TRUE(QCoro::waitFor(proxy.stopProxy()));
  EXPECT_EQ(snapshot(), before);
}

TEST(GnomeProxyTest, ACrashWhileSetIsRepairedAtTheNextStart) {
  if (!qEnvironmentVariableIsSet(kChildFlag)) {
    runInPrivateSession("GnomeProxyTest.ACrashWhileSetIsRepairedAtTheNextStart");
    return;
  }
  // The user's mode is already manual, the same as after our start, so the mode cannot tell whose
  // settings are in force.
  gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"});
  gsettings({"set", "org.gnome.system.proxy.socks", "host", "'socks.corp'"});
  gsettings({"set", "org.gnome.system.proxy.socks", "port", "1080"});
  gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "[]"});
  const auto before = snapshot();
  QTemporaryDir dir;
  const auto backup = dir.filePath("system-proxy-backup.json");

  // The first run sets the proxy and dies without stopping: a child process
  // killed once the proxy is set.
  QProcess first;
  // The copied environment keeps the child on the same session bus and dconf database as this
  // process; only the backup path is added.
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("NORVANE_GSETTINGS_CRASH_BACKUP", backup);
  first.setProcessEnvironment(env);
  first.start(QCoreApplication::applicationFilePath(),
              {"--gtest_also_run_disabled_tests", "--gtest_filter=GnomeProxyTest.DISABLED_StartThenHang"});
  ASSERT_TRUE(first.waitForReadyRead(60000));
  // The test framework prints its own lines first, so reading goes on until the agreed text
  // arrives. It also ends after 30 seconds of silence, so the port check below is what confirms
  // that the proxy was set.
  while (!first.readAllStandardOutput().contains("proxy set") && first.waitForReadyRead(30000)) {
  }
  // kill() ends the process without destructors or a stop, so the settings and the backup stay as
  // a crash would leave them.
  first.kill();
  first.waitForFinished();
  ASSERT_EQ(gsettings({"get", "org.gnome.system.proxy.socks", "port"}), "7890");

  // The next start: the first inputs (no run under way) stop the proxy, which
  // runs because nothing is settled yet, and puts the user's settings back.
  ProcessCommandRunner runner;
  GnomeProxy proxy(runner, backup);
  SystemProxyController controller(&proxy);
  ASSERT_TRUE(QCoro::waitFor(controller.stop()));
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(QFile::exists(backup));
  // An explicit repair with nothing left over does nothing.
  EXPECT_TRUE(QCoro::waitFor(proxy.repair()));
  EXPECT_EQ(snapshot(), before);
}

// The helper of the crash test (runs only when that test starts it).
TEST(GnomeProxyTest, DISABLED_StartThenHang) {
  auto backup = qEnvironmentVariable("NORVANE_GSETTINGS_CRASH_BACKUP");
  if (backup.isEmpty()) GTEST_SKIP() << "run by ACrashWhileSetIsRepairedAtTheNextStart";
  ProcessCommandRunner runner;
  GnomeProxy proxy(runner, backup);
  ASSERT_TRUE(QCoro::waitFor(proxy.startProxy(7890, {"x.example"})));
  fputs("proxy set\n", stdout);
  // Output to a pipe is buffered, so without the flush the waiting parent would not see the line.
  // The sleep then keeps the process alive until it is killed.
  fflush(stdout);
  QProcess::execute("sleep", {"60"});
}

}  // namespace
}  // namespace norvane
