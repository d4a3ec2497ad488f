// The length of a recording as its container header states it.
extern "C" {
#include <libavformat/avformat.h>
}

#include "importing/container.h"
#include "importing/media.h"
#include "partial/partial.h"
#include "text/unicode.h"

namespace brisel_core::partial {

std::optional<double> probe_audio_duration(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (extension.size() <= 1) return std::nullopt;
  extension.erase(0, 1);
  if (!text::is_valid_utf8(extension)) return std::nullopt;
  extension = text::to_lower(extension);
  // The headers of these say nothing reliable about the length of what follows.
  if (extension == "webm" || extension == "mkv" || extension == "wma") return std::nullopt;

  auto source = importing::media::open_media_source(path);
  if (!source) return std::nullopt;
  auto container = importing::container::open_container(std::move(*source), path.filename().string());
  if (!container) return std::nullopt;
  // Only the header is read: no stream information is searched for, so no length estimated from
  // the bit rate ever stands in for one the file states.
  const AVFormatContext* format = (*container)->format();
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || stream->codecpar->codec_id == AV_CODEC_ID_NONE) continue;
    // The first track with a known codec decides; later ones are not tried. The length is stated
    // in the track's time base (frames at its sample rate for most audio containers); the MP3 and
    // FLAC readers learn the sample rate only once they parse frames, so the rate is not asked.
    if (stream->duration == AV_NOPTS_VALUE || stream->duration < 0 || stream->time_base.num <= 0 || stream->time_base.den <= 0) {
      return std::nullopt;
    }
    std::int64_t length = stream->duration;
    // The MP3 reader counts the encoder's delay, which decoding skips, in the length it states,
    // and gives that delay as the start time.
    if (stream->codecpar->codec_id == AV_CODEC_ID_MP3 && stream->start_time != AV_NOPTS_VALUE && stream->start_time > 0 &&
        stream->start_time < length) {
      length -= stream->start_time;
    }
    return static_cast<double>(length) * av_q2d(stream->time_base);
  }
  return std::nullopt;
}

}  // namespace brisel_core::partial
