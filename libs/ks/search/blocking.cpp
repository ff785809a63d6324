// The blocking core handle's entry points into search: the core's operations are plain blocking
// calls, so both run on the calling thread (content search adds its own workers).
#include "ks/core/ks.h"
#include "ks/search/content.h"
#include "ks/search/path.h"

namespace ks {

search::PathSearcher core::BlockingKs::search_paths() const {
  return search::search_paths(core);
}

search::ContentSearcher core::BlockingKs::search_content() const {
  return search::search_content(*this);
}

}  // namespace ks
