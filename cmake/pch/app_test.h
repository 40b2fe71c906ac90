// Precompiled header of the app's test programs: the components' header with
// GoogleTest and gMock.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app.h"
