// Precompiled header of the engine's test programs and the end-to-end tests:
// the standard library and GoogleTest with gMock.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "std.h"
