#include <QPointer>
#include <QQuickItem>
#include <QTest>
#include <functional>
#include <utility>

#include "app/l10n/localization_scope.h"
#include "app/pages/home/home_state.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/testing/reference_picture.h"
#include "app/theme/theme.h"
#include "app/theme/theme_manager.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane {
namespace {

// Stands in for `AppController` of `import Norvane.Controller`: records what
// the shell asks, and changes the page as the controller does (the current
// page label only).
class FakeShellController : public QObject {
  Q_OBJECT

 public:
  static FakeShellController* instance() {
    static FakeShellController* fake = new FakeShellController;
    return fake;
  }
  static void registerAsAppController() {
    qmlRegisterSingletonType<FakeShellController>("Norvane.Controller", 1, 0, "AppController",
                                                  [](QQmlEngine*, QJSEngine*) -> QObject* {
                                                    QJSEngine::setObjectOwnership(instance(), QJSEngine::CppOwnership);
                                                    return instance();
                                                  });
  }

  QStringList calls;

  Q_INVOKABLE void toPage(const QString& label) {
    calls << QStringLiteral("toPage(%1)").arg(label);
    AppStore::instance()->setPageLabel(label);
  }
  Q_INVOKABLE void handleBackOrExit() { calls << QStringLiteral("handleBackOrExit"); }
};

// The shell as the root holds it: inside the root's page stack and the theme
// manager, which reports the view size. The dashboard, proxies and profiles
// pages are simple stand-ins (testdata/pages); the others are empty pages.
constexpr char kHome[] =
    "import Norvane.Home\nPageNavigator { ThemeManager { anchors.fill: parent; HomePage { anchors.fill: parent } } }";

class HomePageTest : public widgets::QmlTest {
 protected:
  static void SetUpTestSuite() {
    QmlTest::SetUpTestSuite();
    AppStore::registerQmlTypes();
    HomeState::registerQmlTypes();
    FakeShellController::registerAsAppController();
    theme::ThemeManager::setViewSizeSink([](const ViewSize& size) { appContainer().set(viewSizeProvider(), size); });
  }
  void SetUp() override {
    QmlTest::SetUp();
    reset();
  }
  void TearDown() override {
    QmlTest::TearDown();
    reset();
  }
  static void reset() {
    ProviderContainer& c = appContainer();
    c.set(currentPageLabelProvider(), PageLabel::dashboard);
    c.update(appSettingProvider(), [](AppSettingProps p) {
      p.isAnimateToPage = true;
      p.showLabel = true;
      p.openLogs = true;
      p.openProfiles = p.openRequests = p.openConnections = false;
      return p;
    });
    c.set(loadingProvider(), false);
    HomeState::instance()->setImportingSubscribe(false);
    FakeShellController::instance()->calls.clear();
  }
  static QStringList& calls() { return FakeShellController::instance()->calls; }

