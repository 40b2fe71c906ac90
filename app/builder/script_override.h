// Runs a user's override script over a configuration tree: the script
// defines `main(config)`, whose return value becomes the new tree. Each run
// has its own JavaScript engine and a time limit, after which the engine is
// interrupted; a failure never changes the tree it was given.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "app/models/json_read.h"

namespace norvane {

inline constexpr std::chrono::milliseconds kScriptTimeLimit{5000};

// The script's result as a map with text keys, or the engine's error text.
// Must run on a thread with a Qt event dispatcher (the UI thread).
std::expected<Json, std::string> evaluateOverrideScript(const std::string& script, Json tree,
                                                        std::chrono::milliseconds timeLimit = kScriptTimeLimit);

}  // namespace norvane
