// The login item on macOS: the main app registered with the system's
// service-management facility. The facility itself is reached through
// MainAppService, so that this logic builds and is tested anywhere.
#pragma once

#include <memory>

#include "host/login_item.h"

namespace norvane {

// The main-app service of the service-management facility.
class MainAppService {
 public:
  enum class Status { NotRegistered, Enabled, RequiresApproval, NotFound };

  virtual ~MainAppService() = default;
  virtual Status status() const = 0;
  virtual Outcome<void> registerApp() = 0;
  virtual Outcome<void> unregisterApp() = 0;

  // The system's own service (macOS 13 and later); only built on macOS.
  static std::unique_ptr<MainAppService> system();
};

class ServiceManagementLoginItem final : public LoginItem {
 public:
  explicit ServiceManagementLoginItem(std::unique_ptr<MainAppService> service) : service_(std::move(service)) {}

  bool isEnabled() const override;
  // Registers only when not enabled yet, and unregisters only what is
  // registered, so a switch to the present state touches nothing.
  Outcome<void> setEnabled(bool enabled) override;

 private:
  std::unique_ptr<MainAppService> service_;
};

}  // namespace norvane
