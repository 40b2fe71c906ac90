/*
 * Runs real QML pages against a scope and checks that bound labels change with the locale while
 * the page stays loaded. Each page test installs the scope on the view's engine, creates the page
 * from a string and then switches locales, reading labels back through property aliases. The last
 * test covers an engine that has no scope until install() is called.
 */
#include "app/l10n/localization_scope.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/l10n/localization_runtime.h"

namespace norvane::l10n {
namespace {

class LocalizationScopeTest : public ::testing::Test {
 protected:
  // Once for the suite, and before a test loads QML that imports the module.
  static void SetUpTestSuite() { LocalizationScope::registerQmlTypes(); }
  // The runtime is shared by the whole process, so a locale or catalogue from one test would reach
  // the next.
  void SetUp() override { LocalizationRuntime::instance().reset(); }
  void TearDown() override { LocalizationRuntime::instance().reset(); }
};

// A page whose labels are bound to texts: a getter, a method, and a computed
// key. Loading another locale changes what they show without reloading.
constexpr char kPage[] = R"(
import QtQuick
import Norvane.L10n

Item {
  width: 200; height: 100
  property alias balance: balance.text
  property alias mode: mode.text
  property alias removal: removal.text
  Text { id: balance; text: AppLocalizations.accountBalance }
  Text { id: mode; text: AppLocalizations.localeName ? AppLocalizations.messageByKey("action_tun") : "" }
  Text { id: removal; text: AppLocalizations.delete + ": " + AppLocalizations.localeName }
}
)";

TEST_F(LocalizationScopeTest, LabelsFollowTheLoadedLocale) {
  QQuickView view;
  LocalizationScope* scope = LocalizationScope::install(view.engine());
  scope->setRequestedLocale(LocaleId{"en", {}, {}});

  QQmlComponent component(view.engine());
  // The text comes from kPage; the URL only names it. The mode label reads localeName before it
  // calls messageByKey() because a method call alone gives the binding no property to watch, and
  // the label would keep its old text after a switch.
  component.setData(kPage, QUrl("qrc:/Page.qml"));
  // Declared after the view, so it is destroyed first, while the view's engine still exists.
  std::unique_ptr<QObject> page(component.create());
  ASSERT_TRUE(page) << component.errorString().toStdString();
  auto* item = qobject_cast<QQuickItem*>(page.get());
  ASSERT_TRUE(item);
  item->setParentItem(view.contentItem());
  view.show();

  EXPECT_EQ(page->property("balance").toString(), "Account Balance");
  EXPECT_EQ(page->property("mode").toString(), "TUN");
  EXPECT_EQ(page->property("removal").toString(), "Delete: en");

  // A locale without a catalogue: the labels show the fallback texts.
  AppLocalizations::load({"fr", {}, "FR"});
  // The load went past the scope, which still has "en" settled. Each accessor answers its own
  // fallback: a Chinese text for the balance, the key itself for messageByKey() and an English
  // word for delete.
  EXPECT_EQ(page->property("balance").toString(), "账户余额");
  EXPECT_EQ(page->property("mode").toString(), "action_tun");
  EXPECT_EQ(page->property("removal").toString(), "Delete: fr_FR");

  // The scope settles on a supported locale: the texts follow again.
  scope->setRequestedLocale(LocaleId{"ko", {}, "KR"});
  // ko_KR has no exact match, so resolve() takes "ko", which has no country.
  EXPECT_EQ(scope->locale(), (LocaleId{"ko", {}, {}}));
  EXPECT_EQ(page->property("removal").toString(), AppLocalizations::current()->delete_() + ": ko");
  scope->setRequestedLocale(LocaleId{"en", {}, "US"});
  EXPECT_EQ(scope->locale(), (LocaleId{"en", {}, {}}));
  EXPECT_EQ(page->property("balance").toString(), "Account Balance");
  EXPECT_EQ(page->property("mode").toString(), "TUN");

  // The objects of the page find the accessors of their engine's scope.
  EXPECT_EQ(AppLocalizations::of(item), scope->localizations());
  EXPECT_EQ(AppLocalizations::of(view.engine()), scope->localizations());
}

// A screen's labels, as the language setting names locales ("ko", "zh_CN";
// nothing for the system's languages).
constexpr char kScreen[] = R"(
import QtQuick
import Norvane.L10n

Item {
  width: 200; height: 100
  property alias cancel: cancel.text
  property alias leave: leave.text
  property alias ago: ago.text
  property alias mode: mode.text
  Text { id: cancel; text: AppLocalizations.cancel }
  Text { id: leave; text: AppLocalizations.leavePaymentTitle }
  Text { id: ago; text: AppLocalizations.localeName ? AppLocalizations.minutesAgo(5) : "" }
  Text { id: mode; text: AppLocalizations.localeName ? AppLocalizations.messageByKey("rule") : "" }
}
)";

