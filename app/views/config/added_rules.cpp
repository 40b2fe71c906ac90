/*
 * Edits the stored list of global rules for a QML page. Reads go straight to rulesProvider; edits
 * work on a copy of that list and end in store, whose write comes back through the constructor's
 * listener as changed. A rule that is added or rewritten first passes an engine check that may
 * finish later, while deletion, reordering and reset store at once. The selection is a set of rule
 * ids kept in the object, outside the provider, so the methods that alter it emit changed
 * themselves.
 */
#include "app/views/config/added_rules.h"

#include <QPointer>
#include <algorithm>

#include "app/controller/app_controller.h"
#include "app/enum/enum_words.h"
#include "app/operations/settings_applier.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"

namespace norvane::config {
namespace {

QString word(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A keyword that names no rule type counts as DOMAIN, so compose and hasParams get an action for
// whatever text the dialog passes.
RuleAction actionOf(const QString& keyword) {
  return ruleActionFromKeyword(keyword.toStdString()).value_or(RuleAction::DOMAIN);
}

}  // namespace

AddedRules::AddedRules(QObject* parent) : AddedRules(appContainer(), parent) {}

// origin_ is a copy taken once here; modified and reset measure against it however often the list
// changes afterwards.
AddedRules::AddedRules(ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(container), origin_(container.read(rulesProvider())) {
  subscriptions_.push_back(container_.listen(rulesProvider(), [this](const auto&, const auto&) { emit changed(); }));
}

QVariantList AddedRules::rules() const {
  QVariantList out;
  for (const Rule& rule : container_.read(rulesProvider()))
    out << QVariantMap{{QStringLiteral("id"), QString::fromStdString(rule.id)},
                       {QStringLiteral("value"), QString::fromStdString(rule.value)}};
  return out;
}

QStringList AddedRules::selection() const { return QStringList(selection_.begin(), selection_.end()); }

bool AddedRules::allSelected() const {
  const auto& rules = container_.read(rulesProvider());
  // all_of answers true for an empty range, so the emptiness test keeps an empty list from showing
  // as fully selected.
  return !rules.empty() && std::all_of(rules.begin(), rules.end(), [&](const Rule& rule) {
    return selection_.contains(QString::fromStdString(rule.id));
  });
}

bool AddedRules::modified() const { return container_.read(rulesProvider()) != origin_; }

QStringList AddedRules::ruleTypes() const {
  QStringList out;
  for (const RuleAction action : addedRuleActions()) out << word(ruleKeyword(action));
  return out;
}

QStringList AddedRules::targets() const {
  QStringList out;
  for (const RuleTarget target : enumValues<RuleTarget>()) out << word(enumName(target));
  return out;
}

QVariantMap AddedRules::parse(const QString& line) const {
  ParsedRule parsed;
  // A line that cannot be read leaves the default ParsedRule, and absent content or an absent
  // target becomes an empty string.
  if (auto read = ParsedRule::parseString(line.toStdString())) parsed = *read;
  return {{QStringLiteral("type"), word(ruleKeyword(parsed.ruleAction))},
          {QStringLiteral("content"), QString::fromStdString(parsed.content.value_or(""))},
          {QStringLiteral("target"), QString::fromStdString(parsed.ruleTarget.value_or(""))},
          {QStringLiteral("src"), parsed.src},
          {QStringLiteral("noResolve"), parsed.noResolve}};
}

QString AddedRules::compose(const QString& type, const QString& content, const QString& target, bool src,
                            bool noResolve) const {
  ParsedRule rule;
  rule.ruleAction = actionOf(type);
  rule.content = content.toStdString();
  rule.ruleTarget = target.toStdString();
  rule.src = src;
  rule.noResolve = noResolve;
  return QString::fromStdString(rule.value());
}

// The namespace qualifier is needed because this member hides the free function of the same name.
bool AddedRules::hasParams(const QString& type) const { return norvane::hasParams(actionOf(type)); }

void AddedRules::addOrUpdate(const QString& id, const QString& line) {
  Rule rule = Rule::fromValue(line.toStdString());
  if (!id.isEmpty()) rule.id = id.toStdString();
  checkThenStore(updateWith(container_.read(rulesProvider()), rule));
}

QCoro::Task<> AddedRules::checkThenStore(std::vector<Rule> rules) {
  AppController* controller = AppController::installed();
  // Without an installed controller or its core there is no engine to ask, so the list is stored
  // unchecked.
  if (!controller || !controller->env().core) {
    store(std::move(rules));
    co_return;
  }
  // The object may be destroyed while the engine checks, so a QPointer is tested after the wait,
  // before any member is touched.
  QPointer<AddedRules> self(this);
  auto checking = controller->settingsApplier().checkGlobalRules(rules);
  const auto refusal = co_await checking;
  if (!self) co_return;
  if (refusal) {
    emit refused(QString::fromStdString(*refusal));
    co_return;
  }
  store(std::move(rules));
}

void AddedRules::store(std::vector<Rule> rules) { container_.set(rulesProvider(), std::move(rules)); }

void AddedRules::toggleSelected(const QString& id) {
  if (!selection_.remove(id)) selection_.insert(id);
  emit changed();
}

void AddedRules::selectAll() {
  const auto& rules = container_.read(rulesProvider());
  if (rules.empty()) return;
  if (allSelected()) {
    selection_.clear();
  } else {
    for (const Rule& rule : rules) selection_.insert(QString::fromStdString(rule.id));
  }
  emit changed();
}

void AddedRules::clearSelection() {
  selection_.clear();
  emit changed();
}

void AddedRules::deleteSelected() {
  std::vector<Rule> rules = container_.read(rulesProvider());
  std::erase_if(rules, [&](const Rule& rule) { return selection_.contains(QString::fromStdString(rule.id)); });
  // Emptied before the store, so that a changed raised by the store no longer shows the ids of
  // removed rules.
  selection_.clear();
  store(std::move(rules));
  emit changed();
}

void AddedRules::reorder(int from, int to) {
  std::vector<Rule> rules = container_.read(rulesProvider());
  if (moveRule(rules, from, to)) store(std::move(rules));
}

void AddedRules::reset() { store(origin_); }

}  // namespace norvane::config
