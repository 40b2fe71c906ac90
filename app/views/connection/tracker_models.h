// The list models of the live pages: the connections the core carries now
// (asked for once a second while the page can be seen) and the most recent
// requests (mirrored from the app state at most once per 300 ms), both
// filtered by the page's query and keyword chips. Rows are kept by
// connection id, so a refresh moves, adds and drops rows and updates the
// changed ones in place instead of rebuilding the list.
#pragma once

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QAbstractListModel>
#include <QDateTime>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/runtime.h"
#include "app/providers/container.h"
#include "app/views/connection/synced_list_model.h"

namespace norvane::connection {

// The row's summary: the age of the connection, the process (when there is
// one) and the traffic, joined with " · ".
std::string trackerSummary(const TrackerInfo& info, const QDateTime& now = QDateTime::currentDateTime());

// One entry of the detail list: the message key of its label and its value;
// the chains entry (key "proxyChains") carries its names in `chains`.
struct DetailEntry {
  std::string key;
  std::string value;
  std::vector<std::string> chains;
  bool operator==(const DetailEntry&) const = default;
};
std::vector<DetailEntry> trackerDetail(const TrackerInfo& info);

// The filtered connection records as rows, with the filter's inputs.
class TrackerListModel : public norvane::connection::SyncedListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the base of the connections and requests models")

 public:
  enum Role { IdRole = Qt::UserRole + 1, DescRole, SummaryRole, ChainsRole };

  explicit TrackerListModel(bool newestFirst, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The detail list of a row: [{key, value, chains}].
  Q_INVOKABLE QVariantList detail(int row) const;

  const std::vector<TrackerInfo>& rows() const { return rows_; }
  const TrackerInfosState& state() const { return state_; }

 protected:
  // Sets the records (in the order they came) and brings the rows to them.
  void setRecords(std::vector<TrackerInfo> records);
  void refilter() override;

 private:
  bool newestFirst_;
  TrackerInfosState state_;
  std::vector<TrackerInfo> rows_;
};

// The connections page's model: polls the core while active, 1 s after the
// end of each refresh; one chain of polls at a time.
class ConnectionsModel : public norvane::connection::TrackerListModel {
  Q_OBJECT
  QML_ELEMENT

 public:
  // Where the live connections come from and where closes go; none when the
  // core gave no answer.
  struct Source {
    std::function<QCoro::Task<std::optional<std::vector<TrackerInfo>>>()> fetch;
    std::function<void(std::string id)> close;
    std::function<void()> closeAll;
  };

  explicit ConnectionsModel(QObject* parent = nullptr);

  // Closes one connection (or all), not waiting for the core, and refreshes.
  Q_INVOKABLE void closeConnection(const QString& id);
  Q_INVOKABLE void closeAll();

  // Tests replace the core (an empty source restores it) and the period.
  static void setSource(Source source);
  static void setPeriod(int milliseconds);
  // The number of refreshes so far, for tests.
  int refreshCount() const { return refreshes_; }

 protected:
  void onActiveChanged() override;

 private:
  QCoro::Task<> poll(quint64 generation);
  QCoro::Task<> refresh();

  quint64 generation_ = 0;
  quint64 timerGeneration_ = 0;
  QTimer next_;
  int refreshes_ = 0;
};

// The requests page's model: the app state's request list, newest first,
// taken at most once per 300 ms while active, and at once when it becomes
// active. A request is recorded when its connection opens, with nothing
// moved yet: while active the model also asks the core for the live
// connections (as the connections page does) and writes their totals into
// the recorded requests, so a request shows what it moved.
class RequestsModel : public norvane::connection::TrackerListModel {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit RequestsModel(QObject* parent = nullptr);

 protected:
  void onActiveChanged() override;

 private:
  void update();
  QCoro::Task<> takeTotals(quint64 generation);

  Subscription subscription_;
  QTimer totals_;
  quint64 generation_ = 0;
  bool asking_ = false;
};

// The requests with the live connections' totals written in by id (a
// figure only ever grows: a closed connection keeps its last one).
std::vector<TrackerInfo> withLiveTotals(std::vector<TrackerInfo> requests, const std::vector<TrackerInfo>& live);

}  // namespace norvane::connection
