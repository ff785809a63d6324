#pragma once
// The headers nearly every file of the core and its programs includes, parsed once per target
// (see ks_precompile in cmake/KsTargets.cmake). Listing a header here changes nothing a file sees
// that it does not include itself: files still include what they use.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ks/api/messages.h"
#include "ks/core/ks.h"
#include "ks/diag/logging.h"
#include "ks/encoding/fixed.h"
#include "ks/model/errors.h"
#include "ks/model/meta.h"
#include "ks/model/signed.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/tree.h"
