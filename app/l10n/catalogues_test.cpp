// The translated catalogues as the screens read them: every key a screen can
// reach has a text in every locale, the messages with arguments put their
// arguments where each language wants them, and a key a catalogue lacks
// shows its English text.
#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QSet>
#include <functional>

#include "app/l10n/app_localizations.h"
#include "app/l10n/localization_runtime.h"
#include "app/l10n/messages_all.h"

namespace norvane {
namespace {

using l10n::LocaleId;
using l10n::LocalizationRuntime;

// The count 2 in EveryReachableKeyHasATranslatedText is the size of this list, so the two must
// change together.
const QStringList kLeavePaymentKeys = {"leavePaymentMessage", "leavePaymentTitle"};

// One row for each translated catalogue, with the one gap it is allowed to have.
struct Translated {
  const char* locale;
  bool lacksLeavePayment;
};

// The names go to findExact() as they stand, so they must be spelt exactly as the catalogues name
// themselves. A new catalogue is covered by the loops over this table only once it has a row here.
constexpr Translated kTranslated[] = {
    {"ko", true}, {"ja", false}, {"ru", false}, {"vi", true}, {"zh_CN", false}, {"zh_TW", true},
};

class CataloguesTest : public ::testing::Test {
 protected:
  void SetUp() override { LocalizationRuntime::instance().reset(); }
  void TearDown() override { LocalizationRuntime::instance().reset(); }

