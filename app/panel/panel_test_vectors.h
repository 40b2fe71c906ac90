// The vectors that testdata/make_vectors.py made with Python's cryptography
// package, read once for the codec tests.
#pragma once

#include <fstream>
#include <sstream>

#include "app/models/json_read.h"

namespace norvane::panel::testing {

inline const Json& vectors() {
  static const Json json = [] {
    std::ifstream in(std::string(NORVANE_PANEL_TESTDATA) + "/vectors.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }();
  return json;
}

inline QString qs(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

}  // namespace norvane::panel::testing
