#pragma once
// Hands the pages of freed memory back to the system.
//
//   os::release_free_memory();   // after a step that freed much of what it built
//
// The allocator keeps what a process freed for its next allocations, and a step that builds and
// drops a large structure (a sync's merge of a whole account) would otherwise leave the process's
// resident size at that step's peak for the rest of its life, with the next step's own peak on
// top. A call walks the allocator's free lists: milliseconds for a process of a few hundred
// megabytes, so it belongs between steps, not inside loops.
namespace os {

void release_free_memory();

}  // namespace os
