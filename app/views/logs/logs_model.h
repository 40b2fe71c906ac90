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

 public:
  enum Role { PayloadRole = Qt::UserRole + 1, LevelRole, DateTimeRole, ColorRole };

  explicit LogsModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const std::vector<Log>& rows() const { return rows_; }

 protected:
  void refilter() override;
  void onActiveChanged() override;

 private:
  void update();

  LogsState state_;
  std::vector<Log> rows_;
  Subscription subscription_;
};

}  // namespace norvane::logs
