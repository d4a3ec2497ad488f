// A GLib input stream over a range of an open file, read with pread so that nothing past the
// range is ever handed on: what the asset protocol gives the web view for a file or a part of one.
#pragma once

#include <gio/gio.h>

#include <cstdint>

namespace app_lib::shell {

// Takes ownership of `fd`; the stream closes it.
GInputStream* file_range_stream_new(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace app_lib::shell
