/*
 * Reads one profile's override from the container anew for every getter, and sends every edit back
 * through `write`. `setProfileId` comes first: it names the profile and takes the copy that
 * `modified` compares with and `reset` puts back. The setters only hand `write` a small change to
 * apply, and the listeners on profiles, rules and scripts announce the result. The selection is
 * page state that is never stored, so its methods emit `changed` themselves.
 */
#include "app/views/config/profile_overwrite.h"

#include <QTimer>
#include <algorithm>

#include "app/controller/app_controller.h"
#include "app/enum/enum_words.h"
#include "app/operations/profile_operations.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"

namespace norvane::config {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

QVariantMap ruleMap(const Rule& rule) {
  return {{QStringLiteral("id"), text(rule.id)}, {QStringLiteral("value"), text(rule.value)}};
}

// `id` removed when present, else appended; the others keep their order.
void addOrRemove(std::vector<std::string>& ids, const std::string& id) {
  // The erase reports how many it removed, so one call both tests and removes. From g2, g1, g3,
  // switching g1 leaves g2, g3; switching it again gives g2, g3, g1.
  if (std::erase(ids, id) == 0) ids.push_back(id);
}

}  // namespace

ProfileOverwrite::ProfileOverwrite(QObject* parent) : ProfileOverwrite(appContainer(), parent) {}

ProfileOverwrite::ProfileOverwrite(ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(container) {
  const auto notify = [this](const auto&, const auto&) { emit changed(); };
  subscriptions_.push_back(container_.listen(profilesProvider(), notify));
  subscriptions_.push_back(container_.listen(rulesProvider(), notify));
  subscriptions_.push_back(container_.listen(scriptsProvider(), notify));
}

void ProfileOverwrite::setProfileId(const QString& id) {
  // The same id is not skipped: setting it again takes a new origin, and `modified` starts over at
  // false.
  id_ = id.toStdString();
  // Taken once: a profile that is gone reads as the default override.
  origin_ = current();
  selection_.clear();
  emit changed();
}

Overwrite ProfileOverwrite::current() const {
  if (id_.empty()) return {};
  return container_.read(profileOverwriteProvider(id_)).value_or(Overwrite{});
}

// The change is applied to a copy of the profile as it is stored at the call, so the fields it
// leaves alone keep their stored values. Callers capture their locals by reference, which relies
// on `change` having run before this returns.
void ProfileOverwrite::write(const std::function<void(Overwrite&)>& change) {
  Profiles::updateProfile(container_, id_, [&](const Profile& profile) {
    Profile next = profile;
    change(next.overwrite);
    return next;
  });
}

QString ProfileOverwrite::type() const {
  const std::string_view word = enumWord(current().type);
  // A string_view need not end in a zero, so the length goes along with the data.
  return QString::fromLatin1(word.data(), static_cast<qsizetype>(word.size()));
}

QVariantList ProfileOverwrite::addedRules() const {
  QVariantList out;
  for (const Rule& rule : current().standardOverwrite.addedRules) out << ruleMap(rule);
  return out;
}

bool ProfileOverwrite::allSelected() const {
  const auto rules = current().standardOverwrite.addedRules;
  // all_of is true for an empty list, so without the first test a profile with no rules would show
  // as fully selected. The check goes by the rules and not by the selection's size, so an id left
  // over from a removed rule cannot make it true.
  return !rules.empty() &&
         std::all_of(rules.begin(), rules.end(), [&](const Rule& rule) { return selection_.contains(text(rule.id)); });
}

QVariantList ProfileOverwrite::globalRules() const {
  const auto disabled = current().standardOverwrite.disabledRuleIds;
  QVariantList out;
  for (const Rule& rule : container_.read(rulesProvider())) {
    QVariantMap row = ruleMap(rule);
    row.insert(QStringLiteral("enabled"), std::find(disabled.begin(), disabled.end(), rule.id) == disabled.end());
    out << row;
  }
  return out;
}

QVariantList ProfileOverwrite::scripts() const {
  QVariantList out;
  for (const Script& script : container_.read(scriptsProvider()))
    out << QVariantMap{{QStringLiteral("id"), text(script.id)}, {QStringLiteral("label"), text(script.label)}};
  return out;
}

QString ProfileOverwrite::scriptId() const { return text(current().scriptOverwrite.scriptId.value_or(std::string())); }

void ProfileOverwrite::setType(const QString& type) {
  const auto value = enumFromWord<OverwriteType>(type.toStdString());
  // An unknown word leaves the stored mode as it is.
  if (!value) return;
  write([&](Overwrite& overwrite) { overwrite.type = *value; });
}

void ProfileOverwrite::addOrUpdate(const QString& id, const QString& line) {
  Rule rule = Rule::fromValue(line.toStdString());
  // With the old id on it, `updateWith` can match the stored rule and replace it; otherwise the
  // rule counts as a new one.
  if (!id.isEmpty()) rule.id = id.toStdString();
  write([&](Overwrite& overwrite) {
    overwrite.standardOverwrite.addedRules = updateWith(overwrite.standardOverwrite.addedRules, rule);
  });
}

void ProfileOverwrite::toggleSelected(const QString& id) {
  if (!selection_.remove(id)) selection_.insert(id);
  emit changed();
}

void ProfileOverwrite::selectAll() {
  // Asked before the clear; afterwards it would always be false, and a full selection could never
  // be emptied.
  const bool all = allSelected();
  selection_.clear();
  if (!all)
    for (const Rule& rule : current().standardOverwrite.addedRules) selection_.insert(text(rule.id));
  emit changed();
}

void ProfileOverwrite::clearSelection() {
  selection_.clear();
  emit changed();
}

void ProfileOverwrite::deleteSelected() {
  // The selection is emptied before the write, so listeners that run during it see no ids of rules
  // being deleted; the lambda works from the local copy.
  const QSet<QString> selected = std::exchange(selection_, {});
  write([&](Overwrite& overwrite) {
    std::erase_if(overwrite.standardOverwrite.addedRules,
                  [&](const Rule& rule) { return selected.contains(text(rule.id)); });
  });
  emit changed();
}

void ProfileOverwrite::reorder(int from, int to) {
  write([&](Overwrite& overwrite) { moveRule(overwrite.standardOverwrite.addedRules, from, to); });
}

void ProfileOverwrite::toggleGlobalRule(const QString& id) {
  write([&](Overwrite& overwrite) { addOrRemove(overwrite.standardOverwrite.disabledRuleIds, id.toStdString()); });
}

void ProfileOverwrite::chooseScript(const QString& id) {
  write([&](Overwrite& overwrite) {
    auto& chosen = overwrite.scriptOverwrite.scriptId;
    // An empty choice equals no id, so the first choice is always taken. Choosing s1, then s2,
    // leaves s2; s2 once more leaves none.
    chosen = chosen == id.toStdString() ? std::nullopt : std::optional<std::string>(id.toStdString());
  });
}

void ProfileOverwrite::reset() {
  const Overwrite origin = origin_;
  write([&](Overwrite& overwrite) { overwrite = origin; });
}

void ProfileOverwrite::left() {
  // After the page's removal has been drawn; the controller is the call's
  // context, since this page goes with that removal.
  AppController* controller = AppController::installed();
  if (!controller) return;
  // A zero delay runs the call when control is back in the event loop. As the context, the
  // controller also cancels the call if it is destroyed first.
  QTimer::singleShot(0, controller, [controller] { controller->checkNeedSetup(); });
}

}  // namespace norvane::config
