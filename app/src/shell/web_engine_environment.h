// What the web engine's processes must not meet: a graphics driver's shader cache that ends them
// when the disk is full.
//
// Mesa keeps its on-disk shader cache's index (~/.cache/mesa_shader_cache/index) as a sparse file
// mapped shared into every process that draws with it: the web process of each window, and the
// window's own process. Storing a new shader writes into a page of that mapping; when that page
// has no block behind it yet and the disk has no room for one, the kernel answers the write with
// SIGBUS and the process ends at once. On the usual one-disk home the recordings, the database
// and that cache share a disk, so the first new drawing after the disk filled (the finishing view
// at Done) ended the pages. Without the cache a shader is compiled again when a process starts,
// which costs a little time and can never end a process.
#pragma once

namespace app_lib::shell {

// Turns Mesa's on-disk shader cache off for this process and the processes it starts, unless the
// user chose where it goes or whether it is used. Call first thing in main, before any thread
// exists and before the toolkit or the web engine starts.
void keep_shader_cache_off_disk();

}  // namespace app_lib::shell
