// The logs page's list: the app state's log lines, newest first, filtered by
// the page's query and level chips, taken at most once per 300 ms while the
// page can be seen and at once when it comes into view. New lines come in at
// the top and the oldest leave at the bottom without rebuilding the list.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QStringList>
#include <vector>

#include "app/models/runtime.h"
#include "app/providers/container.h"
#include "app/views/connection/synced_list_model.h"

namespace norvane::logs {

// The colour a level's lines are written in; none for info (the theme's
// text colour).
std::optional<QColor> levelColor(LogLevel level);

class LogsModel : public norvane::connection::SyncedListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(QStringList keywords READ keywords WRITE setKeywords NOTIFY keywordsChanged)
  Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
  Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

 public:
  enum Role { PayloadRole = Qt::UserRole + 1, LevelRole, DateTimeRole, ColorRole };

  explicit LogsModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString query() const { return QString::fromStdString(state_.query); }
  void setQuery(const QString& query);
  QStringList keywords() const;
  void setKeywords(const QStringList& keywords);
  int revision() const { return revision_; }
  bool active() const { return active_; }
  void setActive(bool active);

  const std::vector<Log>& rows() const { return rows_; }

 signals:
  void queryChanged();
  void keywordsChanged();
  void countChanged();
  void revisionChanged();
  void activeChanged();

 private:
  void update();
  void resync();

  LogsState state_;
  std::vector<Log> rows_;
  int revision_ = 0;
  bool active_ = false;
  Subscription subscription_;
};

}  // namespace norvane::logs
