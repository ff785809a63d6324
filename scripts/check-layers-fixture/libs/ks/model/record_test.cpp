// Fixture for scripts/check-layers-test: tests may include any layer.
#include "ks/core/handle.h"
