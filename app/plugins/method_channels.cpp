#include "app/plugins/method_channels.h"

namespace norvane {

void MethodChannels::setHandler(const QString& channel, MethodHandler handler) {
  if (handler) {
    handlers_.insert(channel, std::move(handler));
  } else {
    handlers_.remove(channel);
  }
}

MethodResult MethodChannels::invoke(const QString& channel, const QString& method, const QVariant& arguments) const {
  const auto it = handlers_.constFind(channel);
  if (it == handlers_.constEnd()) return MethodResult::notImplemented();
  // A copy, so that a handler may replace itself while it runs.
  const MethodHandler handler = *it;
  return handler(method, arguments);
}

}  // namespace norvane
