#include "os/memory.h"

#include <malloc.h>

namespace os {

void release_free_memory() {
  // Every arena, not only the top of the main heap: the workers' allocations live in their own.
  (void)::malloc_trim(0);
}

void use_one_heap() { (void)::mallopt(M_ARENA_MAX, 1); }

}  // namespace os