  // The page whose slot is in view.
  QString shownPage() {
    QStringList shownLabels;
    for (QQuickItem* slot : allItems(view_->contentItem())) {
      if (slot->objectName().startsWith(QLatin1String("page_")) && slot->isVisible() && qAbs(slot->x()) < 1)
        shownLabels << slot->objectName().mid(5);
    }
    return shownLabels.join(",");
  }
  QList<QQuickItem*> allItems(QQuickItem* item) {
    QList<QQuickItem*> found;
    for (QQuickItem* child : item->childItems()) {
      found << child << allItems(child);
    }
    return found;
  }
  QQuickItem* named(const QString& name) {
    for (QQuickItem* item : allItems(view_->contentItem()))
      if (item->objectName() == name && item->isVisible()) return item;
    return nullptr;
  }
};

TEST_F(HomePageTest, Width600IsMobileAndWiderShowsTheRail) {
  load(kHome, {600, 700});
  view_->grabWindow();
  EXPECT_TRUE(named(QStringLiteral("bottomBar")));
  EXPECT_FALSE(named(QStringLiteral("sideRail")));
  const int mobileItems = HomeState::instance()->items().size();

  load(kHome, {601, 700});
  view_->grabWindow();
  EXPECT_FALSE(named(QStringLiteral("bottomBar")));
  EXPECT_TRUE(named(QStringLiteral("sideRail")));
  EXPECT_TRUE(named(QStringLiteral("railEntry_logs"))) << "logs is a desktop page";
  EXPECT_GT(HomeState::instance()->items().size(), mobileItems);
  EXPECT_EQ(shownPage(), QStringLiteral("dashboard"));
}

TEST_F(HomePageTest, BarChoiceGoesThroughTheControllerAndThePagerFollows) {
  load(kHome, {400, 700});
  QList<QQuickItem*> entries = findItems(find("bottomBar"), QStringLiteral("navigationDestination"));
  ASSERT_GE(entries.size(), 2);
  click(entries[1]);  // shop
  EXPECT_EQ(calls(), QStringList{QStringLiteral("toPage(shop)")});
  EXPECT_TRUE(waitFor([&] { return shownPage() == QLatin1String("shop"); }));
}

TEST_F(HomePageTest, PagesSlideOnlyInTheMobileView) {
  for (const int width : {400, 1000}) {
    AppStore::instance()->setPageLabel(QStringLiteral("dashboard"));
    load(kHome, {width, 700});
    ASSERT_TRUE(waitFor([&] { return HomeState::instance()->isMobile() == (width <= 600); }));
    // The pages of the other width class are gone: one account page is left.
    QQuickItem* account = nullptr;
    ASSERT_TRUE(waitFor([&] {
      view_->grabWindow();
      QList<QQuickItem*> accounts;
      for (QQuickItem* item : allItems(view_->contentItem()))
        if (item->objectName() == QLatin1String("page_account")) accounts << item;
      account = accounts.size() == 1 ? accounts[0] : nullptr;
      return account != nullptr;
    })) << width;
    // Every position the page passes through on its way in.
    QList<qreal> positions;
    QObject::connect(account, &QQuickItem::xChanged, [&] { positions << account->x(); });
    AppStore::instance()->setPageLabel(QStringLiteral("account"));
    EXPECT_TRUE(waitFor([&] { return shownPage() == QLatin1String("account"); })) << width;
    QObject::disconnect(account, &QQuickItem::xChanged, nullptr, nullptr);
    if (width == 400) {
      EXPECT_GT(positions.size(), 2) << "slides in over several frames";
    } else {
      EXPECT_EQ(positions.size(), 1) << "switched at once";
    }
  }
}

TEST_F(HomePageTest, UnknownCurrentPageHighlightsTheFirstItemAndKeepsThePager) {
  load(kHome, {400, 700});
  AppStore::instance()->setPageLabel(QStringLiteral("shop"));
  ASSERT_TRUE(waitFor([&] { return shownPage() == QLatin1String("shop"); }));
  AppStore::instance()->setPageLabel(QStringLiteral("logs"));  // not a mobile page
  // Fixed wait: a pager that wrongly moves takes a slide's time to show it.
  QTest::qWait(400);
  EXPECT_EQ(HomeState::instance()->currentIndex(), 0);
  EXPECT_EQ(find("bottomBar")->property("currentIndex").toInt(), 0);
  EXPECT_EQ(shownPage(), QStringLiteral("shop"));
}

TEST_F(HomePageTest, WideningShowsTheSamePageAtOnce) {
  load(kHome, {400, 700});
  AppStore::instance()->setPageLabel(QStringLiteral("account"));
  ASSERT_TRUE(waitFor([&] { return shownPage() == QLatin1String("account"); }));
  view_->resize(1000, 700);
  root_->setSize({1000, 700});
  // The page is the account page from the first frame that has the rail.
  ASSERT_TRUE(waitFor([&] {
    view_->grabWindow();
    return named(QStringLiteral("sideRail")) != nullptr;
  }));
  EXPECT_EQ(shownPage(), QStringLiteral("account"));
}

TEST_F(HomePageTest, DashboardIsMadeAnewOnEveryVisitWhileKeptPagesStay) {
  load(kHome, {1000, 700});
  QPointer<QQuickItem> first = named(QStringLiteral("dashboardView"));
  ASSERT_TRUE(first);
  AppStore::instance()->setPageLabel(QStringLiteral("shop"));
  ASSERT_TRUE(waitFor([&] { return shownPage() == QLatin1String("shop"); }));
  QPointer<QQuickItem> shop = named(QStringLiteral("page_shop"));
  EXPECT_TRUE(waitFor([&] { return first.isNull(); })) << "the dashboard goes when hidden";
  AppStore::instance()->setPageLabel(QStringLiteral("dashboard"));
  ASSERT_TRUE(waitFor([&] { return named(QStringLiteral("dashboardView")) != nullptr; }));
  EXPECT_TRUE(shop) << "a kept page stays";
}

// A page stays the same object while its item stays in the list: across a
// change of width class (which shows other items and stacks the pages or
// not) and when other items come or go.
TEST_F(HomePageTest, AKeptPageOutlivesWidthClassesAndOtherPagesComingAndGoing) {
  const auto setting = [](bool AppSettingProps::*field, bool on) {
    appContainer().update(appSettingProvider(), [=](AppSettingProps p) {
      p.*field = on;
      return p;
    });
  };
  setting(&AppSettingProps::openProfiles, true);
  load(kHome, {1000, 700});
  AppStore::instance()->setPageLabel(QStringLiteral("profiles"));
  ASSERT_TRUE(waitFor([&] { return shownPage() == QLatin1String("profiles"); }));
  const QPointer<QQuickItem> page = named(QStringLiteral("profilesView"));
  ASSERT_TRUE(page);
  const auto resize = [&](int width) {
    view_->resize(width, 700);
    root_->setSize({qreal(width), 700});
  };
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"narrowed", [&] { resize(400); }},
      {"widened", [&] { resize(1000); }},
      {"connections page added", [&] { setting(&AppSettingProps::openConnections, true); }},
      {"logs page removed", [&] { setting(&AppSettingProps::openLogs, false); }},
      {"narrowed again", [&] { resize(400); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    view_->grabWindow();  // the change is laid out and drawn
    EXPECT_TRUE(page) << what;
    EXPECT_EQ(named(QStringLiteral("profilesView")), page.data()) << what;
    EXPECT_EQ(shownPage(), QStringLiteral("profiles")) << what;
  }
}

// A rail or bar entry stays the same object while its page stays listed:
// when another page is chosen, pages come and go beside it, or the language
// changes. A press on it before such a change and the release after (where
// the entry is then: the others made room) still choose its page.
TEST_F(HomePageTest, AnEntryOutlivesChangesOfTheListAroundItAndItsClickArrives) {
  const auto setting = [](bool on) {
    appContainer().update(appSettingProvider(), [=](AppSettingProps p) {
      p.openProfiles = on;
      return p;
    });
  };
  for (const int width : {1000, 400}) {
    reset();
    load(kHome, {width, 700});
    const auto shopEntry = [&]() -> QQuickItem* {
      if (width > 600) return named(QStringLiteral("railEntry_shop"));
      const QList<QQuickItem*> bar = findItems(find("bottomBar"), QStringLiteral("navigationDestination"));
      const int at = HomeState::instance()->pageIndex(QStringLiteral("shop"));
      return at >= 0 && at < bar.size() ? bar[at] : nullptr;
    };
    const auto centre = [&](QQuickItem* item) {
      view_->grabWindow();  // the layouts are settled
      return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    };
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"another page chosen", [] { AppStore::instance()->setPageLabel(QStringLiteral("account")); }},
        {"profiles page added", [&] { setting(true); }},
        {"profiles page removed", [&] { setting(false); }},
        {"language changed",
         [&] {
           l10n::LocalizationScope::install(view_->engine())->setRequestedLocale(l10n::LocaleId{"ko", {}, {}});
         }},
    };
    for (const auto& [what, change] : changes) {
      const QPointer<QQuickItem> entry = shopEntry();
      ASSERT_TRUE(entry) << width << " " << what;
      calls().clear();
      QTest::mousePress(view_.get(), Qt::LeftButton, {}, centre(entry));
      change();
      view_->grabWindow();  // the change is laid out and drawn
      EXPECT_TRUE(entry) << width << " " << what;
      EXPECT_EQ(shopEntry(), entry.data()) << width << " " << what;
      QQuickItem* now = shopEntry();
      ASSERT_TRUE(now) << width << " " << what;
      QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, centre(now));
      EXPECT_EQ(calls(), QStringList{QStringLiteral("toPage(shop)")}) << width << " " << what;
    }
  }
}

