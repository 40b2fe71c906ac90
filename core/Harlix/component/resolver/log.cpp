#include "Harlix/component/resolver/log.h"

#include <cstdio>

namespace harlix::component::resolver {

// Until the engine's log stream is linked here, warnings and errors go to
// standard error and the quieter levels are dropped.
void LogDebug(const std::string&) {}
void LogInfo(const std::string&) {}
void LogWarn(const std::string& msg) { std::fprintf(stderr, "WARN %s\n", msg.c_str()); }
void LogError(const std::string& msg) { std::fprintf(stderr, "ERROR %s\n", msg.c_str()); }

}  // namespace harlix::component::resolver
