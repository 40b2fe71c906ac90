#include "app/models/record.h"

#include <QUuid>
#include <charconv>
#include <cstdio>

namespace norvane {

std::string newUuidV4() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

void appendText(std::string& out, const std::string& value) { out += value; }

void appendText(std::string& out, bool value) { out += value ? "true" : "false"; }

void appendText(std::string& out, double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // Reals keep a visible fraction so that 1.0 does not read like an integer.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  out += text;
}

void appendText(std::string& out, const QDateTime& value) {
  out += value.isValid() ? value.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toStdString() : "null";
}

void appendText(std::string& out, std::chrono::microseconds value) {
  const auto micros = value.count() < 0 ? -value.count() : value.count();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%lld:%02lld:%02lld.%06lld", value.count() < 0 ? "-" : "",
                static_cast<long long>(micros / 3600000000LL), static_cast<long long>(micros / 60000000LL % 60),
                static_cast<long long>(micros / 1000000LL % 60), static_cast<long long>(micros % 1000000LL));
  out += buffer;
}

void appendText(std::string& out, const nlohmann::ordered_json& value) { out += value.dump(); }

}  // namespace norvane
