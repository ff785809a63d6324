#pragma once
// The precompiled headers of the test binaries: the core's, and the test framework.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ks/precompiled.h"
