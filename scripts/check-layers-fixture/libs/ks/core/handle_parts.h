#pragma once
// Fixture for scripts/check-layers-test: reached by a path relative to its includer.
