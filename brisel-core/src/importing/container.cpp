#include "importing/container.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <array>
#include <cstdarg>
#include <mutex>
#include <span>
#include <string_view>

#include "importing/libav.h"
#include "log/log.h"

namespace brisel_core::importing::container {

namespace {

constexpr auto kLibavTarget = "brisel_core::importing::container::libav";

// The buffer through which the libraries read the file.
constexpr int kReadBuffer = 65536;

int read_source(void* opaque, std::uint8_t* buffer, int size) {
  auto* source = static_cast<media::MediaSource*>(opaque);
  auto n = source->read(std::span<std::byte>(reinterpret_cast<std::byte*>(buffer), static_cast<std::size_t>(size)));
  if (!n) return AVERROR(EIO);
  if (*n == 0) return AVERROR_EOF;
  return static_cast<int>(*n);
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
  auto* source = static_cast<media::MediaSource*>(opaque);
  if (whence & AVSEEK_SIZE) return static_cast<std::int64_t>(source->byte_length());
  auto position = source->seek(offset, whence & ~AVSEEK_FORCE);
  return position ? static_cast<std::int64_t>(*position) : AVERROR(EIO);
}

// A container may name other files or addresses (playlists, references); an opening reads the
// file it was given and nothing else.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char* url, int, AVDictionary**) {
  log::debug(kLibavTarget, "Refused to open {} named inside the file", url ? url : "");
  return AVERROR(EPERM);
}

// The libraries' warnings about a damaged file go to the debug log, not to standard error.
void forward_libav_log(void* context, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING || !log::enabled(log::Level::Debug, kLibavTarget)) return;
  std::array<char, 1024> line{};
  thread_local int print_prefix = 1;
  av_log_format_line2(context, level, format, args, line.data(), static_cast<int>(line.size()), &print_prefix);
  std::string_view text(line.data());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) log::debug(kLibavTarget, "{}", text);
}

// Whether one of the comma-separated names of a demuxer is one of kMediaDemuxers.
bool on_list(std::string_view names) {
  const std::string_view list = kMediaDemuxers;
  for (std::size_t at = 0; at <= names.size();) {
    const std::size_t end = std::min(names.find(',', at), names.size());
    const std::string_view name = names.substr(at, end - at);
    for (std::size_t from = 0; from <= list.size();) {
      const std::size_t stop = std::min(list.find(',', from), list.size());
      if (!name.empty() && list.substr(from, stop - from) == name) return true;
      from = stop + 1;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

std::string av_error_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(code, text.data(), text.size());
  return text.data();
}

void route_libav_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(forward_libav_log);
  });
}

Container::~Container() {
  avformat_close_input(&format_);
  if (io_) av_freep(&io_->buffer);
  avio_context_free(&io_);
}

std::expected<std::unique_ptr<Container>, ContainerError> open_container(media::MediaSource source, const std::string& name) {
  if (auto loaded = libav::load(); !loaded) return std::unexpected(ContainerError(ContainerFailure::Failed, loaded.error()));
  route_libav_log();
  const std::string kOutOfMemory = "out of memory";
  // On the heap: the reader holds the source's address for as long as the container lives.
  std::unique_ptr<Container> container(new Container(std::move(source)));
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBuffer));
  if (!buffer) return std::unexpected(ContainerError(ContainerFailure::Failed, kOutOfMemory));
  container->io_ = avio_alloc_context(buffer, kReadBuffer, 0, &container->source_, read_source, nullptr, seek_source);
  if (!container->io_) {
    av_free(buffer);
    return std::unexpected(ContainerError(ContainerFailure::Failed, kOutOfMemory));
  }
  container->format_ = avformat_alloc_context();
  if (!container->format_) return std::unexpected(ContainerError(ContainerFailure::Failed, kOutOfMemory));
  container->format_->pb = container->io_;
  container->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  container->format_->io_open = refuse_nested_open;
  container->format_->format_whitelist = av_strdup(kMediaDemuxers);
  if (!container->format_->format_whitelist) {
    avformat_free_context(container->format_);
    container->format_ = nullptr;
    return std::unexpected(ContainerError(ContainerFailure::Failed, kOutOfMemory));
  }
  // The probe first, so that a failure can tell a file of a known format whose header does not
  // read (an M4A cut before its index) from one that is no recording at all. A format off the
  // list is left to the open below, which refuses it.
  const AVInputFormat* known = nullptr;
  const int score = av_probe_input_buffer2(container->io_, &known, name.c_str(), nullptr, 0, 0);
  if (score < 0) known = nullptr;
  // A format the name's extension alone suggested says nothing about what the file holds.
  const bool by_content = known && score > AVPROBE_SCORE_EXTENSION;
  // On failure the libraries free the format context themselves and clear the pointer.
  if (const int rc = avformat_open_input(&container->format_, name.c_str(), known, nullptr); rc < 0) {
    if (by_content && known->name && on_list(known->name)) {
      const char* shown = known->long_name ? known->long_name : known->name;
      const std::string text = std::string(kUnreadableHeader) + shown + " file cannot be read: " + av_error_text(rc);
      return std::unexpected(ContainerError(ContainerFailure::DamagedHeader, text));
    }
    return std::unexpected(ContainerError(ContainerFailure::Failed, av_error_text(rc)));
  }
  return container;
}

}  // namespace brisel_core::importing::container
