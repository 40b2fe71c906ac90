// One profile's override as its page edits it (`ProfileOverwrite` in QML):
// the mode, the profile's own added rules with the page's selection, the
// global added rules switched off for it, and the chosen script. Every
// change is written into the stored profile at once; the override of the
// page's opening is kept for Reset.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <optional>
#include <vector>

#include "app/models/profile.h"
#include "app/providers/container.h"

namespace norvane::config {

class ProfileOverwrite : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // Setting it takes the profile's override as the one to reset to.
  Q_PROPERTY(QString profileId READ profileId WRITE setProfileId NOTIFY changed)
  // "standard" or "script".
  Q_PROPERTY(QString type READ type NOTIFY changed)
  // The stored override differs from the one of the page's opening.
  Q_PROPERTY(bool modified READ modified NOTIFY changed)
  // The profile's added rules: [{id, value}, …] in list order.
  Q_PROPERTY(QVariantList addedRules READ addedRules NOTIFY changed)
  Q_PROPERTY(QStringList selection READ selection NOTIFY changed)
  Q_PROPERTY(bool allSelected READ allSelected NOTIFY changed)
  // The global added rules: [{id, value, enabled}, …], enabled for this profile or not.
  Q_PROPERTY(QVariantList globalRules READ globalRules NOTIFY changed)
  // The user's scripts: [{id, label}, …], and the chosen one's id ("" for none).
  Q_PROPERTY(QVariantList scripts READ scripts NOTIFY changed)
  Q_PROPERTY(QString scriptId READ scriptId NOTIFY changed)

 public:
  explicit ProfileOverwrite(QObject* parent = nullptr);
  ProfileOverwrite(ProviderContainer& container, QObject* parent);

  QString profileId() const { return QString::fromStdString(id_); }
  void setProfileId(const QString& id);
  QString type() const;
  bool modified() const { return current() != origin_; }
  QVariantList addedRules() const;
  QStringList selection() const { return QStringList(selection_.begin(), selection_.end()); }
  bool allSelected() const;
  QVariantList globalRules() const;
  QVariantList scripts() const;
  QString scriptId() const;

  Q_INVOKABLE void setType(const QString& type);
  // Stores the line as the added rule `id` in its place, or as a new rule
  // at the top for an empty id.
  Q_INVOKABLE void addOrUpdate(const QString& id, const QString& line);
  Q_INVOKABLE void toggleSelected(const QString& id);
  // Empties a selection that holds every rule; otherwise selects them all.
  Q_INVOKABLE void selectAll();
  Q_INVOKABLE void clearSelection();
  // Removes the selected rules and empties the selection.
  Q_INVOKABLE void deleteSelected();
  // Moves the rule at `from` to drop index `to` (counted before removal).
  Q_INVOKABLE void reorder(int from, int to);
  // Switches a global added rule off for this profile, or on again.
  Q_INVOKABLE void toggleGlobalRule(const QString& id);
  // Chooses the script, or clears the choice when it is the chosen one.
  Q_INVOKABLE void chooseScript(const QString& id);
  // Back to the override of the page's opening.
  Q_INVOKABLE void reset();
  // The page has gone: the running engine is set up again if that matters.
  Q_INVOKABLE void left();

 signals:
  void changed();

 private:
  Overwrite current() const;
  void write(const std::function<void(Overwrite&)>& change);

  ProviderContainer& container_;
  std::string id_;
  Overwrite origin_;
  QSet<QString> selection_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace norvane::config