TEST_F(HomePageTest, BackClosesAPageOpenedInThePageThenAsksTheController) {
  load(kHome, {1000, 700});
  QQuickItem* dashboard = named(QStringLiteral("dashboardView"));
  ASSERT_TRUE(dashboard);
  // A page opens another page through the kit, as its rows do.
  QQmlComponent opener(view_->engine());
  opener.setData(
      "import QtQuick\nimport Norvane.Widgets\nQtObject {\n"
      "  property Component page: Component { Rectangle { objectName: \"innerPage\"; color: \"red\" } }\n"
      "  function go(item) { BaseNavigator.push(item, page) }\n}",
      QUrl(QStringLiteral("qrc:/Opener.qml")));
  std::unique_ptr<QObject> helper(opener.create());
  ASSERT_TRUE(helper) << opener.errorString().toStdString();
  QMetaObject::invokeMethod(helper.get(), "go", Q_ARG(QVariant, QVariant::fromValue(dashboard)));
  ASSERT_TRUE(waitFor([&] { return named(QStringLiteral("innerPage")) != nullptr; }));
  EXPECT_TRUE(named(QStringLiteral("sideRail"))) << "the rail stays beside a page opened in the page";

  QTest::keyClick(view_.get(), Qt::Key_Escape);
  EXPECT_TRUE(waitFor([&] { return named(QStringLiteral("innerPage")) == nullptr; }));
  EXPECT_TRUE(calls().isEmpty());
  // On the main page Escape does nothing (it neither hides the window nor
  // quits); a back request (the platform's back key) goes to the controller.
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  QTest::keyClick(view_.get(), Qt::Key_Back);
  EXPECT_TRUE(waitFor([&] { return calls() == QStringList{QStringLiteral("handleBackOrExit")}; }))
      << calls().join(",").toStdString();
  EXPECT_TRUE(named(QStringLiteral("homePage")));
}

