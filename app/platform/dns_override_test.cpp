/*
 * Exercises the DNS override by pairing updateDns(false) with updateDns(true) or repair() and
 * comparing the result with the state before. The macOS and systemd-resolved tests run no real
 * command: a FakeRunner supplies canned output, and the recorded calls show which resolvers would
 * have been set. The resolv.conf tests work on real files in a temporary directory, and the last
 * one runs dig against a real dnsmasq in namespaces of its own. A crash is played by building a
 * second object on the same backup path, so that what it restores can come from the file alone.
 */
#include "app/platform/dns_override.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include "app/platform/fake_runner.h"

namespace norvane {
namespace {

const QByteArray kRoute =
    "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
    "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
// Device en10 is listed before en0, and "en1" is a prefix of "en10", so a substring match would
// pick a wrong service. Names hold spaces and a slash, and the disabled entry has an asterisk
// where the others have a number.
const QByteArray kOrder =
    "An asterisk (*) denotes that a network service is disabled.\n(1) USB 10/100 LAN\n"
    "(Hardware Port: USB 10/100 LAN, Device: en10)\n\n(2) Home Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
    "(*) Old Modem\n(Hardware Port: Modem, Device: en5)\n";

// Member order matters: backup_ is built from dir_, and mac_ from runner_ and backup_, so each
// must be declared after what it uses.
class MacOSTest : public ::testing::Test {
 protected:
  // Answers are keyed by program and first argument. "-setdnsservers" has no entry, so FakeRunner
  // reports it as a success with empty output.
  void SetUp() override {
    runner_.answer("route -n", kRoute);
    runner_.answer("networksetup -listnetworkserviceorder", kOrder);
    runner_.answer("networksetup -getdnsservers", "There aren't any DNS Servers set on Home Wi-Fi.\n");
  }
  QList<QStringList> sets() const { return runner_.callsOf("-setdnsservers"); }

