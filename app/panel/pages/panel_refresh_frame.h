// The request frame of a panel page: one request of the page at a time, a
// blocking first load (spinner) and background refreshes (a thin bar), a
// failure shown as a notice and never thrown to the page. The frame belongs
// to its page: once the page is gone, a request still running ends without
// touching it.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/task_scope.h"

namespace norvane::panel {

class PanelRefreshFrame : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(bool blocking READ blocking NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(bool inFlight READ inFlight NOTIFY changed)
  Q_PROPERTY(bool loadedOnce READ loadedOnce NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)

 public:
  static inline const QString kDefaultRequest = QStringLiteral("defaultPanelRequest");
  // The request: the failure's text, or none when it succeeded.
  using Request = std::function<QCoro::Task<std::optional<QString>>()>;
  using Report = std::function<void(const QString&)>;

  explicit PanelRefreshFrame(QObject* parent = nullptr);
  ~PanelRefreshFrame() override;

  bool blocking() const { return blocking_; }
  bool refreshing() const { return refreshing_; }
  bool inFlight() const { return !keys_.isEmpty(); }
  bool loadedOnce() const { return loadedOnce_; }
  // The text of the last request's failure; empty once one succeeds. A page
  // shows it in place of its empty state: an empty list is only known after
  // a load that worked.
  QString failure() const { return failure_; }

  // Runs `request` unless one of the page's requests is in flight (false
  // then, at once); blocking when forced or nothing is loaded yet.
  bool runPanelRequest(Request request, bool forceBlocking = false, const QString& key = kDefaultRequest);
  // Where failures go; the app's notices (in the error tone) by default.
  void setReport(Report report) { report_ = std::move(report); }

  // The account page's load and refresh over the panel session.
  Q_INVOKABLE bool loadAccount(bool forceBlocking, bool refreshSubscribe);

 signals:
  void changed();
  void finished(bool ok);

 private:
  struct Shared;
  static QCoro::Task<> run(std::shared_ptr<Shared> shared, Request request, QString key, bool blocking);
  void update();

  bool blocking_ = true;
  bool refreshing_ = false;
  bool loadedOnce_ = false;
  int blockingCount_ = 0;
  int backgroundCount_ = 0;
  QSet<QString> keys_;
  QString failure_;
  Report report_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace norvane::panel
