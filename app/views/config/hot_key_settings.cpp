/*
 * Lists each action with its stored binding and records a new combination for one of them.
 * `record` loads the action's binding into `recorded_`, `press` and `release` then change it and
 * the set of held keys, and `confirm` or `remove` ends by storing. `record` has to come first,
 * since it sets the action that the later calls work on. Stored bindings are read from the
 * container, whose changes refresh the rows, while the recording has its own signal.
 */
#include "app/views/config/hot_key_settings.h"

#include <QVariantMap>
#include <algorithm>

#include "app/controller/app_controller.h"
#include "app/enum/enum_words.h"
#include "app/l10n/app_localizations.h"
#include "app/models/format.h"
#include "app/operations/desktop_upkeep.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/views/config/hot_key_capture.h"

namespace norvane::config {
namespace {

// The view need not end in a zero byte, so its length is passed along.
QString word(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The stored binding of `action`, or one without a key.
HotKeyAction bindingOf(const std::vector<HotKeyAction>& stored, HotAction action) {
  auto it = std::find_if(stored.begin(), stored.end(), [&](const HotKeyAction& b) { return b.action == action; });
  if (it != stored.end()) return *it;
  HotKeyAction none;
  none.action = action;
  return none;
}

QCoro::Task<> tell(AppController* controller, QString text) {
  co_await controller->showMessage(std::move(text), AppLocalizations::current()->tip());
}

}  // namespace

HotKeySettings::HotKeySettings(QObject* parent) : HotKeySettings(appContainer(), parent) {}

HotKeySettings::HotKeySettings(ProviderContainer& container, QObject* parent) : QObject(parent), container_(container) {
  subscriptions_.push_back(
      container_.listen(hotKeyActionsProvider(), [this](const auto&, const auto&) { emit changed(); }));
}

QVariantList HotKeySettings::rows() const {
  const auto& stored = container_.read(hotKeyActionsProvider());
  QVariantList rows;
  // Going through the enum instead of the stored list gives an action without a binding its row
  // too.
  for (const HotAction action : enumValues<HotAction>()) {
    const HotKeyAction binding = bindingOf(stored, action);
    const QString name = word(enumName(action));
    rows << QVariantMap{
        {QStringLiteral("action"), name},
        {QStringLiteral("title"), AppLocalizations::current()->messageByKey(QStringLiteral("action_") + name)},
        {QStringLiteral("subtitle"), QString::fromStdString(hotKeyLabel(binding.modifiers, binding.key))}};
  }
  return rows;
}

QStringList HotKeySettings::recordedModifiers() const {
  QStringList labels;
  for (const KeyboardModifier modifier : recorded_.modifiers) {
    // A modifier's label is what a binding with it alone shows before "+".
    const std::string text = hotKeyLabel({modifier}, 0);
    // Cuts at the last "+", dropping it and the key's part. Without a "+", `rfind` gives `npos`
    // and the whole text stays.
    labels << QString::fromStdString(text.substr(0, text.rfind('+')));
  }
  return labels;
}

QString HotKeySettings::recordedKey() const {
  return recorded_.key ? QString::fromStdString(keyLabel(*recorded_.key)) : QString();
}

void HotKeySettings::record(const QString& action) {
  const auto kind = enumFromName<HotAction>(action.toStdString());
  // An unknown action name leaves the recording as it was.
  if (!kind) return;
  recorded_ = bindingOf(container_.read(hotKeyActionsProvider()), *kind);
  // Keys still noted from an earlier recording would otherwise count as held in this one.
  held_.clear();
  emit recordedChanged();
}

void HotKeySettings::press(quint32 scanCode, int modifiers) {
  const auto usage = usageForScanCode(scanCode);
  if (!usage) return;
  // Each press replaces the whole combination. Meta alone records Meta without modifiers, K
  // pressed with it records K with Meta, and Shift after that records Shift with Meta.
  recorded_.modifiers = heldModifiers(held_, Qt::KeyboardModifiers(modifiers), *usage);
  recorded_.key = usage;
  held_.insert(*usage);
  emit recordedChanged();
}

void HotKeySettings::release(quint32 scanCode) {
  // The recording itself is left alone, so the combination stays on show after the keys are let
  // go.
  if (const auto usage = usageForScanCode(scanCode)) held_.erase(*usage);
}

void HotKeySettings::confirm() {
  // The bindings are read at this moment, so the check also sees changes made since `record`.
  switch (checkHotKey(recorded_, container_.read(hotKeyActionsProvider()))) {
    case HotKeyVerdict::store:
      store(recorded_);
      return;
    case HotKeyVerdict::incomplete:
      if (AppController* controller = AppController::installed())
        tell(controller, AppLocalizations::current()->inputCorrectHotkey());
      return;
    case HotKeyVerdict::conflict:
      if (AppController* controller = AppController::installed())
        tell(controller, AppLocalizations::current()->hotkeyConflict());
      return;
  }
}

void HotKeySettings::remove() {
  HotKeyAction none;
  // The binding keeps its action so that the right one is replaced. It goes straight to `store`,
  // since `checkHotKey` would call a binding without a key incomplete.
  none.action = recorded_.action;
  store(none);
}

void HotKeySettings::store(HotKeyAction action) {
  // Without an installed controller nothing is stored.
  if (AppController* controller = AppController::installed()) {
    controller->desktopUpkeep().updateOrAddHotKeyAction(std::move(action));
  }
}

}  // namespace norvane::config