TEST_F(LocalizationScopeTest, LanguageSettingSwitchesTheScreenTexts) {
  QQuickView view;
  LocalizationScope* scope = LocalizationScope::install(view.engine());
  // With no setting yet the scope settles on Russian here; the list is kept under the English
  // setting that follows, for the step without a setting.
  scope->setSystemLocales({LocaleId{"ru", {}, "RU"}});
  scope->setRequestedLocale(LocaleId::fromName("en"));

  QQmlComponent component(view.engine());
  component.setData(kScreen, QUrl("qrc:/Screen.qml"));
  std::unique_ptr<QObject> screen(component.create());
  ASSERT_TRUE(screen) << component.errorString().toStdString();
  // Reads a label of the one screen made above, so a change can come only from its bindings.
  const auto shown = [&](const char* label) { return screen->property(label).toString().toStdString(); };
  EXPECT_EQ(shown("cancel"), "Cancel");

  const struct {
    std::optional<QString> setting;
    const char* cancel;
    const char* leave;
    const char* ago;
    const char* mode;
  } steps[] = {
      // Korean lacks the leave-payment prompt: its English text shows.
      {"ko", "취소", "Leave payment?", "5분 전", "지능적인 전환"},
      {"zh_CN", "取消", "离开支付？", "5 分钟前", "智能分流"},
      {"zh_TW", "取消", "Leave payment?", "5 分鐘前", "智能分流"},
      {"ja", "キャンセル", "支払いを中断しますか？", "5分前", "ルール"},
      {"vi", "Hủy", "Leave payment?", "5 phút trước", "Phân luồng thông minh"},
      // No setting: the system's language (Russian here) is used.
      {std::nullopt, "Отмена", "Покинуть оплату?", "5 минут назад", "Правила"},
      {"en", "Cancel", "Leave payment?", "5 minutes ago", "Rule"},
  };
  // The steps share one screen, so each also tests the switch from the locale before it.
  for (const auto& step : steps) {
    const std::string name = step.setting.value_or("system").toStdString();
    scope->setRequestedLocale(step.setting ? std::optional(LocaleId::fromName(*step.setting)) : std::nullopt);
    EXPECT_EQ(shown("cancel"), step.cancel) << name;
    EXPECT_EQ(shown("leave"), step.leave) << name;
    EXPECT_EQ(shown("ago"), step.ago) << name;
    EXPECT_EQ(shown("mode"), step.mode) << name;
  }
}

TEST_F(LocalizationScopeTest, EngineWithoutScopeHasNoAccessors) {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nItem {}", QUrl("qrc:/Plain.qml"));
  std::unique_ptr<QObject> item(component.create());
  ASSERT_TRUE(item);
  EXPECT_EQ(AppLocalizations::maybeOf(item.get()), nullptr);
  EXPECT_THROW(AppLocalizations::of(item.get()), std::logic_error);
  LocalizationScope::install(&engine);
  // The item made before install() finds the accessors too, so the order of the two does not
  // matter here.
  EXPECT_NE(AppLocalizations::maybeOf(item.get()), nullptr);
  // A second install() returns the existing scope instead of adding another.
  EXPECT_EQ(LocalizationScope::install(&engine), LocalizationScope::of(&engine));
}

}  // namespace
}  // namespace norvane::l10n
