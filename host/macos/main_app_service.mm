// MainAppService on macOS: SMAppService.mainAppService.
#include "host/macos/service_management_login_item.h"

#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

namespace norvane {
namespace {

QString describe(NSError* error) {
  return error ? QString::fromNSString(error.localizedDescription) : QStringLiteral("unknown error");
}

class SystemMainAppService final : public MainAppService {
 public:
  Status status() const override {
    switch (SMAppService.mainAppService.status) {
      case SMAppServiceStatusEnabled:
        return Status::Enabled;
      case SMAppServiceStatusRequiresApproval:
        return Status::RequiresApproval;
      case SMAppServiceStatusNotFound:
        return Status::NotFound;
      case SMAppServiceStatusNotRegistered:
      default:
        return Status::NotRegistered;
    }
  }

  Outcome<void> registerApp() override {
    NSError* error = nil;
    if ([SMAppService.mainAppService registerAndReturnError:&error]) return {};
    return std::unexpected(describe(error));
  }

  Outcome<void> unregisterApp() override {
    NSError* error = nil;
    if ([SMAppService.mainAppService unregisterAndReturnError:&error]) return {};
    return std::unexpected(describe(error));
  }
};

}  // namespace

std::unique_ptr<MainAppService> MainAppService::system() { return std::make_unique<SystemMainAppService>(); }

}  // namespace norvane
