/*
 * Reduces the service's four states to on or off, reading the status afresh on each call and
 * keeping no copy.
 */
#include "host/macos/service_management_login_item.h"

namespace norvane {

bool ServiceManagementLoginItem::isEnabled() const { return service_->status() == MainAppService::Status::Enabled; }

Outcome<void> ServiceManagementLoginItem::setEnabled(bool enabled) {
  const MainAppService::Status status = service_->status();
  if (enabled) {
    if (status == MainAppService::Status::Enabled) return {};
    // RequiresApproval lands here as well: isEnabled() reports it as off, so asking for on
    // registers again.
    return service_->registerApp();
  }
  // Awaiting the user's approval still counts as registered.
  if (status == MainAppService::Status::Enabled || status == MainAppService::Status::RequiresApproval) {
    return service_->unregisterApp();
  }
  return {};
}

}  // namespace norvane
