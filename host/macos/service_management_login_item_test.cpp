/*
 * Runs the login item's logic against a fake service with a fixed status, covering the four states
 * in both directions and comparing the exact calls made.
 */
#include "host/macos/service_management_login_item.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace norvane {
namespace {

using Status = MainAppService::Status;

class FakeMainAppService final : public MainAppService {
 public:
  FakeMainAppService(Status status, QStringList& calls) : status_(status), calls_(calls) {}
  Status status() const override { return status_; }
  Outcome<void> registerApp() override {
    calls_ << "register";
    return {};
  }
  Outcome<void> unregisterApp() override {
    calls_ << "unregister";
    return {};
  }

 private:
  Status status_;
  // A reference to the test's list, because the item takes ownership of the fake; the list must
  // outlive both.
  QStringList& calls_;
};

TEST(ServiceManagementLoginItem, TouchesTheServiceOnlyToChangeIt) {
  struct Case {
    Status status;
    bool requested;
    QStringList expected;
  };
  const Case cases[] = {
      {Status::NotRegistered, true, {"register"}},
      {Status::NotFound, true, {"register"}},
      {Status::RequiresApproval, true, {"register"}},
      {Status::Enabled, true, {}},
      {Status::Enabled, false, {"unregister"}},
      {Status::RequiresApproval, false, {"unregister"}},
      {Status::NotRegistered, false, {}},
      {Status::NotFound, false, {}},
  };
  for (const Case& c : cases) {
    QStringList calls;
    ServiceManagementLoginItem item(std::make_unique<FakeMainAppService>(c.status, calls));
    // RequiresApproval reads as off here, yet its row for switching off still expects
    // "unregister".
    EXPECT_EQ(item.isEnabled(), c.status == Status::Enabled);
    EXPECT_TRUE(item.setEnabled(c.requested).has_value());
    // The status prints as its position in the enum, so NotFound shows as 3.
    EXPECT_EQ(calls, c.expected) << int(c.status) << " " << c.requested;
  }
}

}  // namespace
}  // namespace norvane
