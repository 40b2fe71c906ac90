// The app's YAML writer: the form of "config.yaml" and of every other YAML
// file the app writes. Maps one entry a line, lists "- " a line, texts always
// quoted (or a literal block when they hold line breaks), keys bare unless
// they need quotes.
#pragma once

#include <string>

#include "app/models/json_read.h"

namespace norvane {

class Yaml {
 public:
  static const Yaml& instance();
  // The YAML text of `map` (a JSON object), ending with "\n".
  std::string encode(const Json& map) const;
};

}  // namespace norvane
