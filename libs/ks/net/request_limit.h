#pragma once
// The largest request body the service takes, as this process reckons with it: the service's
// limit (kMaxDocumentBytes), or less where KS_MAX_REQUEST_BYTES asks for less, so that tests
// meet the limit with documents of a few MiB (their local server is started with the same
// lowered limit). The variable never raises it; a value that is not a number of at least
// 2 MiB is ignored.
#include <cstdint>

namespace ks::net {

std::uint64_t max_request_bytes();

}  // namespace ks::net
