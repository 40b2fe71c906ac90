/*
 * Checks the routing of calls by channel name, and the window plugin that sends its message
 * through such a channel. Both tests use lambdas as handlers, so no real host is needed.
 */
#include "app/plugins/method_channels.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "app/plugins/window_ext_plugin.h"

namespace norvane {
namespace {

TEST(MethodChannels, RoutesByChannelAndAnswersNotImplementedWithoutHandler) {
  MethodChannels channels;
  EXPECT_EQ(channels.invoke("echo", "x").kind, MethodResult::Kind::NotImplemented);
  channels.setHandler("echo", [](const QString& method, const QVariant& arguments) {
    if (method == "echo") return MethodResult::success(arguments);
    return MethodResult::notImplemented();
  });
  const MethodResult echoed = channels.invoke("echo", "echo", 42);
  EXPECT_TRUE(echoed.isSuccess());
  EXPECT_EQ(echoed.value, 42);
  // Here the handler itself declines the method; on the next line there is no handler to ask.
  EXPECT_EQ(channels.invoke("echo", "other").kind, MethodResult::Kind::NotImplemented);
  EXPECT_EQ(channels.invoke("elsewhere", "echo").kind, MethodResult::Kind::NotImplemented);
  channels.setHandler("echo", {});
  EXPECT_FALSE(channels.hasHandler("echo"));
}

TEST(WindowExtPlugin, SendsShouldTerminateOnlyOnceRegistered) {
  MethodChannels channels;
  QStringList received;
  channels.setHandler(WindowExtPlugin::kChannel, [&](const QString& method, const QVariant&) {
    received << method;
    return MethodResult::success();
  });
  // The instance is shared by the whole process, so the test expects none at the start and removes
  // its own at the end.
  EXPECT_EQ(WindowExtPlugin::sharedInstance(), nullptr);
  WindowExtPlugin::registerWith(channels);
  ASSERT_NE(WindowExtPlugin::sharedInstance(), nullptr);
  WindowExtPlugin::sharedInstance()->sendShouldTerminate();
  WindowExtPlugin::unregister();
  EXPECT_EQ(WindowExtPlugin::sharedInstance(), nullptr);
  // Registering and unregistering send nothing by themselves.
  EXPECT_EQ(received, QStringList{"shouldTerminate"});
}

}  // namespace
}  // namespace norvane
