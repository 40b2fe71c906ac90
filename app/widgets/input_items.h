// The working items of the list and map input pages: a list of texts, or
// of key/value entries in map order, with the selection, reorder, delete,
// reset and uniqueness rules. Nothing changes the items given at the start.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariantList>
#include <vector>

namespace norvane::widgets {

class InputItems : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Entries are texts (the list page) or key/value pairs (the map page).
  Q_PROPERTY(bool isMap READ isMap WRITE setIsMap NOTIFY changed)
  // [{key, value}, …] in order (the list page's texts are the keys).
  Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
  Q_PROPERTY(QStringList selection READ selection NOTIFY changed)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
  // The working items differ from those of the opening.
  Q_PROPERTY(bool modified READ modified NOTIFY changed)

 public:
  struct Entry {
    QString key, value;
    quint64 id;  // an edited entry gets a new one
  };

  explicit InputItems(QObject* parent = nullptr);

  bool isMap() const { return isMap_; }
  void setIsMap(bool on);
  QVariantList entries() const;
  QStringList selection() const;
  bool hasSelection() const { return !selection_.isEmpty(); }
  bool modified() const;

  // Starts over with `items`: texts, or [{key, value}, …].
  Q_INVOKABLE void start(const QVariantList& items);
  // The working items as given back: texts, or [{key, value}, …].
  Q_INVOKABLE QVariantList result() const;

  Q_INVOKABLE void toggleSelected(const QString& key);
  // Empties a selection that holds every key; otherwise selects all.
  Q_INVOKABLE void selectAll();
  Q_INVOKABLE void clearSelection();
  // Moves the item at `from` to drop index `to` (counted before removal).
  Q_INVOKABLE void reorder(int from, int to);
  // Removes the selected items and empties the selection.
  Q_INVOKABLE void deleteSelected();
  // Back to the items of the opening; the selection stays.
  Q_INVOKABLE void reset();
  // Adds at the end, or with `editedKey` set replaces the first item whose
  // key is `editedKey`.
  Q_INVOKABLE void addOrEdit(const QString& key, const QString& value, const QVariant& editedKey);
  // Another item already has `key` (the item being edited does not count).
  Q_INVOKABLE bool exists(const QString& key, const QVariant& editedKey) const;

 signals:
  void changed();

 private:
  std::vector<Entry> items_, origin_;
  QSet<QString> selection_;
  bool isMap_ = false;
  quint64 nextId_ = 1;
};

}  // namespace norvane::widgets
