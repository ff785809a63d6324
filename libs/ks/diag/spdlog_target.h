#pragma once
// Code that logs through spdlog under a target name of its own (`vo_ra::model::core_ops`, ...)
// asks for its logger here. A logger spdlog does not know by name would be missing, and its lines
// would never reach the log; this one is registered on first use, with the sinks and level of the
// default logger, so the logging set-up (which reconfigures every registered logger) reaches it
// whether it was made before or after.
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace ks::diag {

// The registered spdlog logger named `target`; never null.
std::shared_ptr<spdlog::logger> spdlog_target(std::string_view target);

}  // namespace ks::diag
