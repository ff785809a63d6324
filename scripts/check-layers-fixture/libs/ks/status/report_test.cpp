// Fixture for scripts/check-layers-test: tests may define anything anywhere.
namespace ks::core {
int handle_count() { return 3; }
}  // namespace ks::core
