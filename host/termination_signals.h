// The platform's termination request on Linux: SIGTERM (a log-out, a service
// stop) and SIGINT become the application's quit request, which the app
// delegate cancels and hands to the UI, so the UI's exit sequence (core
// stopped, socket removed, log written) runs before the process ends.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace norvane {

class TerminationSignals : public QObject {
 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace norvane
