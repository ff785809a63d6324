#pragma once
// Fixture for scripts/check-layers-test: functions the core declares for itself.
namespace ks::core {
struct Handle {
  int size() const;
};
int handle_count();
template <class T>
void write(const T& value);
}  // namespace ks::core
