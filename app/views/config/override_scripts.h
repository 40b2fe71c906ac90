// The user's override scripts as their page edits them (`OverrideScripts`
// in QML): the stored list, the page's one selection, the name rules of a
// save, and the profiles that have chosen a script.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <vector>

#include "app/providers/container.h"

namespace norvane::config {

class OverrideScripts : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // [{id, label, content}, …] in list order.
  Q_PROPERTY(QVariantList scripts READ scripts NOTIFY changed)
  // The selected script's id, "" for none.
  Q_PROPERTY(QString selected READ selected NOTIFY changed)
  // The editor's code for a new script.
  Q_PROPERTY(QString newScriptCode READ newScriptCode CONSTANT)

 public:
  explicit OverrideScripts(QObject* parent = nullptr);
  OverrideScripts(ProviderContainer& container, QObject* parent);

  QVariantList scripts() const;
  QString selected() const { return selected_; }
  QString newScriptCode() const;

  // Selects the script, or clears the selection when it was the selected one.
  Q_INVOKABLE void toggleSelected(const QString& id);
  Q_INVOKABLE void clearSelection();
  // Some script has exactly this label.
  Q_INVOKABLE bool exists(const QString& label) const;
  // The labels of the profiles whose override has chosen the script,
  // joined by ", "; "" for none.
  Q_INVOKABLE QString usersOf(const QString& id) const;
  // Stores the script `id` in its place, or a new one at the end for an
  // empty id; answers the stored script's id.
  Q_INVOKABLE QString save(const QString& id, const QString& label, const QString& content);
  // Removes the selected script and clears the selection.
  Q_INVOKABLE void removeSelected();

 signals:
  void changed();

 private:
  ProviderContainer& container_;
  QString selected_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace norvane::config
