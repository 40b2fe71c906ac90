// What an address typed for a geo file does: nothing when it is empty or
// the current one, refused without an http, https or ftp scheme in lower
// case, else written.
#include "app/views/config/geo_resources.h"

#include <gtest/gtest.h>

namespace norvane::config {
namespace {

TEST(GeoResources, AnAddressAnswer) {
  const QString current = QStringLiteral("https://files.test/geoip.dat");
  const struct {
    QString answer;
    GeoUrlAnswer result;
  } cases[] = {
      {"", GeoUrlAnswer::ignored},
      {current, GeoUrlAnswer::ignored},
      {"https://files.test/other.dat", GeoUrlAnswer::written},
      {"http://127.0.0.1:8080/geoip.dat", GeoUrlAnswer::written},
      {"ftp://files.test/geoip.dat", GeoUrlAnswer::written},
      {"HTTPS://files.test/geoip.dat", GeoUrlAnswer::invalid},
      {"files.test/geoip.dat", GeoUrlAnswer::invalid},
      {" https://files.test/geoip.dat", GeoUrlAnswer::invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(geoUrlAnswer(current, c.answer), c.result) << c.answer.toStdString();
}

}  // namespace
}  // namespace norvane::config
