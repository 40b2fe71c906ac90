/*
 * Runs a small QML item against the real store and the process-wide container, in both directions:
 * container writes must reach bound properties, and a QML assignment must reach GlobalState and
 * come back to the binding.
 */
#include "app/providers/app_store.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <memory>

#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"

namespace norvane {
namespace {

class AppStoreTest : public ::testing::Test {
 protected:
  // The module has to be linked in before an engine tries to import it.
  static void SetUpTestSuite() { AppStore::registerQmlTypes(); }

  std::unique_ptr<QObject> load(const QByteArray& qml) {
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine_);
    component.setData(qml, QUrl());
    std::unique_ptr<QObject> object(component.create());
    EXPECT_TRUE(object) << component.errorString().toStdString();
    return object;
  }

  // A fixture member, so it outlives the objects load() hands to a test body.
  QQmlEngine engine_;
};

TEST_F(AppStoreTest, ChangesReachBoundQmlPropertiesAndQmlWritesGoThroughNotifiers) {
  auto item = load(
      "import QtQuick\nimport Norvane.State\n"
      "Item {\n"
      "  property string page: AppStore.pageLabel\n"
      "  property string status: AppStore.coreStatus\n"
      "  property real content: AppStore.contentWidth\n"
      "  property bool running: AppStore.isStart\n"
      "  function goTo(label) { AppStore.pageLabel = label }\n"
      "}\n");
  ASSERT_TRUE(item);
  auto& container = appContainer();
  container.set(currentPageLabelProvider(), PageLabel::proxies);
  container.set(coreStatusProvider(), CoreStatus::connected);
  container.set(viewSizeProvider(), ViewSize{1000, 700});
  container.set(sideWidthProvider(), 200.0);
  container.set(runTimeProvider(), std::optional<std::int64_t>(5));
  EXPECT_EQ(item->property("page").toString(), "proxies");
  EXPECT_EQ(item->property("status").toString(), "connected");
  // 1000 of view width less 200 of side width.
  EXPECT_EQ(item->property("content").toDouble(), 800.0);
  EXPECT_TRUE(item->property("running").toBool());

  // An untyped QML function parameter is a QVariant, so the argument must be one for the call to
  // find the method.
  QMetaObject::invokeMethod(item.get(), "goTo", Q_ARG(QVariant, QVariant(QStringLiteral("logs"))));
  EXPECT_EQ(GlobalState::instance().appState.pageLabel, PageLabel::logs);
  EXPECT_EQ(item->property("page").toString(), "logs");
  // Without a run time the app counts as not started.
  container.set(runTimeProvider(), std::nullopt);
  EXPECT_FALSE(item->property("running").toBool());
}

}  // namespace
}  // namespace norvane
