// The one compile of every route's request and reply codecs (see the end of wire.h).
#include "ks/api/wire.h"

namespace ks::api {

#define KS_WIRE_ENVELOPE_INSTANCE(REQ)                                                   \
  template base::Bytes encode_envelope<REQ>(WireFormat, const SignedRequestEnvelope<REQ>&); \
  template WireResult<SignedRequestEnvelope<REQ>> decode_envelope<REQ>(WireFormat, base::ByteView);
#define KS_WIRE_REPLY_INSTANCE(ROUTE)                                                    \
  template WireResult<ReplyResult<ROUTE::Response, ROUTE::Error>>                        \
  decode_reply<ROUTE::Response, ROUTE::Error>(WireFormat, base::ByteView);               \
  template base::Bytes encode_reply<ROUTE::Response, ROUTE::Error>(                      \
      WireFormat, const ReplyResult<ROUTE::Response, ROUTE::Error>&);

KS_WIRE_FOR_EACH_REQUEST(KS_WIRE_ENVELOPE_INSTANCE)
KS_WIRE_FOR_EACH_ROUTE(KS_WIRE_REPLY_INSTANCE)

// Every route is listed above: a route added to the catalogue without its line here would still
// link, but compile its codecs into every caller again.
static_assert(kRouteCount == 17);

}  // namespace ks::api
