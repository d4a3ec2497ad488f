// The C library allocator's settings for a long-lived recorder. Each recording starts threads that
// allocate the model's and the pipeline's working memory and end; by default every such thread may
// open an arena of its own (eight per processor) and the memory freed in them stays with the
// process, so a day of recordings grew it by hundreds of megabytes that nothing used. The program
// keeps to a few arenas and gives what they hold free back when a recording has stopped.
#pragma once

#include <cstddef>

namespace app_lib::platform {

// The arenas every thread shares. With two, and the free memory handed back after each stop, thirty
// recordings in one process left it where it was once each arena had served one; four still grew
// by a fifth, and the default grew it threefold. The recording's threads allocate mostly at start
// and stop, so two arenas cost them little waiting.
inline constexpr int kAllocatorArenas = 2;

// Keeps the allocator to kAllocatorArenas arenas. Call at start, before other threads allocate.
void limit_allocator_arenas();

// Returns the free memory the allocator holds in every arena to the system (a stop calls it once
// the recording's buffers and model are gone).
void release_free_memory();

}  // namespace app_lib::platform
