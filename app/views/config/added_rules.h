// The app's global added rules as their page edits them (`AddedRules` in
// QML): the stored list, the page's selection, the list as it was when the
// page opened, and the rule dialog's line taken apart and put together.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <vector>

#include "app/models/rule.h"
#include "app/providers/container.h"

namespace norvane::config {

class AddedRules : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // [{id, value}, …] in list order.
  Q_PROPERTY(QVariantList rules READ rules NOTIFY changed)
  Q_PROPERTY(QStringList selection READ selection NOTIFY changed)
  Q_PROPERTY(bool allSelected READ allSelected NOTIFY changed)
  // The list differs from the one of the page's opening.
  Q_PROPERTY(bool modified READ modified NOTIFY changed)
  // The rule types offered for an added rule, by keyword.
  Q_PROPERTY(QStringList ruleTypes READ ruleTypes CONSTANT)
  // The target menu: DIRECT, REJECT, MATCH.
  Q_PROPERTY(QStringList targets READ targets CONSTANT)

 public:
  explicit AddedRules(QObject* parent = nullptr);
  AddedRules(ProviderContainer& container, QObject* parent);

  QVariantList rules() const;
  QStringList selection() const;
  bool allSelected() const;
  bool modified() const;
  QStringList ruleTypes() const;
  QStringList targets() const;

  // A stored line as the dialog's fields: {type, content, target, src, noResolve}.
  Q_INVOKABLE QVariantMap parse(const QString& line) const;
  // The line of the dialog's fields; the option words only for a type that takes them.
  Q_INVOKABLE QString compose(const QString& type, const QString& content, const QString& target, bool src,
                              bool noResolve) const;
  Q_INVOKABLE bool hasParams(const QString& type) const;

  // Stores the line as the rule `id` in its place, or as a new rule at the
  // front for an empty id, once the engine accepts the configuration it
  // makes; a refused line changes nothing and is told by `refused`.
  Q_INVOKABLE void addOrUpdate(const QString& id, const QString& line);
  Q_INVOKABLE void toggleSelected(const QString& id);
  // Empties a selection that holds every rule; otherwise selects them all.
  Q_INVOKABLE void selectAll();
  Q_INVOKABLE void clearSelection();
  // Removes the selected rules and empties the selection.
  Q_INVOKABLE void deleteSelected();
  // Moves the rule at `from` to drop index `to` (counted before removal).
  Q_INVOKABLE void reorder(int from, int to);
  // Back to the list of the page's opening.
  Q_INVOKABLE void reset();

 signals:
  void changed();
  // The engine's own message for a refused rule.
  void refused(const QString& message);

 private:
  QCoro::Task<> checkThenStore(std::vector<Rule> rules);
  void store(std::vector<Rule> rules);

  ProviderContainer& container_;
  std::vector<Rule> origin_;
  QSet<QString> selection_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace norvane::config
