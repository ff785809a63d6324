/*
 * Wraps an error as the unexpected side of a RouteReply, ready for a handler to return: either the
 * route's own Error value, or a tag whose type is the same for every route.
 */
#pragma once
// Building a route's error replies.
#include <utility>

#include "ks/api/messages_reply.h"

namespace server {

template <class Route>
ks::api::RouteReply<Route> endpoint(typename Route::Error e) {
  return ks::api::RouteReply<Route>(
      std::unexpect, ks::api::ServerErrorReply<typename Route::Error>::endpoint(std::move(e)));
}

template <class Route>
ks::api::RouteReply<Route> general(ks::api::ServerErrorReplyTag tag) {
  return ks::api::RouteReply<Route>(std::unexpect,
                                    ks::api::ServerErrorReply<typename Route::Error>(tag));
}

}  // namespace server
