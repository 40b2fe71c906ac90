// What the namespace tests share: the reason they skip (empty when the
// test's own network namespace with its packet-filter rules is up) and a
// quiet shell step.
#pragma once

#include <string>

namespace harlix::e2e {

extern std::string g_skip;
bool Shell(const std::string& cmd);

}  // namespace harlix::e2e
