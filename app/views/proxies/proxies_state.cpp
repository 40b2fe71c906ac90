/*
 * Feeds the proxies views from the app state and carries their actions back to it. A value that is
 * cached is read from its provider once and then kept current by a listener, and its signal is
 * emitted just when the cached value differs. The page's style is not cached: its getters read the
 * container at each call. Subscriptions are members, so they end with the object that holds them.
 * Choices and delay tests go out through ProxiesActions, while style changes are written straight
 * to the container.
 */
#include "app/views/proxies/proxies_state.h"

#include <QPointer>
#include <QVariantMap>
#include <tuple>

#include "app/enum/enum_words.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "app/views/proxies/proxies_actions.h"
#include "app/views/proxies/proxies_metrics.h"
#include "app/widgets/emoji_segments.h"

namespace norvane::proxies {
namespace {

// The length is passed along because a string_view need not end in a null character.
QString word(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Runs `task` to its end and passes whether it succeeded to `onDone`; a
// cancelled task passes nothing.
template <class OnDone>
QCoro::Task<> reportDone(QCoro::Task<> task, OnDone onDone) {
  bool ok = true;
  try {
    co_await task;
  } catch (const std::exception&) {
    // Failures derived from std::exception become false; any other exception leaves the coroutine
    // without a call to onDone.
    ok = false;
  }
  // Called outside the try block, so an exception thrown by onDone itself is not mistaken for a
  // failure of the task, nor is onDone called twice.
  onDone(ok);
}

}  // namespace

std::vector<Group> shownGroups() { return appContainer().read(proxiesTabStateProvider()).groups; }

std::optional<Group> shownGroup(const std::string& name) {
  // The loop keeps the returned vector alive, and the match is copied into the result, so the
  // caller's group does not depend on this temporary list. With equal names the first group wins.
  for (auto& group : shownGroups())
    if (group.name == name) return group;
  return std::nullopt;
}

// Columns, card type and line heights are read at the time of the call, so an offset kept from
// before a resize or a style change no longer fits.
double selectedRowOffset(const std::string& groupName, const std::vector<Proxy>& nodes) {
  auto& container = appContainer();
  const auto columns = container.read(getProxiesColumnsProvider());
  const auto cardType = container.read(proxiesStyleSettingProvider()).cardType;
  // A group with no node in use looks for the empty name; selectedPosition decides which position
  // that gives.
  const auto selected = container.read(getSelectedProxyNameProvider(groupName)).value_or(std::string());
  return getScrollToSelectedOffset(selectedPosition(nodes, selected), columns,
                                   getItemHeight(cardType, currentLineHeights()));
}

QVariantList nodesVariant(const std::vector<Proxy>& nodes, std::size_t from, std::size_t count) {
  QVariantList list;
  // Compares i - from with count instead of i with from + count, because the default count is
  // SIZE_MAX and the sum would wrap: from 2 it would be 1, and the loop would end at once. A from
  // past the end gives an empty list.
  for (std::size_t i = from; i < nodes.size() && i - from < count; ++i) {
    list.append(QVariantMap{{QStringLiteral("name"), QString::fromStdString(nodes[i].name)},
                            {QStringLiteral("type"), QString::fromStdString(nodes[i].type)}});
  }
  return list;
}

// ---- page ------------------------------------------------------------------

ProxiesPageState::ProxiesPageState(QObject* parent) : QObject(parent) {
  auto& container = appContainer();
  hasProviders_ = !container.read(providersProvider()).empty();
  subscriptions_.push_back(container.listen(providersProvider(), [this](const auto&, const auto& next) {
    // The views need to know just whether there are providers, so going from one to three emits
    // nothing, while going from none to one does.
    if (hasProviders_ == !next.empty()) return;
    hasProviders_ = !next.empty();
    emit hasProvidersChanged();
  }));
  subscriptions_.push_back(
      container.listen(proxiesStyleSettingProvider(), [this](const auto&, const auto&) { emit styleChanged(); }));
  subscriptions_.push_back(
      container.listen(isMobileViewProvider(), [this](const auto&, const auto&) { emit isMobileViewChanged(); }));
  // Compares the old label with the new one, so a move between two other pages emits nothing, and
  // neither does the label found at construction.
  subscriptions_.push_back(container.listen(currentPageLabelProvider(), [this](const auto& previous, const auto& next) {
    if (previous == PageLabel::proxies && next != PageLabel::proxies) emit pageLeft();
  }));
}

bool ProxiesPageState::isTab() const {
  return appContainer().read(proxiesStyleSettingProvider()).type == ProxiesType::tab;
}
QString ProxiesPageState::iconStyle() const {
  return word(enumName(appContainer().read(proxiesStyleSettingProvider()).iconStyle));
}
QString ProxiesPageState::cardType() const {
  return word(enumName(appContainer().read(proxiesStyleSettingProvider()).cardType));
}
bool ProxiesPageState::isMobileView() const { return appContainer().read(isMobileViewProvider()); }

namespace {

// The style's members by name: each reads its word and stores a word.
template <class E>
struct StyleMember {
  const char* name;
  E ProxiesStyle::*field;
};
// A tuple rather than an array, because each entry has its own enum type. A style member without
// an entry here is neither shown by style() nor accepted by setStyleMember().
constexpr auto kStyleMembers = std::tuple{
    StyleMember<ProxiesType>{"type", &ProxiesStyle::type},
    StyleMember<ProxiesSortType>{"sortType", &ProxiesStyle::sortType},
    StyleMember<ProxiesLayout>{"layout", &ProxiesStyle::layout},
    StyleMember<ProxiesIconStyle>{"iconStyle", &ProxiesStyle::iconStyle},
    StyleMember<ProxyCardType>{"cardType", &ProxiesStyle::cardType},
};

}  // namespace

QVariantMap ProxiesPageState::style() const {
  const ProxiesStyle current = appContainer().read(proxiesStyleSettingProvider());
  QVariantMap words;
  // Visits the table's entries with a fold over the comma operator and files each field's word
  // under the entry's name.
  std::apply([&](const auto&... m) { ((words[QLatin1String(m.name)] = word(enumName(current.*m.field))), ...); },
             kStyleMembers);
  return words;
}

void ProxiesPageState::setStyleMember(const QString& member, const QString& value) {
  // Starts from a copy of the stored style, so the members not named keep their values.
  ProxiesStyle next = appContainer().read(proxiesStyleSettingProvider());
  bool known = false;
  std::apply(
      [&](const auto&... m) {
        // Runs for every entry and returns early where the name differs. The enum type is taken
        // from the entry's field, so a word is parsed as that member's own enum and a word of
        // another enum is refused unless both share it.
        const auto store = [&](const auto& entry) {
          using E = std::remove_reference_t<decltype(next.*entry.field)>;
          if (member != QLatin1String(entry.name)) return;
          if (const auto parsed = enumFromName<E>(value.toStdString())) {
            next.*entry.field = *parsed;
            known = true;
          }
        };
        (store(m), ...);
      },
      kStyleMembers);
  // Stays false for an unknown name such as "colour" as well as for a known name with an unknown
  // word; in both cases nothing is written.
  if (known) appContainer().set(proxiesStyleSettingProvider(), next);
}

// ---- card ------------------------------------------------------------------

ProxyCardState::ProxyCardState(QObject* parent) : QObject(parent) {}

// The field is stored before the signal, so a binding that reads it on inputsChanged gets the new
// value. An equal value returns early and keeps the present subscriptions.
#define NORVANE_CARD_SETTER(setter, field)            \
  void ProxyCardState::setter(const QString& value) { \
    if (field == value) return;                       \
    field = value;                                    \
    emit inputsChanged();                             \
    resubscribe();                                    \
  }
NORVANE_CARD_SETTER(setGroupName, groupName_)
NORVANE_CARD_SETTER(setGroupType, groupType_)
NORVANE_CARD_SETTER(setProxyName, proxyName_)
NORVANE_CARD_SETTER(setProxyType, proxyType_)
NORVANE_CARD_SETTER(setTestUrl, testUrl_)
#undef NORVANE_CARD_SETTER

std::optional<std::string> ProxyCardState::optionalTestUrl() const {
  // QML has no separate way here to say that there is no URL, so the empty string stands for its
  // absence.
  if (testUrl_.isEmpty()) return std::nullopt;
  return testUrl_.toStdString();
}

// QML calls this after the initial properties are set. Until then the setters store their values
// without subscribing, which spares a new card several rounds for half-filled inputs.
void ProxyCardState::componentComplete() {
  complete_ = true;
  resubscribe();
}

void ProxyCardState::resubscribe() {
  if (!complete_) return;
  // The old listeners go first: they hold the previous node's name and could otherwise write its
  // state into a card that now shows another node.
  subscriptions_.clear();
  auto& container = appContainer();
  const auto group = groupName_.toStdString();
  const auto name = proxyName_.toStdString();

  const auto delayProvider = getDelayProvider(name, optionalTestUrl());
  // Used both for the value read now and for later changes. The listener holds its own copy of
  // this lambda, since the local one ends with the method.
  const auto setDelay = [this](const std::optional<std::int64_t>& next) {
    if (next == delay_) return;
    delay_ = next;
    emit delayChanged();
  };
  setDelay(container.read(delayProvider));
  subscriptions_.push_back(
      container.listen(delayProvider, [setDelay](const auto&, const auto& next) { setDelay(next); }));

  const auto setSelected = [this, name](const std::optional<std::string>& used) {
    // False when the group has no node in use, whatever the card's name is.
    const bool next = used && *used == name;
    if (next == isSelected_) return;
    isSelected_ = next;
    emit isSelectedChanged();
  };
  const auto selectedProvider = getSelectedProxyNameProvider(group);
  setSelected(container.read(selectedProvider));
  subscriptions_.push_back(
      container.listen(selectedProvider, [setSelected](const auto&, const auto& next) { setSelected(next); }));

  // Follows the group's stored choice, whereas the selection above follows the node in use, and
  // the two can differ. With Osaka stored and Seoul in use, the Osaka card is pinned and the Seoul
  // card is selected.
  const auto setPinned = [this, name](const std::optional<std::string>& stored) {
    const bool next = stored && *stored == name;
    if (next == isPinned_) return;
    isPinned_ = next;
    emit isPinnedChanged();
  };
  const auto storedProvider = getProxyNameProvider(group);
  setPinned(container.read(storedProvider));
  subscriptions_.push_back(
      container.listen(storedProvider, [setPinned](const auto&, const auto& next) { setPinned(next); }));

  const auto setDesc = [this](const std::string& text) {
    const auto next = QString::fromStdString(text);
    if (next == desc_) return;
    desc_ = next;
    emit descChanged();
  };
  const auto descProvider = getProxyDescProvider(Proxy{name, proxyType_.toStdString(), std::nullopt});
  setDesc(container.read(descProvider));
  subscriptions_.push_back(container.listen(descProvider, [setDesc](const auto&, const auto& next) { setDesc(next); }));
}

// An invalid variant keeps "never tested" apart from 0, which means that a test is running.
QVariant ProxyCardState::delay() const { return delay_ ? QVariant::fromValue(*delay_) : QVariant(); }

QString ProxyCardState::delayLook() const {
  // Qualified because the method hides the free function of the same name.
  switch (proxies::delayLook(delay_)) {
    case DelayLook::untested:
      return QStringLiteral("untested");
    case DelayLook::testing:
      return QStringLiteral("testing");
    case DelayLook::timeout:
      return QStringLiteral("timeout");
    case DelayLook::fast:
      return QStringLiteral("fast");
    case DelayLook::slow:
      return QStringLiteral("slow");
  }
  // Reached just for a value outside the enum. The switch has no default, so a compiler can warn
  // when a new look is not handled.
  return {};
}

QString ProxyCardState::delayText() const {
  // Untested and running nodes both have no text. Otherwise 87 gives "87 ms" and -1 gives
  // "Timeout".
  if (!delay_ || *delay_ == 0) return {};
  if (*delay_ < 0) return QStringLiteral("Timeout");
  return QStringLiteral("%1 ms").arg(*delay_);
}

bool ProxyCardState::showsPinMark() const {
  const auto type = enumFromName<GroupType>(groupType_.toStdString());
  // A type word that cannot be parsed shows no mark, even for a pinned node.
  return isPinned_ && type && isComputedSelected(*type);
}

void ProxyCardState::changeProxy(const QString& notSelectedText) {
  // An unknown type word is treated as a Selector here, while showsPinMark() treats it as no type
  // at all.
  const auto type = enumFromName<GroupType>(groupType_.toStdString()).value_or(GroupType::Selector);
  const auto group = groupName_.toStdString();
  const auto stored = appContainer().read(getProxyNameProvider(group));
  auto& actions = ProxiesActions::current();
  const auto choice = choiceAfterTap(type, stored, proxyName_.toStdString());
  // Tests whether there is a choice, not what it is: any value that choiceAfterTap returns is
  // recorded and sent.
  if (!choice) {
    actions.showNotifier(notSelectedText);
    return;
  }
  // Records the choice before sending it, and passes the same group and choice to both, so the
  // stored state and the core are told the same thing.
  actions.updateCurrentSelectedMap(group, *choice);
  actions.changeProxyDebounce(group, *choice);
}

// The inputs are copied into the call and the callback captures nothing, so no part of the test
// reaches back into this card. Its result arrives through the delay listener, and a failure is
// dropped.
void ProxyCardState::testDelay() {
  // The test outlives the card (a row scrolled away); its waits belong to
  // the scope the card was called in.
  auto running =
      reportDone(ProxiesActions::current().proxyDelayTest(
                     Proxy{proxyName_.toStdString(), proxyType_.toStdString(), std::nullopt}, optionalTestUrl()),
                 [](bool) {});
}

// ---- group -----------------------------------------------------------------

ProxyGroupState::ProxyGroupState(QObject* parent) : QObject(parent) {}

void ProxyGroupState::setGroupName(const QString& name) {
  // The subscription is checked too, because the name starts out empty: a first call with an empty
  // name still has to subscribe.
  if (name == groupName_ && subscription_) return;
  groupName_ = name;
  emit groupNameChanged();
  auto& container = appContainer();
  const auto provider = getSelectedProxyNameProvider(name.toStdString());
  // Turns an absent node into an empty name, which subtitle() takes as none. Both signals are
  // emitted because the subtitle contains the name.
  const auto set = [this](const std::optional<std::string>& used) {
    const auto next = QString::fromStdString(used.value_or(std::string()));
    if (next == selectedName_) return;
    selectedName_ = next;
    emit selectedNameChanged();
    emit subtitleChanged();
  };
  set(container.read(provider));
  subscription_ = container.listen(provider, [set](const auto&, const auto& next) { set(next); });
}

void ProxyGroupState::setGroupType(const QString& type) {
  if (type == groupType_) return;
  groupType_ = type;
  emit subtitleChanged();
}

QString ProxyGroupState::subtitle() const {
  // A URLTest group using Seoul reads "URLTest · Seoul"; with no node in use the type stands
  // alone, without the dot.
  if (selectedName_.isEmpty()) return groupType_;
  return groupType_ + QStringLiteral(" \u00b7 ") + selectedName_;
}

// ---- delay test --------------------------------------------------------------

DelayTestRunner::DelayTestRunner(QObject* parent) : QObject(parent) {}

bool DelayTestRunner::runGroup(const QString& groupName, const QJSValue& done) {
  // A refused start returns false and never calls this call's done, so a caller must not wait for
  // it.
  if (running_) return false;
  // Set before the signal and before the test starts, so a handler that calls runGroup() again is
  // turned away.
  running_ = true;
  emit runningChanged();
  std::vector<Proxy> nodes;
  std::optional<std::string> testUrl;
  // For a group not shown the list stays empty, yet the test is still started, so done and
  // finished() follow the usual path.
  if (auto group = shownGroup(groupName.toStdString())) {
    nodes = group->all;
    testUrl = group->testUrl;
  }
  QPointer<DelayTestRunner> self(this);
  auto onDone = [self, done](bool ok) {
    // A runner removed meanwhile takes its callback with it.
    if (!self) return;
    // Cleared before the signals and the callback, so that any of them may start the next test.
    self->running_ = false;
    emit self->runningChanged();
    emit self->finished();
    if (done.isCallable()) QJSValue(done).call({QJSValue(ok)});
  };
  // The factory captures locals by reference and moves the nodes and the URL out of them, so it
  // has to run before runGroup() returns. The callback is copied into the coroutine and does not
  // have that limit.
  tasks_.spawn(
      [&] { return reportDone(ProxiesActions::current().delayTest(std::move(nodes), std::move(testUrl)), onDone); });
  // Says that a test was started, not that it is still running: one that ends without suspending
  // has already called done by now.
  return true;
}

}  // namespace norvane::proxies
