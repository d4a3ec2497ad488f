// The length of a recording as its container header states it, when the file holds that much.
#include "partial/duration.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "importing/container.h"
#include "importing/media.h"
#include "text/unicode.h"

namespace brisel_core::partial {
namespace {

// Whether the file holds the audio up to `end` (in the track's time base), as a file cut short
// (a download that stopped, a copy that failed) does not while its header still states the whole:
// the packets from a second before the stated end are looked for. Demuxing only, a few packets;
// a reader that cannot seek at all is taken at its word.
bool holds_up_to(AVFormatContext* format, const AVStream* stream, std::int64_t end) {
  const auto second = std::max<std::int64_t>(std::llround(1.0 / av_q2d(stream->time_base)), 1);
  if (av_seek_frame(format, stream->index, std::max<std::int64_t>(end - second, 0), AVSEEK_FLAG_BACKWARD) < 0) return true;
  AVPacket* packet = av_packet_alloc();
  if (!packet) return true;
  std::int64_t reached = AV_NOPTS_VALUE;
  // A seek that landed far before the end reads on to it; the bound keeps a reader that never ends
  // from holding the probe.
  for (int read = 0; read < 100'000 && av_read_frame(format, packet) >= 0; ++read) {
    if (packet->stream_index == stream->index && packet->pts != AV_NOPTS_VALUE) {
      reached = std::max(reached, packet->pts + std::max<std::int64_t>(packet->duration, 0));
    }
    av_packet_unref(packet);
    if (reached != AV_NOPTS_VALUE && reached >= end) break;
  }
  av_packet_free(&packet);
  // Half a second of slack: the last packet of a whole file may end a little before the stated
  // end (a codec's padding), where a cut file ends seconds or minutes before it.
  return reached != AV_NOPTS_VALUE && reached >= end - second / 2;
}

}  // namespace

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
  AVFormatContext* format = (*container)->format();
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
    const std::int64_t start = stream->start_time != AV_NOPTS_VALUE && stream->start_time > 0 ? stream->start_time : 0;
    if (!holds_up_to(format, stream, start + stream->duration)) return std::nullopt;
    return static_cast<double>(length) * av_q2d(stream->time_base);
  }
  return std::nullopt;
}

}  // namespace brisel_core::partial
