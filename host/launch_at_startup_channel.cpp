/*
 * Turns a method name and loosely typed arguments into a single call on the login item, after
 * checking the arguments' shape.
 */
#include "host/launch_at_startup_channel.h"

namespace norvane {

MethodHandler launchAtStartupHandler(LoginItem& loginItem) {
  return [&loginItem](const QString& method, const QVariant& arguments) {
    if (method == u"launchAtStartupIsEnabled") return MethodResult::success(loginItem.isEnabled());
    if (method != u"launchAtStartupSetEnabled") return MethodResult::notImplemented();
    // Arguments that are not a map change nothing and answer nothing.
    if (arguments.typeId() != QMetaType::QVariantMap && arguments.typeId() != QMetaType::QVariantHash) {
      return MethodResult::success();
    }
    const QVariant value = arguments.toMap().value(QStringLiteral("setEnabledValue"));
    // The type is compared exactly, since toBool() would convert: the string "true" is refused,
    // and so is a missing key, whose value is an invalid QVariant.
    if (value.typeId() != QMetaType::Bool) {
      return MethodResult::error(QStringLiteral("INVALID_ARGUMENTS"), QStringLiteral("setEnabledValue must be a bool"));
    }
    if (const auto done = loginItem.setEnabled(value.toBool()); !done) {
      return MethodResult::error(QStringLiteral("LOGIN_ITEM_FAILED"), done.error().text());
    }
    return MethodResult::success();
  };
}

}  // namespace norvane
