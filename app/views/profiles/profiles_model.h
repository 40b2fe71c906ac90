// The profiles page's list: one row per stored profile, in the stored order,
// with what a card shows; and the page's current profile id and column count.
// Rows are keyed by profile id: a reorder moves rows, an edit changes a row in
// place, so a card keeps its identity across changes of the list.
#pragma once

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QString>
#include <QVariantMap>
#include <vector>

#include "app/models/profile.h"
#include "app/providers/container.h"
#include "app/views/dashboard/dashboard_math.h"

namespace norvane::profiles {

using norvane::subscriptionInfoMap;
// The name a profile goes by: its label, else its id.
QString profileTitle(const Profile& profile);

// Describes the list models' base class to the QML tools, which find no
// description of it in the modules this one imports.
struct AbstractItemModelForeign {
  Q_GADGET
  QML_FOREIGN(QAbstractItemModel)
  QML_ANONYMOUS
};

class ProfilesModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString currentProfileId READ currentProfileId NOTIFY currentProfileIdChanged)
  Q_PROPERTY(int columns READ columns NOTIFY columnsChanged)
  Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

 public:
  enum Role {
    ProfileIdRole = Qt::UserRole + 1,
    TitleRole,
    UrlRole,
    IsSubscriptionRole,
    IsUpdatingRole,
    LastUpdateTextRole,
    SubscriptionInfoRole,
  };

  // Follows the page's view state in the app's container.
  explicit ProfilesModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString currentProfileId() const { return currentProfileId_; }
  int columns() const { return columns_; }
  const std::vector<Profile>& profiles() const { return rows_; }

  // Brings the rows to `next`: rows of removed ids go, rows of new ids come,
  // the rest move to their new places and report changed fields.
  void sync(std::vector<Profile> next);

 signals:
  void currentProfileIdChanged();
  void columnsChanged();
  void countChanged();

 private:
  void apply(const ProfilesSelectorState& state);

  std::vector<Profile> rows_;
  QString currentProfileId_;
  int columns_ = 1;
  Subscription subscription_;
};

}  // namespace norvane::profiles
