// Where the name-resolution and dialing packages send their log lines.
#pragma once

#include <string>

namespace harlix::component::resolver {

void LogDebug(const std::string& msg);
void LogInfo(const std::string& msg);
void LogWarn(const std::string& msg);
void LogError(const std::string& msg);

}  // namespace harlix::component::resolver
