// The dashboard's public-IP check: a burst of triggers becomes one check
// 1200 ms after the last; a new check cancels the one in flight, whose result
// then never overwrites the newer one; when every service failed, "done
// without an address" shows 300 ms later.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/debouncer.h"
#include "app/http/request.h"
#include "app/models/view_state.h"

namespace norvane {

class DetectionState : public QObject {
  Q_OBJECT

 public:
  struct Inputs {
    std::function<bool()> isInit;   // the app state is initialised
    std::function<bool()> isStart;  // a run is under way
  };

  DetectionState(Request& request, TimerSource& timers, Inputs inputs,
                 std::chrono::milliseconds hideDelay = std::chrono::milliseconds(300));

  void startCheck();
  // Starts a check only when none is shown as loading and no address is known.
  void tryStartCheck();
  const NetworkDetectionState& state() const { return state_; }

 signals:
  void stateChanged();

 private:
  QCoro::Task<> checkIp();
  void publish(NetworkDetectionState state);

  Request& request_;
  Debouncer debouncer_;
  Inputs inputs_;
  std::optional<bool> lastStart_;
  QTimer hideTimer_;
  std::shared_ptr<CancelToken> token_;
  NetworkDetectionState state_{true, std::nullopt};
};

}  // namespace norvane
