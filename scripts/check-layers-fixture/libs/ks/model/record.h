#pragma once
// Fixture for scripts/check-layers-test: one include down (allowed), one up (the fault).
#include "ks/runtime/pool.h"
#include "ks/core/handle.h"
