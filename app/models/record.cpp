/*
 * Gives the text forms of plain values, on which the templates for containers and records build,
 * and makes new ids. Each appendText adds to the end of `out` and keeps what is there, so a
 * record's text grows piece by piece in one string.
 */
#include "app/models/record.h"

#include <QUuid>
#include <charconv>
#include <cstdio>

namespace norvane {

std::string newUuidV4() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

void appendText(std::string& out, const std::string& value) { out += value; }

void appendText(std::string& out, bool value) { out += value ? "true" : "false"; }

// to_chars gives the shortest digits that read back the same, so 100.0 comes out as "100" and
// gains ".0". Finding e, n or i leaves 1e+30, nan and inf as they are.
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
  // The magnitude in unsigned arithmetic: negating the most negative count
  // would overflow.
  const auto count = value.count();
  const unsigned long long micros =
      count < 0 ? 0ULL - static_cast<unsigned long long>(count) : static_cast<unsigned long long>(count);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%llu:%02llu:%02llu.%06llu", count < 0 ? "-" : "", micros / 3600000000ULL,
                micros / 60000000ULL % 60, micros / 1000000ULL % 60, micros % 1000000ULL);
  out += buffer;
}

void appendText(std::string& out, const nlohmann::ordered_json& value) { out += value.dump(); }

}  // namespace norvane
