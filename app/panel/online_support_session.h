// The support chat's process-wide session record and the control through
// which a sign-out resets it: a reset asked for before any record exists is
// remembered and carried out by the first record when it is made, so the
// chat's stored browsing data is cleared before the record is used.
#pragma once

#include <qcoro/qcorotask.h>

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "app/common/task_scope.h"
#include "app/core/completer.h"

namespace norvane::panel {

class OnlineSupportSessionControl {
 public:
  using Reset = std::function<QCoro::Task<>()>;
  static OnlineSupportSessionControl& instance();

  // A sign-out: the record's reset when a record registered one (one
  // running reset shared by every caller; a failure is only logged), else
  // the pending flag for the next record.
  QCoro::Task<> reset();
  void registerReset(Reset reset) { reset_ = std::move(reset); }
  // Reads and clears the pending flag.
  bool takePendingReset();
  bool pendingReset() const { return pending_; }

 private:
  QCoro::Task<> runReset(Completer<bool> done);

  Reset reset_;
  bool pending_ = false;
  std::optional<Completer<bool>> running_;
  TaskScope scope_;
};

enum class SupportLoadingState { none, loading, loaded, failed };

// The chat's web-view session: outlives the support page and is reset at
// every sign-out. Its changes run one after another.
class OnlineSupportSession : public QObject {
  Q_OBJECT
 public:
  // `clearBrowsingData` clears the chat view's stored data (cookies,
  // storage); none when there is no view yet.
  explicit OnlineSupportSession(OnlineSupportSessionControl& control = OnlineSupportSessionControl::instance(),
                                std::function<QCoro::Task<>()> clearBrowsingData = {}, QObject* parent = nullptr);
  ~OnlineSupportSession() override;

  SupportLoadingState loadingState() const { return loadingState_; }
  int progress() const { return progress_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  std::optional<int> errorStatus() const { return errorStatus_; }
  bool logoutResetRunning() const { return logoutResetRunning_; }
  // Event subscriptions of the chat's view, cancelled by a reset.
  void addSubscription(QMetaObject::Connection connection) { subscriptions_.push_back(connection); }
  size_t subscriptionCount() const { return subscriptions_.size(); }
  void setLoading(SupportLoadingState state, int progress);
  int resets() const { return resets_; }

  // The logout reset, after any change already queued.
  QCoro::Task<> scheduleReset();

 signals:
  void changed();

 private:
  // Runs `change` once every change queued before it has ended.
  QCoro::Task<> inChain(std::function<QCoro::Task<>()> change);
  QCoro::Task<> resetNow();

  OnlineSupportSessionControl& control_;
  std::function<QCoro::Task<>()> clearBrowsingData_;
  SupportLoadingState loadingState_ = SupportLoadingState::none;
  int progress_ = 0;
  std::optional<QString> errorMessage_;
  std::optional<int> errorStatus_;
  bool logoutResetRunning_ = false;
  std::vector<QMetaObject::Connection> subscriptions_;
  Completer<bool> tail_;
  int resets_ = 0;
  TaskScope scope_;
};

}  // namespace norvane::panel
