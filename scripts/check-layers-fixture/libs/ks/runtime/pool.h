#pragma once
// Fixture for scripts/check-layers-test: the lowest layer, including nothing.
