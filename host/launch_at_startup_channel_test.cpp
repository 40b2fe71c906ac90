/*
 * Drives the launch-at-startup handler against a recording fake, with no system login item
 * involved. Each table row makes its own fake and one call, then compares the kind of answer and
 * the exact list of writes, so rows with an empty list prove that the call never switched the
 * item. A second test covers reading the state.
 */
#include "host/launch_at_startup_channel.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace norvane {
namespace {

class FakeLoginItem final : public LoginItem {
 public:
  bool isEnabled() const override { return enabled; }
  Outcome<void> setEnabled(bool value) override {
    // Recorded before the refusal, so a failed switch still shows up in writes while enabled keeps
    // its old value.
    writes << value;
    if (fail) return std::unexpected(QString("refused"));
    enabled = value;
    return {};
  }
  bool enabled = false;
  bool fail = false;
  QList<bool> writes;
};

TEST(LaunchAtStartupChannel, AnswersByMethodAndArguments) {
  using Kind = MethodResult::Kind;
  struct Case {
    const char* name;
    QString method;
    QVariant arguments;
    // Makes the fake refuse: the row "refused" expects an error together with the recorded write
    // {true}.
    bool failWrite;
    Kind kind;
    QList<bool> writes;
  };
  const Case cases[] = {
      {"enable", "launchAtStartupSetEnabled", QVariantMap{{"setEnabledValue", true}}, false, Kind::Success, {true}},
      {"disable", "launchAtStartupSetEnabled", QVariantMap{{"setEnabledValue", false}}, false, Kind::Success, {false}},
      {"hash arguments",
       "launchAtStartupSetEnabled",
       QVariantHash{{"setEnabledValue", true}},
       false,
       Kind::Success,
       {true}},
      {"not a map", "launchAtStartupSetEnabled", QVariant(true), false, Kind::Success, {}},
      {"no arguments", "launchAtStartupSetEnabled", QVariant(), false, Kind::Success, {}},
      {"missing key", "launchAtStartupSetEnabled", QVariantMap{{"other", true}}, false, Kind::Error, {}},
      {"not a bool", "launchAtStartupSetEnabled", QVariantMap{{"setEnabledValue", "true"}}, false, Kind::Error, {}},
      {"refused", "launchAtStartupSetEnabled", QVariantMap{{"setEnabledValue", true}}, true, Kind::Error, {true}},
      {"unknown", "launchAtStartupToggle", QVariant(), false, Kind::NotImplemented, {}},
  };
  for (const Case& c : cases) {
    FakeLoginItem item;
    item.fail = c.failWrite;
    const MethodResult result = launchAtStartupHandler(item)(c.method, c.arguments);
    EXPECT_EQ(result.kind, c.kind) << c.name;
    EXPECT_EQ(item.writes, c.writes) << c.name;
    if (result.isSuccess()) {
      // An invalid QVariant stands for "nothing"; a call with QVariant(true) in place of a map
      // must give it too.
      EXPECT_FALSE(result.value.isValid()) << c.name << ": answers nothing";
    }
  }
}

TEST(LaunchAtStartupChannel, IsEnabledAnswersTheState) {
  FakeLoginItem item;
  const MethodHandler handler = launchAtStartupHandler(item);
  for (bool state : {false, true}) {
    // The state changes behind one handler, so an answer captured when the handler was made would
    // fail here.
    item.enabled = state;
    const MethodResult result = handler("launchAtStartupIsEnabled", {});
    ASSERT_TRUE(result.isSuccess());
    EXPECT_EQ(result.value, QVariant(state));
  }
}

}  // namespace
}  // namespace norvane
