#pragma once
// Fixture for scripts/check-layers-test: an include down, and one beside the file.
#include "ks/model/record.h"
#include "handle_parts.h"
