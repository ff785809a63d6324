/*
 * Keeps one cancel flag per thread; each scope saves the flag it replaces, so scopes must end in
 * reverse order.
 */
#include "ks/net/transport.h"

namespace ks::net {

namespace {
thread_local const std::atomic<bool>* t_cancel = nullptr;
}

CancelScope::CancelScope(const std::atomic<bool>* flag) : previous_(t_cancel) { t_cancel = flag; }
CancelScope::~CancelScope() { t_cancel = previous_; }

const std::atomic<bool>* current_cancel_flag() { return t_cancel; }

}  // namespace ks::net