  QTemporaryDir dir_;
  QString backup_ = dir_.filePath("dns-backup.json");
  FakeRunner runner_;
  MacOS mac_{runner_, backup_};
};

TEST_F(MacOSTest, TheDefaultServiceIsFoundWholeByItsExactDevice) {
  EXPECT_EQ(QCoro::waitFor(mac_.defaultServiceName()), std::optional<QString>("Home Wi-Fi"));
  // No service has device en1. A nullopt here shows that "en10" is not accepted for it.
  EXPECT_EQ(MacOS::parseServiceName(kOrder, "en1"), std::nullopt);
  EXPECT_EQ(MacOS::parseServiceName(kOrder, "en10"), std::optional<QString>("USB 10/100 LAN"));
  EXPECT_EQ(MacOS::parseRouteInterface("route: writing to routing socket: not in table\n"), std::nullopt);
}

// networksetup reports an empty list as a sentence, which must not be taken for server addresses.
// Clearing the list again needs the literal word "Empty" in place of an address.
TEST_F(MacOSTest, AnEmptyListGetsTheBuiltInAddressAloneAndComesBackEmpty) {
  QCoro::waitFor(mac_.updateDns(false));
  // ASSERT rather than EXPECT, because last() below needs a list that is not empty.
  ASSERT_EQ(sets(), (QList<QStringList>{{"networksetup", "-setdnsservers", "Home Wi-Fi", kBuiltInDnsAddress}}));
  EXPECT_TRUE(QFile::exists(backup_));
  QCoro::waitFor(mac_.updateDns(true));
  EXPECT_EQ(sets().last(), (QStringList{"networksetup", "-setdnsservers", "Home Wi-Fi", "Empty"}));
  EXPECT_FALSE(QFile::exists(backup_));
}

TEST_F(MacOSTest, TheOriginalIsSavedOnceAndACrashIsRepairedByTheNextProcess) {
  runner_.answer("networksetup -getdnsservers", "192.168.1.1\n1.1.1.1\n");
  QCoro::waitFor(mac_.updateDns(false));
  // The system now lists the built-in address too; a second set changes nothing.
  runner_.answer("networksetup -getdnsservers", QByteArray("192.168.1.1\n1.1.1.1\n") + kBuiltInDnsAddress + "\n");
  QCoro::waitFor(mac_.updateDns(false));
  // Still one call: the second updateDns(false) found the address already listed. The backup must
  // also still hold the two original servers, which the repair below relies on.
  EXPECT_EQ(sets().size(), 1);
  // The process dies; the next one repairs at start from the saved original,
  // even though it never read the list itself.
  FakeRunner next;
  // Only the canned answers are carried over. The new object has no list in memory, so the two
  // servers it sets can only come from the backup file.
  next.answers = runner_.answers;
  MacOS again(next, backup_);
  QCoro::waitFor(again.repair());
  EXPECT_EQ(next.callsOf("-setdnsservers"),
            (QList<QStringList>{{"networksetup", "-setdnsservers", "Home Wi-Fi", "192.168.1.1", "1.1.1.1"}}));
  EXPECT_FALSE(QFile::exists(backup_));
}

// With the file removed, the restore has to fall back on the list that the same object kept when
// it made the change.
TEST_F(MacOSTest, WithoutTheBackupFileTheListReadAtTheChangeComesBack) {
  runner_.answer("networksetup -getdnsservers", "192.168.1.1\n1.1.1.1\n");
  QCoro::waitFor(mac_.updateDns(false));
  ASSERT_TRUE(QFile::remove(backup_));
  QCoro::waitFor(mac_.updateDns(true));
  EXPECT_EQ(sets().last(), (QStringList{"networksetup", "-setdnsservers", "Home Wi-Fi", "192.168.1.1", "1.1.1.1"}));
}

// A restore with neither a backup nor a remembered list must not touch the system. Once the route
// lookup fails there is no service to name, so neither the set nor the restore after it may issue
// a command.
TEST_F(MacOSTest, NothingRunsWithoutARouteOrBeforeAnySet) {
  QCoro::waitFor(mac_.updateDns(true));
  EXPECT_TRUE(sets().isEmpty());
  runner_.answer("route -n", "route: writing to routing socket: not in table\n", 1);
  QCoro::waitFor(mac_.updateDns(false));
  QCoro::waitFor(mac_.updateDns(true));
  EXPECT_TRUE(sets().isEmpty());
}

TEST(ResolvedDnsTest, TheDefaultLinkGetsTheAddressAndItsOwnListBack) {
  QTemporaryDir dir;
  FakeRunner runner;
  runner.answer("ip -o", "default via 10.0.0.1 dev wlp2s0 proto dhcp src 10.0.0.7 metric 600\n");
  // The key "resolvectl dns" matches the query and the setting command alike, since both have
  // "dns" as first argument. The tests therefore look at the recorded arguments, not at the
  // replies.
  runner.answer("resolvectl dns", "Link 3 (wlp2s0): 192.168.1.1 fe80::1%3\n");
  ResolvedDns resolved(runner, dir.filePath("dns-backup.json"));
  QCoro::waitFor(resolved.updateDns(false));
  // The link's own servers stay first and the built-in address goes last. The scope suffix in
  // fe80::1%3 has to survive parsing, or the restored address would differ from the original.
  EXPECT_EQ(runner.calls.last(),
            (QStringList{"resolvectl", "dns", "wlp2s0", "192.168.1.1", "fe80::1%3", kBuiltInDnsAddress}));
  QCoro::waitFor(resolved.updateDns(true));
  EXPECT_EQ(runner.calls.last(), (QStringList{"resolvectl", "dns", "wlp2s0", "192.168.1.1", "fe80::1%3"}));
  EXPECT_FALSE(QFile::exists(dir.filePath("dns-backup.json")));
  EXPECT_EQ(ResolvedDns::parseLinkServers("Link 2 (eth0):\n"), QStringList());
}

// A file that cannot be opened reads as empty, so a comparison with expected text fails instead of
// crashing.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT_TRUE returns from the function it stands in, so this must return void, and a failure here
// does not stop the calling test. The bytes reach the disk when the QFile is destroyed at the end.
void writeAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

TEST(ResolvConfDnsTest, ASymbolicLinkIsReplacedAndComesBack) {
  QTemporaryDir dir;
  writeAll(dir.filePath("stub-resolv.conf"), "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  ASSERT_EQ(::symlink("stub-resolv.conf", QFile::encodeName(dir.filePath("resolv.conf")).constData()), 0);
  ResolvConfDns dns(dir.filePath("resolv.conf"), dir.filePath("backup.json"), "10.1.2.3");
  ASSERT_TRUE(dns.set());
  EXPECT_FALSE(QFileInfo(dir.filePath("resolv.conf")).isSymLink());
  EXPECT_EQ(
      readAll(dir.filePath("resolv.conf")),
      QByteArray(ResolvConfDns::kMarker) + "\nnameserver 127.0.0.53\noptions edns0 trust-ad\nnameserver 10.1.2.3\n");
  // The link's target is unchanged, which shows that set() replaced the link and did not write
  // through it.
  EXPECT_EQ(readAll(dir.filePath("stub-resolv.conf")), "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  // A second set keeps the first backup.
  ASSERT_TRUE(dns.set());
  ResolvConfDns afterCrash(dir.filePath("resolv.conf"), dir.filePath("backup.json"), "10.1.2.3");
  QCoro::waitFor(afterCrash.repair());
  // symLinkTarget() gives an absolute path even for a relative link, so this check alone could not
  // tell whether the link text was kept. The readlink() below reads the raw text.
  EXPECT_EQ(QFileInfo(dir.filePath("resolv.conf")).symLinkTarget(), dir.filePath("stub-resolv.conf"));
  // readlink() adds no terminating zero. The zeroed buffer and the length of one less than its
  // size keep the text terminated.
  char target[256] = {};
  ASSERT_GT(::readlink(QFile::encodeName(dir.filePath("resolv.conf")).constData(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "stub-resolv.conf") << "the link comes back as it was, relative";
  EXPECT_FALSE(QFile::exists(dir.filePath("backup.json")));
}

TEST(ResolvConfDnsTest, AFileAnotherProgramRewroteIsLeftAlone) {
  QTemporaryDir dir;
  const auto path = dir.filePath("resolv.conf");
  writeAll(path, "nameserver 192.168.1.1\n");
  ResolvConfDns dns(path, dir.filePath("backup.json"), "10.1.2.3");
  ASSERT_TRUE(dns.set());
  // The marker line is gone now, as it would be after a network manager's update. Restoring the
  // old text would undo that newer configuration, so restore() succeeds, leaves the file as it is
  // and drops the backup.
  writeAll(path, "# written by the network manager\nnameserver 10.9.9.9\n");
  ASSERT_TRUE(dns.restore());
  EXPECT_EQ(readAll(path), "# written by the network manager\nnameserver 10.9.9.9\n");
  EXPECT_FALSE(QFile::exists(dir.filePath("backup.json")));
  // Already listed: nothing to change, nothing saved.
  ASSERT_TRUE(ResolvConfDns(path, dir.filePath("backup.json"), "10.9.9.9").set());
  EXPECT_FALSE(QFile::exists(dir.filePath("backup.json")));
}

// ---- the real resolver in a mount and network namespace of the test's own ----

const char* kNamespaceFlag = "NORVANE_DNS_NAMESPACE";

// Runs in two passes. Without the environment flag it checks its needs and starts this same binary
// under unshare, filtered to this one test; the child sees the flag and runs the part below the if
// block.
TEST(ResolvConfDnsTest, InANamespaceDigResolvesThroughTheSetServerAndTheFileComesBack) {
  if (!qEnvironmentVariableIsSet(kNamespaceFlag)) {
    for (const char* tool : {"unshare", "dig", "ip"}) {
      if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is needed";
    }
    if (QStandardPaths::findExecutable("dnsmasq", {"/usr/sbin", "/sbin"}).isEmpty()) {
      GTEST_SKIP() << "dnsmasq (dnsmasq-base) is needed";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "root is needed: dnsmasq must bind port 53 inside the namespace";
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(kNamespaceFlag, "1");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Private propagation keeps the child's bind mount out of the host's mount table.
    child.start("unshare",
                {"--mount", "--net", "--propagation", "private", QCoreApplication::applicationFilePath(),
                 "--gtest_filter=ResolvConfDnsTest.InANamespaceDigResolvesThroughTheSetServerAndTheFileComesBack"});
    ASSERT_TRUE(child.waitForFinished(60000));
    auto output = child.readAll().toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output;
    // The exit code is not enough: a skipped test also ends with 0, but then the summary counts no
    // passed test.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  // Inside: /etc/resolv.conf is a private file bind-mounted over the real one.
  QTemporaryDir dir;
  const QByteArray original =
      "# the user's own file\nsearch corp.example\nnameserver 127.0.0.2\noptions timeout:1 attempts:1\n";
  const auto view = dir.filePath("resolv.conf");
  writeAll(view, original);
  // The bind mount makes /etc/resolv.conf a mount point, and Linux refuses to rename another file
  // over one. The content has to change in place, so it is also visible through `view`.
  ASSERT_EQ(::mount(QFile::encodeName(view).constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  // A new network namespace starts with its loopback interface down, and dnsmasq listens on
  // 127.0.0.1.
  ASSERT_EQ(QProcess::execute("ip", {"link", "set", "lo", "up"}), 0);
  QProcess dnsmasq;
  dnsmasq.setProcessChannelMode(QProcess::MergedChannels);
  dnsmasq.start(QStandardPaths::findExecutable("dnsmasq", {"/usr/sbin", "/sbin"}),
                {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                 "--pid-file=", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root",
                 "--address=/probe.norvane.test/10.9.8.7"});
  ASSERT_TRUE(dnsmasq.waitForStarted());
  auto dig = [] {
    QProcess process;
    process.start("dig", {"+short", "+time=1", "+tries=1", "probe.norvane.test"});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
  };
  // Waits for a log line that shows dnsmasq is running, in at most 50 waits of 100 ms, about 5
  // seconds. After that the test goes on either way.
  for (int i = 0; i < 50 && !dnsmasq.readAll().contains("cleared cache"); ++i) dnsmasq.waitForReadyRead(100);
  EXPECT_FALSE(dig().contains("10.9.8.7")) << "only the set resolver answers the probe name";

  ResolvConfDns dns("/etc/resolv.conf", dir.filePath("backup.json"), "127.0.0.1");
  QCoro::waitFor(dns.updateDns(false));
  EXPECT_TRUE(readAll("/etc/resolv.conf").startsWith(ResolvConfDns::kMarker));
  EXPECT_TRUE(dig().contains("10.9.8.7"));
  QCoro::waitFor(dns.updateDns(true));
  EXPECT_EQ(readAll("/etc/resolv.conf"), original);
  EXPECT_EQ(readAll(view), original);
  EXPECT_FALSE(dig().contains("10.9.8.7"));
  dnsmasq.kill();
  dnsmasq.waitForFinished();
  ::umount("/etc/resolv.conf");
}

}  // namespace
}  // namespace norvane