TEST_F(HomePageTest, ImportOverlayTakesEveryClick) {
  load(kHome, {400, 700});
  HomeState::instance()->setImportingSubscribe(true);
  ASSERT_TRUE(waitFor([&] { return named(QStringLiteral("importOverlay")) != nullptr; }));
  EXPECT_EQ(find("importingText")->property("text").toString(), QStringLiteral("Importing subscription..."));
  // A click reaches the controller while it is delivered (as below, once
  // the overlay is gone), so nothing can come later.
  click(findItems(find("bottomBar"), QStringLiteral("navigationDestination")).value(1));
  EXPECT_TRUE(calls().isEmpty());
  HomeState::instance()->setImportingSubscribe(false);
  click(findItems(find("bottomBar"), QStringLiteral("navigationDestination")).value(1));
  EXPECT_EQ(calls(), QStringList{QStringLiteral("toPage(shop)")});
}

TEST_F(HomePageTest, SideWidthIsTheRailsWidthAndStaysInTheMobileView) {
  appContainer().set(sideWidthProvider(), 0.0);
  load(kHome, {1000, 700});
  QQuickItem* rail = named(QStringLiteral("sideRail"));
  ASSERT_TRUE(rail);
  ASSERT_TRUE(waitFor([&] { return appContainer().read(sideWidthProvider()) > 0; }));
  EXPECT_DOUBLE_EQ(appContainer().read(sideWidthProvider()), rail->width());
  const double measured = rail->width();
  view_->resize(500, 700);
  root_->setSize({500, 700});
  view_->grabWindow();
  view_->grabWindow();  // a second frame: anything the first one changed is laid out too
  EXPECT_DOUBLE_EQ(appContainer().read(sideWidthProvider()), measured);
}

TEST_F(HomePageTest, BusyBarRunsOnlyBesideTheRail) {
  appContainer().set(loadingProvider(), true);
  load(kHome, {1000, 700});
  EXPECT_TRUE(named(QStringLiteral("busyBar")));
  load(kHome, {400, 700});
  EXPECT_FALSE(named(QStringLiteral("busyBar")));
}

