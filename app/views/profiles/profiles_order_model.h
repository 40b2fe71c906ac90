// The reorder sheet's working list: a copy of the stored profiles taken when
// the sheet is made, moved row by row while the user drags; only the sheet's
// confirm stores it.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QStringList>
#include <vector>

#include "app/models/profile.h"

namespace norvane::profiles {

class ProfilesOrderModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int count READ rowCount CONSTANT)
  // The row being dragged, drawn as a lifted copy meanwhile (-1: none).
  Q_PROPERTY(int draggedRow READ draggedRow WRITE setDraggedRow NOTIFY draggedRowChanged)

 public:
  enum Role { ProfileIdRole = Qt::UserRole + 1, TitleRole, IsDraggedRole };

  // The stored list at this moment.
  explicit ProfilesOrderModel(QObject* parent = nullptr);
  explicit ProfilesOrderModel(std::vector<Profile> profiles, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Moves the row at `from` to the drop slot `to`, counted among the slots
  // as they were before the move (0 … count).
  Q_INVOKABLE void moveRow(int from, int to);
  // The ids in the working order.
  Q_INVOKABLE QStringList orderedIds() const;

  int draggedRow() const { return draggedRow_; }
  void setDraggedRow(int row);

 signals:
  void draggedRowChanged();

 private:
  void rowChanged(int row);

  std::vector<Profile> rows_;
  int draggedRow_ = -1;
};

}  // namespace norvane::profiles