  // fromName() splits "zh_CN" into language and country, and the load joins them again. The
  // returned future can be dropped because the load has finished by then. The reference is to the
  // process-wide instance, so one kept from an earlier call shows the texts of the newest load.
  static const AppLocalizations& load(const char* name) {
    AppLocalizations::load(LocaleId::fromName(name));
    return appLocalizations();
  }
};

// Compares each catalogue with the English key set, then reads the same keys through the getters,
// so that both a gap in the data and a wrong lookup show up.
TEST_F(CataloguesTest, EveryReachableKeyHasATranslatedText) {
  const l10n::MessageLookup& english = l10n::englishMessages();
  for (const Translated& t : kTranslated) {
    SCOPED_TRACE(t.locale);
    LocalizationRuntime::instance().reset();
    const AppLocalizations& l = load(t.locale);
    const l10n::MessageLookup* catalogue = l10n::findExact(t.locale);
    ASSERT_NE(catalogue, nullptr);
    // A load could also succeed by matching some other catalogue. Comparing with the findExact()
    // result makes sure that the texts below come from the one named in the row.
    ASSERT_EQ(LocalizationRuntime::instance().currentCatalogue(), catalogue);
    EXPECT_EQ(catalogue->localeName(), t.locale);

    // The catalogue holds the English key set, less the keys it may lack.
    for (const QString& key : english.keys()) {
      const bool mayLack = t.lacksLeavePayment && kLeavePaymentKeys.contains(key);
      // Works in both directions: a key missing without leave fails, and so does a key that is
      // present although its row says it is lacking. Translating the leave-payment keys therefore
      // means updating the flag.
      EXPECT_EQ(catalogue->find(key) == nullptr, mayLack) << key.toStdString();
    }
    // The loop above sees only keys that English has. With those settled, an equal count rules out
    // extra keys in the translation, such as a misspelt one.
    EXPECT_EQ(catalogue->keys().size(), english.keys().size() - (t.lacksLeavePayment ? 2 : 0));

    // Every getter answers a text; a lacking key answers its English text.
    const QMetaObject* meta = l.metaObject();
    // Begins after the properties inherited from QObject, which are not messages.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
      const QString key = meta->property(i).name();
      if (key == u"localeName") continue;
      const QString text = meta->property(i).read(&l).toString();
      EXPECT_FALSE(text.isEmpty()) << key.toStdString();
      if (catalogue->find(key) == nullptr) {
        // The getter must show the English message here, not the key and not an empty text.
        EXPECT_EQ(text, english.find(key)->apply({}, "en")) << key.toStdString();
      } else {
        EXPECT_EQ(text, catalogue->find(key)->apply({}, t.locale)) << key.toStdString();
      }
    }
    // Computed keys never come back as themselves.
    for (const QString& key : l10n::computedMessageKeys()) {
      // These keys are looked up by name through messageByKey(), which returns the key itself when
      // nothing is found.
      EXPECT_NE(l.messageByKey(key), key) << key.toStdString();
    }
    // Each language keeps its own name in every catalogue.
    for (const char* name : {"en", "ko", "ja", "ru", "vi", "zh_CN", "zh_TW"}) {
      // The keys are locale names and the texts are the languages' own names: "ja" reads "日本語"
      // under every locale, so users can find their language whatever is currently shown.
      EXPECT_EQ(l.messageByKey(name), english.find(name)->apply({}, "en")) << name;
    }
  }
}

TEST_F(CataloguesTest, LeavePaymentPromptFallsBackWhereTheCatalogueLacksIt) {
  for (const Translated& t : kTranslated) {
    LocalizationRuntime::instance().reset();
    const AppLocalizations& l = load(t.locale);
    // Comparing the equality with the flag tests both cases at once: the English text must appear
    // where the catalogue lacks the key, and must not appear where it has a translation.
    EXPECT_EQ(l.leavePaymentTitle() == "Leave payment?", t.lacksLeavePayment) << t.locale;
    EXPECT_EQ(l.leavePaymentMessage() == "The order has been created. You can continue it later from Order History.",
              t.lacksLeavePayment)
        << t.locale;
  }
}

TEST_F(CataloguesTest, TextsAreStoredPrecomposed) {
  // A decomposed letter renders apart from its accent in some fonts and
  // breaks searches; the Vietnamese catalogue is the one most at risk.
  for (const Translated& t : kTranslated) {
    // Reads the catalogue directly, without loading it, since only the stored texts matter here.
    const l10n::MessageLookup* catalogue = l10n::findExact(t.locale);
    ASSERT_NE(catalogue, nullptr);
    for (const QString& key : catalogue->keys()) {
      // The arguments are plain ASCII, which normalisation leaves alone, so a difference can only
      // come from the catalogue's own text. For example, "e" followed by a combining acute accent
      // would become the single letter "é" and fail the comparison.
      const QString text = catalogue->find(key)->apply({QString("x"), QString("y"), QString("z")}, t.locale);
      EXPECT_EQ(text, text.normalized(QString::NormalizationForm_C)) << t.locale << "." << key.toStdString();
    }
  }
}

TEST_F(CataloguesTest, MessagesWithArguments) {
  // The Russian counts sit at the edges of the plural rule. 1, 21 and 101 end in 1 and take the
  // first form, 22, 3 and 4 take the second, and 0, 5, 11, 14 and 112 take the third, because 11
  // to 14 are exceptions whatever their last digit. selectedCountTitle() gets its number as text
  // and does not inflect, hence "Выбрано 1 элементов". The 5 in "2/5" belongs to the message; only
  // the attempt number is passed in.
  const struct {
    const char* locale;
    // Takes the instance as a parameter because each row is loaded just before its text is read.
    std::function<QString(const AppLocalizations&)> text;
    const char* expected;
  } cases[] = {
      // Korean: one form for every count; particles bind to the label.
      {"ko", [](auto& l) { return l.minutesAgo(1); }, "1분 전"},
      {"ko", [](auto& l) { return l.hoursAgo(1); }, "1 시간 전"},
      {"ko", [](auto& l) { return l.daysAgo(3); }, "3일 전"},
      {"ko", [](auto& l) { return l.retryStopped(5); }, "재시도 중지됨(5/5번째)"},
      {"ko", [](auto& l) { return l.retryAfterSeconds(3, 2); }, "3초(2/5회) 후에 다시 시도하세요."},
      {"ko", [](auto& l) { return l.details("요청"); }, "요청상세정보"},
      {"ko", [](auto& l) { return l.emptyTip(""); }, "는 비워둘 수 없습니다."},
      {"ko", [](auto& l) { return l.urlTip(""); }, "은 URL이어야 합니다."},
      {"ko", [](auto& l) { return l.nullTip("규칙"); }, "규칙 없음"},
      {"ko", [](auto& l) { return l.selectedCountTitle("4"); }, "4 항목이 선택됨"},
      {"ko", [](auto& l) { return l.panelCachedConfigStale("7"); }, "캐시된 클라우드 구성이 7일보다 오래되었습니다"},
      // Russian: one, few and many by the CLDR rule, 1 always one.
      {"ru", [](auto& l) { return l.daysAgo(1); }, "1 день назад"},
      {"ru", [](auto& l) { return l.daysAgo(21); }, "21 день назад"},
      {"ru", [](auto& l) { return l.daysAgo(22); }, "22 дня назад"},
      {"ru", [](auto& l) { return l.daysAgo(11); }, "11 дней назад"},
      {"ru", [](auto& l) { return l.daysAgo(0); }, "0 дней назад"},
      {"ru", [](auto& l) { return l.minutesAgo(101); }, "101 минута назад"},
      {"ru", [](auto& l) { return l.hoursAgo(112); }, "112 часов назад"},
      {"ru", [](auto& l) { return l.monthsAgo(4); }, "4 месяца назад"},
      {"ru", [](auto& l) { return l.yearsAgo(5); }, "5 лет назад"},
      {"ru", [](auto& l) { return l.trafficResetInDays(3); }, "Сброс трафика через 3 дня"},
      {"ru", [](auto& l) { return l.trafficResetInDays(1); }, "Сброс трафика через 1 день"},
      {"ru", [](auto& l) { return l.trafficResetInDays(14); }, "Сброс трафика через 14 дней"},
      {"ru", [](auto& l) { return l.selectedCountTitle("1"); }, "Выбрано 1 элементов"},
      {"ru", [](auto& l) { return l.retryAfterSeconds(10, 2); }, "Повтор через 10с (попытка 2/5)"},
      // The others have one text for every count, one included.
      {"ja", [](auto& l) { return l.daysAgo(1); }, "1日前"},
      {"ja", [](auto& l) { return l.retryAfterSeconds(3, 2); }, "3秒後に再試行（2/5回目）"},
      {"zh_CN", [](auto& l) { return l.retryAfterSeconds(3, 2); }, "3秒后重试（第2/5次）"},
      {"zh_CN", [](auto& l) { return l.minutesAgo(1); }, "1 分钟前"},
      {"zh_TW", [](auto& l) { return l.retryStopped(2); }, "重試已停止（第2/5次）"},
      {"zh_TW", [](auto& l) { return l.deleteTip("規則"); }, "確定刪除當前規則嗎？"},
      {"vi", [](auto& l) { return l.minutesAgo(1); }, "1 phút trước"},
      {"vi", [](auto& l) { return l.selectedCountTitle("2"); }, "Đã chọn 2 mục"},
  };
  for (const auto& c : cases) {
    LocalizationRuntime::instance().reset();
    // load() runs as the argument, so the row's locale is current before the text is built.
    // Converting to std::string compares the UTF-8 bytes with the literal and prints them readably
    // on failure.
    EXPECT_EQ(c.text(load(c.locale)).toStdString(), c.expected) << c.locale;
  }
}

// Values written inside a message, such as port limits, a default port, product names and line
// breaks, are easily lost in translation. They are searched for rather than compared in full, so
// the wording around them may change.
TEST_F(CataloguesTest, RowsThatCarryAValueKeepIt) {
  for (const Translated& t : kTranslated) {
    SCOPED_TRACE(t.locale);
    LocalizationRuntime::instance().reset();
    const AppLocalizations& l = load(t.locale);
    // The label passed in is itself translated, and each language must put it at the start of the
    // sentence.
    const QString port = l.portTip(l.mixedPort());
    EXPECT_TRUE(port.startsWith(l.mixedPort()) && port.contains("1024") && port.contains("49151"))
        << port.toStdString();
    EXPECT_TRUE(l.externalControllerDesc().contains("9090"));
    EXPECT_TRUE(l.externalControllerDesc().contains("Travine"));
    EXPECT_TRUE(l.passwordLengthTip().contains("8"));
    // One break means two lines, and the three below mean four, the same layout as the English
    // texts.
    EXPECT_EQ(l.landingProxyFlowTip().count('\n'), 1);
    EXPECT_EQ(l.networkDiagnosticsTroubleshootingDesc().count('\n'), 3);
    EXPECT_TRUE(l.networkDiagnosticsTroubleshootingDesc().contains("Harlix"));
    EXPECT_TRUE(l.networkDiagnosticsProxyHttpsViaHarlix().contains("Harlix"));
    EXPECT_TRUE(l.desc().contains("Harlix"));
    EXPECT_TRUE(l.networkDiagnosticsDnsDesc().contains("AAAA"));
  }
}

// Each row pins a literal text, so changing that catalogue entry means changing the row as well.
TEST_F(CataloguesTest, RowsThatDifferPerLanguage) {
  const struct {
    const char* locale;
    const char* key;
    const char* expected;
  } cases[] = {
      {"ko", "routeMode_config", "使用配置"},
      {"ko", "rule", "지능적인 전환"},
      // The override-script warning is read in the user's language.
      {"ko", "overrideScriptWarningTitle", "중요 경고"},
      {"ja", "overrideScriptWarningTitle", "重要な警告"},
      {"ru", "overrideScriptWarningTitle", "Важное предупреждение"},
      {"vi", "overrideScriptWarningTitle", "Cảnh báo quan trọng"},
      {"vi", "dnsHijacking", "DNS hijacking"},
      {"ja", "action_tun", "TUN"},
      {"vi", "action_tun", "Card mạng ảo"},
      {"zh_CN", "action_tun", "虚拟网卡"},
      {"zh_TW", "direct", "直連"},
      {"zh_CN", "global", "全局代理"},
      {"zh_CN", "orderStatus4", "已折抵"},
      {"zh_TW", "orderStatus4", "已折抵"},
      {"ja", "orderStatus4", "充当済み"},
      {"ru", "orderStatus4", "Зачтено"},
      {"vi", "orderStatus4", "Đã bù trừ"},
      {"ja", "menu", "機能"},
      {"ru", "menu", "Функции"},
      {"vi", "menu", "Chức năng"},
      {"ko", "menu", "기능"},
  };
  for (const auto& c : cases) {
    LocalizationRuntime::instance().reset();
    // No expected text equals its key, so a key found nowhere, which messageByKey() returns
    // unchanged, fails the row.
    EXPECT_EQ(load(c.locale).messageByKey(c.key).toStdString(), c.expected) << c.locale << "." << c.key;
  }
}

TEST_F(CataloguesTest, CountSuffixesJoinAsEachLanguageWrites) {
  // Screens append `entries` and `unitDevice` directly to a number.
  const struct {
    const char* locale;
    // A leading space is part of the text: Russian gives "3 записей", while Korean joins without
    // one as "3아이템".
    const char* entries;
    const char* unitDevice;
  } cases[] = {
      {"ko", "아이템", "탑"},
      {"ja", " エントリ", "台"},
      {"ru", " записей", "шт."},
      {"zh_CN", "个条目", "台"},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty runtime, so an earlier row's catalogue cannot supply the
    // suffix.
    LocalizationRuntime::instance().reset();
    const AppLocalizations& l = load(c.locale);
    EXPECT_EQ(l.entries().toStdString(), c.entries) << c.locale;
    EXPECT_EQ(l.unitDevice().toStdString(), c.unitDevice) << c.locale;
  }
}

}  // namespace
}  // namespace norvane
