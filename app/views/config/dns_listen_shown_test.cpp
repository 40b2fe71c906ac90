// The DNS page's listen row shows the address the engine's DNS listener is
// given: the default one binds loopback while LAN access is off. Submitting
// that shown address again stores nothing.
#include <gtest/gtest.h>

#include "app/builder/assembly.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/views/config/network_settings.h"

namespace norvane::config {
namespace {

TEST(DnsListenShown, TheAddressTheEngineBinds) {
  const struct {
    bool allowLan;
    std::string stored;
    QString shown;
  } cases[] = {
      {false, Dns{}.listen, QStringLiteral("127.0.0.1:1053")},
      {true, Dns{}.listen, QStringLiteral("0.0.0.0:1053")},
      // An address of the user's own is given as it is, LAN or not.
      {false, "0.0.0.0:5353", QStringLiteral("0.0.0.0:5353")},
      {true, "127.0.0.1:53", QStringLiteral("127.0.0.1:53")},
  };
  for (const auto& c : cases) {
    TravineConfig config;
    config.allowLan = c.allowLan;
    config.dns.listen = c.stored;
    appContainer().set(patchTravineConfigProvider(), config);
    DnsSettings settings(appContainer(), nullptr);
    EXPECT_EQ(settings.values().value(QStringLiteral("listen")).toString(), c.shown) << c.stored;
    EXPECT_EQ(QString::fromStdString(boundDnsListen(config)), c.shown) << c.stored;
    // Submitted unchanged: the stored value stays as it was.
    settings.write(QStringLiteral("listen"), c.shown);
    EXPECT_EQ(appContainer().read(patchTravineConfigProvider()).dns.listen, c.stored);
  }
  appContainer().set(patchTravineConfigProvider(), TravineConfig{});
}

}  // namespace
}  // namespace norvane::config
