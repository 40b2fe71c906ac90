/*
 * Takes a level's text from the shared name table.
 */
#include "Harlix/constant/log_level.h"

namespace harlix::constant {

std::string LogLevel::String() const { return EnumName(kLogLevelNames, value, "unknown"); }

}  // namespace harlix::constant