TEST_F(HomePageTest, RailLabelsFollowTheSettingAndTheLanguage) {
  load(kHome, {1000, 700});
  QQuickItem* profiles = named(QStringLiteral("railEntry_shop"));
  ASSERT_TRUE(profiles);
  QList<QQuickItem*> labels = findItems(profiles, QStringLiteral("railLabel"));
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->property("text").toString(), QStringLiteral("Shop"));
  l10n::LocalizationScope::install(view_->engine())->setRequestedLocale(l10n::LocaleId{"ko", {}, {}});
  EXPECT_TRUE(waitFor([&] { return labels[0]->property("text").toString() != QLatin1String("Shop"); }))
      << "a language change reaches the rail";
  QQuickItem* bar = nullptr;
  load(kHome, {400, 700});
  bar = find("bottomBar");
  ASSERT_TRUE(bar);
  l10n::LocalizationScope::install(view_->engine())->setRequestedLocale(l10n::LocaleId{"ko", {}, {}});
  EXPECT_TRUE(waitFor([&] {
    const QList<QQuickItem*> barLabels = findItems(bar, QStringLiteral("navigationLabel"));
    return !barLabels.isEmpty() && barLabels[0]->property("text").toString() != QLatin1String("Dashboard");
  })) << "and the bottom bar";

  appContainer().update(appSettingProvider(), [](AppSettingProps p) {
    p.showLabel = false;
    return p;
  });
  load(kHome, {1000, 700});
  EXPECT_TRUE(named(QStringLiteral("railEntry_shop")));
  EXPECT_TRUE(findItems(view_->contentItem(), QStringLiteral("railLabel")).isEmpty());
}

TEST_F(HomePageTest, SettingsButtonAsksForTheToolsSettings) {
  load(kHome, {1000, 700});
  int asked = 0;
  const auto connection =
      QObject::connect(HomeState::instance(), &HomeState::toolsSettingsRequested, [&asked] { ++asked; });
  click(named(QStringLiteral("settingsButton")));
  QObject::disconnect(connection);
  EXPECT_EQ(asked, 1);
}

TEST_F(HomePageTest, WithoutPageAnimationTheMobileViewJumps) {
  appContainer().update(appSettingProvider(), [](AppSettingProps p) {
    p.isAnimateToPage = false;
    return p;
  });
  load(kHome, {400, 700});
  view_->grabWindow();
  AppStore::instance()->setPageLabel(QStringLiteral("account"));
  view_->grabWindow();  // the next frame: a slide would still be on its way
  EXPECT_EQ(shownPage(), QStringLiteral("account"));
}

// The shell with the dashboard stand-in in light and dark, English and Korean, at
// the mobile and desktop widths, against testdata/pictures
// (NORVANE_UPDATE_HOME_PICTURES=1 writes them anew).
class HomePicturesTest : public HomePageTest, public ::testing::WithParamInterface<testing::ScreenVariant> {
 protected:
  void TearDown() override {
    HomePageTest::TearDown();
    appContainer().set(themeSettingProvider(), ThemeProps{});
  }
};

TEST_P(HomePicturesTest, MatchesItsReferencePicture) {
  const auto [mode, language, width] = GetParam();
  const QString catalogue = QStringLiteral(NORVANE_HOME_CATALOGUES "/%1.json").arg(QLatin1String(language));
  if (!QFileInfo::exists(catalogue)) GTEST_SKIP() << "no catalogue " << catalogue.toStdString();
  appContainer().set(coreStatusProvider(), CoreStatus::connected);
  // Every page the rail can hold, with their icons.
  appContainer().update(appSettingProvider(), [](AppSettingProps p) {
    p.openProfiles = p.openRequests = p.openConnections = true;
    return p;
  });
  // The root's theme manager takes the mode from the settings.
  appContainer().update(themeSettingProvider(), [mode](ThemeProps props) {
    props.themeMode = enumFromWord<ThemeMode>(mode).value();
    return props;
  });
  load(kHome, {width, 760});
  l10n::LocalizationScope::install(view_->engine())->setRequestedLocale(l10n::LocaleId{language, {}, {}});
  // Fixed wait: the entrance animations end; the picture itself is the check.
  QTest::qWait(700);
  const QString name = QStringLiteral("home_%1_%2_%3").arg(QLatin1String(mode), QLatin1String(language)).arg(width);
  NORVANE_EXPECT_REFERENCE_PICTURE(view_->grabWindow(),
                                   QStringLiteral(NORVANE_HOME_TESTDATA "/pictures/") + name + QStringLiteral(".png"),
                                   "NORVANE_UPDATE_HOME_PICTURES");
}

INSTANTIATE_TEST_SUITE_P(LightAndDarkEnglishAndKoreanAtMobileAndDesktopWidths, HomePicturesTest,
                         testing::screenVariants(), testing::screenVariantName);

}  // namespace
}  // namespace norvane

#include "home_page_test.moc"
