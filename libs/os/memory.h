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

// Has every thread allocate from the one heap, where the allocator would give each thread that
// meets another at its lock an arena of its own. Call first thing in main, before any thread
// starts.
//
// A first sync's workers (signatures, uploads) build and drop records in their arenas around
// what lives on in them, and freed memory in one arena serves no other: at 100,000 files that
// left about 80 MB of free pages resident in the workers' arenas through the uploads, with the
// live records no larger. Their threads spend their time in signing and on the network, not in
// the allocator, whose per-thread caches serve most small allocations without its lock.
void use_one_heap();

}  // namespace os
