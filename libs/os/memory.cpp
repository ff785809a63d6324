#include "os/memory.h"

#include <malloc.h>

namespace os {

void release_free_memory() {
  // Every arena, not only the top of the main heap: the workers' allocations live in their own.
  (void)::malloc_trim(0);
}

}  // namespace os
