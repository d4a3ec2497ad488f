// A media file's container opened by the FFmpeg libraries through a media source: the header is
// read, nothing is decoded. Shared by whoever probes or decodes stored audio, so that every
// opening reads the given file and nothing else.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "error/typed_error.h"
#include "importing/media.h"

struct AVFormatContext;
struct AVIOContext;

namespace brisel_core::importing::container {

// Why open_container failed. DamagedHeader: the probe knew the file as one of kMediaDemuxers'
// formats but its header could not be read, a recording cut short or damaged rather than a file of
// another kind; Failed: every other failure.
enum class ContainerFailure { Failed, DamagedHeader };
using ContainerError = error::TypedError<ContainerFailure>;

// An open container and the source it reads; closes both when destroyed. Not for two threads.
class Container {
 public:
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  AVFormatContext* format() const { return format_; }
  const media::MediaSource& source() const { return source_; }

 private:
  friend std::expected<std::unique_ptr<Container>, ContainerError> open_container(media::MediaSource source, const std::string& name);
  explicit Container(media::MediaSource source) : source_(std::move(source)) {}

  media::MediaSource source_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

// The demuxers of real media files, as the libraries' comma-separated list ("format whitelist").
// Playlists and scripts (concatenation lists, HLS, metadata text, image sequences) are left out:
// they are text naming other files, and a file handed in under a media name must not make a
// decode read a file it names.
inline constexpr const char* kMediaDemuxers = "wav,w64,mp3,mov,ogg,aac,flac,matroska,aiff,caf,amr,amrnb,amrwb,asf,avi,mpegts";

// The start of open_container's DamagedHeader text.
inline constexpr std::string_view kUnreadableHeader = "the header of this ";

// Probes `source` and reads its container header; `name` is only a hint for the probe (its
// extension). Only kMediaDemuxers may read it, and a name or address written inside the file
// (playlists, references) is never opened.
// Fails with the libraries' text ("Invalid data found when processing input", ...), DamagedHeader
// with kUnreadableHeader + "{format} file cannot be read: {libraries' text}" when the probe knew
// the format, "out of memory", or the reason the libraries could not be loaded.
std::expected<std::unique_ptr<Container>, ContainerError> open_container(media::MediaSource source, const std::string& name);

// The libraries' text for an error code.
std::string av_error_text(int code);

// Sends the libraries' own warnings to the debug log instead of standard error; once per process.
void route_libav_log();

}  // namespace brisel_core::importing::container
