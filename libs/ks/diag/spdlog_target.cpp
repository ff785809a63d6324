#include "ks/diag/spdlog_target.h"

#include <mutex>
#include <string>

namespace ks::diag {

std::shared_ptr<spdlog::logger> spdlog_target(std::string_view target) {
  const std::string name(target);
  if (auto l = spdlog::get(name)) return l;
  static std::mutex register_mutex;
  std::lock_guard lock(register_mutex);
  if (auto l = spdlog::get(name)) return l;
  auto base = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  l->set_level(base->level());
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else in between (not through this function): use theirs.
    if (auto other = spdlog::get(name)) return other;
  }
  return l;
}

}  // namespace ks::diag
