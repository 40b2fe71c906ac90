// Named method channels between the host and the UI in one process: each name
// has one handler that takes a method name and arguments and answers a value,
// nothing, an error, or "not implemented".
#pragma once

#include <QHash>
#include <QString>
#include <QVariant>
#include <functional>

namespace norvane {

struct MethodResult {
  enum class Kind { Success, Error, NotImplemented };

  Kind kind = Kind::Success;
  QVariant value;  // invalid for an answer of nothing
  QString errorCode;
  QString errorMessage;

  static MethodResult success(QVariant value = {}) { return {Kind::Success, std::move(value), {}, {}}; }
  static MethodResult error(QString code, QString message) {
    return {Kind::Error, {}, std::move(code), std::move(message)};
  }
  static MethodResult notImplemented() { return {Kind::NotImplemented, {}, {}, {}}; }

  bool isSuccess() const { return kind == Kind::Success; }
};

using MethodHandler = std::function<MethodResult(const QString& method, const QVariant& arguments)>;

class MethodChannels {
 public:
  // Installs the channel's handler; an empty handler removes it.
  void setHandler(const QString& channel, MethodHandler handler);
  bool hasHandler(const QString& channel) const { return handlers_.contains(channel); }

  // Calls the channel's handler; a channel without one answers "not implemented".
  MethodResult invoke(const QString& channel, const QString& method, const QVariant& arguments = {}) const;

 private:
  QHash<QString, MethodHandler> handlers_;
};

}  // namespace norvane
