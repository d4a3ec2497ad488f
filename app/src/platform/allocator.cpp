/*
 * Caps glibc's malloc arenas and trims them.
 */
#include "platform/allocator.h"

#include <malloc.h>

namespace app_lib::platform {

void limit_allocator_arenas() { mallopt(M_ARENA_MAX, kAllocatorArenas); }

// Zero keeps minimal slack atop the heap.
void release_free_memory() { malloc_trim(0); }

}  // namespace app_lib::platform
