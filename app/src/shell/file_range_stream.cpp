/*
 * Serves a byte range of an already open file as a GObject subclass of GInputStream. The
 * constructor function fills in the descriptor, the offset and the remaining count after GObject
 * has built an empty instance; each successful read moves both numbers by the bytes it got, and
 * closing or finalizing gives the descriptor back. Reads are positioned, so the descriptor's own
 * file position is neither used nor moved.
 */
#include "shell/file_range_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The parent instance must stay the first member, since the casts below treat one pointer as both
// types.
struct FileRangeStream {
  GInputStream parent;
  int fd;
  guint64 offset;
  guint64 remaining;
};

struct FileRangeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(FileRangeStream, file_range_stream, G_TYPE_INPUT_STREAM)

gssize file_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<FileRangeStream*>(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  // With 1000 bytes remaining, a request for 4096 becomes 1000; with none remaining, the 0
  // returned below is GIO's end of stream.
  const gsize want = static_cast<gsize>(std::min<guint64>(count, self->remaining));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, because the calls that build the message may change errno.
      const int code = errno;
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "could not read the file: %s", g_strerror(code));
      return -1;
    }
    self->offset += static_cast<guint64>(n);
    // A file that shrank ends the stream early rather than looping for ever.
    self->remaining = n == 0 ? 0 : self->remaining - static_cast<guint64>(n);
    return n;
  }
}

gboolean file_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<FileRangeStream*>(stream);
  if (self->fd >= 0) ::close(self->fd);
  // Keeps finalize from closing the same number again, which may by then belong to another open
  // file.
  self->fd = -1;
  return TRUE;
}

void file_range_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<FileRangeStream*>(object);
  if (self->fd >= 0) ::close(self->fd);
  G_OBJECT_CLASS(file_range_stream_parent_class)->finalize(object);
}

void file_range_stream_class_init(FileRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = file_range_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = file_range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = file_range_stream_close;
}

// GObject zero-fills instances, and 0 is a valid descriptor, so -1 marks "none" until one is set.
void file_range_stream_init(FileRangeStream* self) { self->fd = -1; }

}  // namespace

namespace app_lib::shell {

GInputStream* file_range_stream_new(int fd, std::uint64_t offset, std::uint64_t length) {
  auto* stream = static_cast<FileRangeStream*>(g_object_new(file_range_stream_get_type(), nullptr));
  stream->fd = fd;
  stream->offset = offset;
  stream->remaining = length;
  return G_INPUT_STREAM(stream);
}

}  // namespace app_lib::shell
