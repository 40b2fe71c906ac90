/*
 * Checks which texts AppLocalizations answers before any load, after loads that find the English
 * catalogue, and after loads that find none. The locale, the registry and the current instance
 * live in the LocalizationRuntime singleton, so the fixture resets it around each test, and loops
 * that check the registry or a fresh load reset it again for each case. A test loads through the
 * fixture's helper and then reads texts from the returned instance or from appLocalizations().
 * Either gives the same answer, because instances hold no texts and ask the runtime at each call.
 */
#include "app/l10n/app_localizations.h"

#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QSignalSpy>
#include <functional>
#include <stdexcept>

#include "app/l10n/localization_runtime.h"
#include "app/l10n/messages_all.h"

namespace norvane {
namespace {

using l10n::LocaleId;
using l10n::LocalizationRuntime;

// Every test starts from the state of a freshly started process.
class AppLocalizationsTest : public ::testing::Test {
 protected:
  void SetUp() override { LocalizationRuntime::instance().reset(); }
  // Resetting afterwards too keeps the last locale loaded here from leaking into tests of other
  // fixtures that run in the same process.
  void TearDown() override { LocalizationRuntime::instance().reset(); }

  // AppLocalizations::load() hands back a ready future, so no event loop is needed. The check is
  // not fatal: if a load ever became asynchronous it would be reported, and result() would then
  // block until the value arrived.
  static std::shared_ptr<AppLocalizations> load(const LocaleId& locale) {
    QFuture<std::shared_ptr<AppLocalizations>> future = AppLocalizations::load(locale);
    EXPECT_TRUE(future.isFinished());
    return future.result();
  }
};

// appLocalizations() keeps the instance it got on its first call in the process, which may have
// been in an earlier test. That does not matter here, since the texts come from the runtime that
// SetUp() has just reset.
TEST_F(AppLocalizationsTest, BeforeAnyLoadTextsAreTheFallbacks) {
  // The current instance is readable before the first load (start-up code
  // reads texts through it) and answers the fallback texts.
  EXPECT_EQ(appLocalizations().cancel(), "Cancel");
  const std::shared_ptr<AppLocalizations> current = AppLocalizations::current();
  ASSERT_TRUE(current);
  // Fallbacks are given per key and need not be English. This one is Chinese while the English
  // catalogue says "Account Balance", so the key shows which of the two sources answered; later
  // tests rely on that.
  EXPECT_EQ(current->accountBalance(), "账户余额");
  EXPECT_EQ(current->withdrawSuccess(), "Withdrawal request successful");
  EXPECT_EQ(current->minutesAgo(5), "5 minutes ago");
  // messageByKey() passes the key as its own fallback, so with no catalogue the key itself comes
  // back.
  EXPECT_EQ(current->messageByKey("action_tun"), "action_tun");
  // Reading texts must not set up a registry as a side effect; only loading may.
  EXPECT_FALSE(LocalizationRuntime::instance().hasRegistry());
}

// The current name and the catalogue name are separate. Loading en_US finds the catalogue "en"
// through the language part, yet localeName() stays "en_US".
TEST_F(AppLocalizationsTest, LoadingEnglishVariants) {
  const struct {
    LocaleId locale;
    const char* current;
  } cases[] = {
      {{"en", {}, {}}, "en"},
      {{"en", {}, ""}, "en"},
      {{"en", {}, "US"}, "en_US"},
      {{"en", {}, "GB"}, "en_GB"},
  };
  for (const auto& c : cases) {
    // Without this, "en" could still be registered from the previous case and the check on
    // registeredNames() would prove nothing about this load.
    LocalizationRuntime::instance().reset();
    const std::shared_ptr<AppLocalizations> loaded = load(c.locale);
    EXPECT_EQ(AppLocalizations::current(), loaded);
    EXPECT_EQ(loaded->localeName(), c.current);
    EXPECT_TRUE(LocalizationRuntime::instance().registeredNames().contains("en")) << c.current;
    // Compares addresses: the runtime must serve the one shared English catalogue, not an equal
    // copy.
    EXPECT_EQ(LocalizationRuntime::instance().currentCatalogue(), &l10n::englishMessages()) << c.current;
    // A key whose fallback differs shows the catalogue's English text.
    EXPECT_EQ(loaded->accountBalance(), "Account Balance") << c.current;
    EXPECT_EQ(loaded->messageByKey("action_tun"), "TUN") << c.current;
  }
}

// A load without a match still completes and makes the locale current. For zh_HK neither the full
// name nor "zh" names a catalogue, so zh_CN is not picked in its place and the fallbacks answer.
TEST_F(AppLocalizationsTest, LocaleWithoutCatalogueLoadsWithFallbackTexts) {
  for (const LocaleId& locale : {LocaleId{"fr", {}, {}}, LocaleId{"zh", {}, "HK"}, LocaleId{"zh", "Hans", "CN"}}) {
    LocalizationRuntime::instance().reset();
    const std::shared_ptr<AppLocalizations> loaded = load(locale);
    ASSERT_TRUE(loaded);
    // Holds because canonicalizedLocale() leaves these names alone: "fr" is too short to change,
    // "HK" is already upper case, and "Hans_CN" is longer than three characters.
    EXPECT_EQ(loaded->localeName(), locale.loadName());
    EXPECT_EQ(loaded->accountBalance(), "账户余额");
    EXPECT_EQ(loaded->messageByKey("action_tun"), "action_tun");
  }
  // The result tells whether a catalogue matched, which load() itself ignores.
  EXPECT_FALSE(l10n::initializeMessages("fr"));
  EXPECT_FALSE(l10n::initializeMessages("zh"));
  EXPECT_TRUE(l10n::initializeMessages("vi"));
}

TEST_F(AppLocalizationsTest, InstancesFollowTheLastLoad) {
  const std::shared_ptr<AppLocalizations> first = load({"fr", {}, {}});
  // Taken while French is current, to show below that the reference is not tied to the locale it
  // was obtained under.
  AppLocalizations& processWide = appLocalizations();
  // The constructor forwards the runtime's currentLocaleChanged, so an older instance also hears
  // of later loads. The spy is attached after the French load and so counts just the change to
  // English.
  QSignalSpy changed(first.get(), &AppLocalizations::localeChanged);
  const std::shared_ptr<AppLocalizations> second = load({"en", {}, {}});
  EXPECT_NE(first, second);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(first->accountBalance(), "Account Balance");
  EXPECT_EQ(processWide.accountBalance(), "Account Balance");
  load({"fr", {}, "FR"});
  // English is still registered at this point, but fr_FR does not match it, so the instance made
  // by the English load goes back to the fallback.
  EXPECT_EQ(second->accountBalance(), "账户余额");
  // The English catalogue stays registered and serves again.
  load({"en", {}, "US"});
  EXPECT_EQ(first->accountBalance(), "Account Balance");
  // Registration goes by catalogue name: loading en_US adds no second entry, and the French loads
  // leave none.
  EXPECT_EQ(LocalizationRuntime::instance().registeredNames(), QStringList{"en"});
}

TEST_F(AppLocalizationsTest, ParameterisedMessagesInEnglish) {
  const auto& l = appLocalizations();
  // The rows hold callables, not texts, because each text must be read after the load in the loop
  // below. One table can then serve both locales.
  const struct {
    std::function<QString()> text;
    const char* expected;
  } cases[] = {
      {[&] { return l.emptyTip(""); }, " cannot be empty"},
      {[&] { return l.emptyTip("Value"); }, "Value cannot be empty"},
      {[&] { return l.existsTip("Name"); }, "Current Name already exists"},
      {[&] { return l.numberTip("Port"); }, "Port must be a number"},
      {[&] { return l.urlTip("URL"); }, "URL must be a url"},
      {[&] { return l.portTip("Mixed Port"); }, "Mixed Port must be between 1024 and 49151"},
      {[&] { return l.nullTip("Rule"); }, "No Rule yet"},
      {[&] { return l.deleteTip("Profile"); }, "Are you sure you want to delete the current Profile?"},
      {[&] { return l.deleteMultipTip("Rule"); }, "Are you sure you want to delete the selected Rule?"},
      {[&] { return l.details("Request"); }, "Request details"},
      {[&] { return l.selectedCountTitle("3"); }, "3 items have been selected"},
      {[&] { return l.panelSubscribeProfileUpdateFailed("timeout"); }, "Node configuration update failed: timeout"},
      {[&] { return l.panelCachedConfigStale(""); }, "Cached cloud configuration is older than  days"},
      {[&] { return l.trafficResetInDays(1); }, "Traffic resets in 1 days"},
      {[&] { return l.retryStopped(3); }, "Retry stopped (attempt 3/5)"},
      {[&] { return l.retryStopped(5); }, "Retry stopped (attempt 5/5)"},
      {[&] { return l.retryAfterSeconds(10, 2); }, "Retry in 10s (attempt 2/5)"},
      {[&] { return l.minutesAgo(1); }, "1 minute ago"},
      {[&] { return l.minutesAgo(0); }, "0 minutes ago"},
      {[&] { return l.minutesAgo(5); }, "5 minutes ago"},
      {[&] { return l.hoursAgo(1); }, "1 hour ago"},
      {[&] { return l.hoursAgo(21); }, "21 hours ago"},
      {[&] { return l.daysAgo(1); }, "1 day ago"},
      {[&] { return l.daysAgo(2); }, "2 days ago"},
      {[&] { return l.monthsAgo(1); }, "1 month ago"},
      {[&] { return l.monthsAgo(11); }, "11 months ago"},
      {[&] { return l.yearsAgo(1); }, "1 year ago"},
      {[&] { return l.yearsAgo(3); }, "3 years ago"},
  };
  // The English catalogue's messages, and the fallback forms used where no
  // catalogue serves the current locale, give the same texts.
  for (const LocaleId& locale : {LocaleId{"en", {}, {}}, LocaleId{"fr", {}, {}}}) {
    // No reset is needed between the two loads. Once fr is current the registered English
    // catalogue no longer serves, and format() builds the text from the English message itself.
    load(locale);
    for (const auto& c : cases) EXPECT_EQ(c.text(), c.expected) << locale.toString().toStdString();
  }
}

// Covers keys whose text differs from the key and names found nowhere. The latter, such as "no
// such key" and the empty string, come back unchanged because the key doubles as the fallback.
TEST_F(AppLocalizationsTest, MessageByKey) {
  load({"en", {}, {}});
  const auto& l = appLocalizations();
  const struct {
    const char* key;
    const char* text;
  } cases[] = {
      {"action_tun", "TUN"},
      {"action_start", "Start/Stop"},
      {"dashboard", "Dashboard"},
      {"global", "Global"},
      {"expand", "Standard"},
      {"fruitSaladScheme", "FruitSalad"},
      {"ja", "日本語"},
      {"zh_TW", "中文繁體"},
      {"Default", "Default"},
      {"no such key", "no such key"},
      {"", ""},
      {"Cancel", "Cancel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l.messageByKey(c.key), QString(c.text)) << c.key;
    // The free function takes the same path through the runtime, so the two must agree for every
    // row.
    EXPECT_EQ(translateKey(c.key), QString(c.text)) << c.key;
  }
}

TEST_F(AppLocalizationsTest, EveryKeyHasItsEnglishText) {
  load({"en", {}, {}});
  const AppLocalizations& l = appLocalizations();
  const l10n::MessageLookup& english = l10n::englishMessages();
  // Every getter (a property under its key's name) answers the English text.
  const QMetaObject* meta = l.metaObject();
  // Starting at propertyOffset() skips the properties inherited from QObject, such as objectName,
  // which have no message.
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    const QString key = meta->property(i).name();
    // This property reports the current locale and is not a message key.
    if (key == u"localeName") continue;
    const l10n::Message* message = english.find(key);
    // Fatal, because the pointer is dereferenced below.
    ASSERT_NE(message, nullptr) << key.toStdString();
    const QString text = meta->property(i).read(&l).toString();
    EXPECT_FALSE(text.isEmpty()) << key.toStdString();
    EXPECT_EQ(text, message->apply({}, "en")) << key.toStdString();
  }
  // These names are reserved words in C++, so the methods carry a trailing underscore.
  EXPECT_EQ(l.delete_(), "Delete");
  EXPECT_EQ(l.auto_(), "Auto");
  EXPECT_EQ(l.register_(), "Register");
  EXPECT_EQ(l.entries(), " entries");
  EXPECT_EQ(l.landingProxyFlowTip().count('\n'), 1);
  EXPECT_EQ(l.networkDiagnosticsTroubleshootingDesc().count('\n'), 3);
  // Computed keys never come back as themselves.
  for (const QString& key : l10n::computedMessageKeys()) {
    const QString text = l.messageByKey(key);
    EXPECT_FALSE(text.isEmpty()) << key.toStdString();
    // A computed key that no catalogue holds would come back as itself, so inequality is what
    // shows that a text was found.
    EXPECT_NE(text, key) << key.toStdString();
  }
  // Every English message gives a non-empty text.
  for (const QString& key : english.keys()) {
    // Every message gets three arguments, whether or not it uses them, so that the loop need not
    // know how many each one takes.
    EXPECT_FALSE(english.find(key)->apply({QString("x"), QString("y"), QString("z")}, "en").isEmpty())
        << key.toStdString();
  }
}

// Outside a scope maybeOf() answers null, also for a null object, while of() turns that null into
// an exception.
TEST_F(AppLocalizationsTest, OfNeedsALocalisationScope) {
  QObject plain;
  EXPECT_EQ(AppLocalizations::maybeOf(&plain), nullptr);
  EXPECT_EQ(AppLocalizations::maybeOf(nullptr), nullptr);
  EXPECT_THROW(AppLocalizations::of(&plain), std::logic_error);
}

}  // namespace
}  // namespace norvane
