/*
 * Decodes the file's best audio stream from start to end and adds up the frame lengths, keeping
 * none of the sound. Packets go to the decoder one at a time, and it is drained after each. Unlike
 * the decode in decoder.cpp, which logs a bad packet and carries on, the first error here discards
 * the count.
 */
#include "audio/codec/audio_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace app_lib::audio::audio_check {

std::optional<std::uint64_t> decoded_samples(const std::filesystem::path& file) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::optional<std::uint64_t> result;
  const int stream = packet && frame && avformat_find_stream_info(format, nullptr) >= 0
                         ? av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)
                         : -1;
  const AVCodec* decoder = stream >= 0 ? avcodec_find_decoder(format->streams[stream]->codecpar->codec_id) : nullptr;
  if (decoder && (codec = avcodec_alloc_context3(decoder)) && avcodec_parameters_to_context(codec, format->streams[stream]->codecpar) >= 0 &&
      avcodec_open2(codec, decoder, nullptr) >= 0) {
    std::uint64_t samples = 0;
    bool failed = false;
    auto drain = [&] {
      for (;;) {
        const int got = avcodec_receive_frame(codec, frame);
        // The decoder wants another packet, or has been flushed dry; neither is a failure.
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
        if (got < 0) {
          failed = true;
          return;
        }
        // Counted per channel: a stereo frame of 1024 samples adds 1024, not 2048.
        samples += static_cast<std::uint64_t>(frame->nb_samples);
        av_frame_unref(frame);
      }
    };
    for (;;) {
      const int read = av_read_frame(format, packet);
      if (read == AVERROR_EOF) break;
      if (read < 0) {
        failed = true;
        break;
      }
      if (packet->stream_index == stream && avcodec_send_packet(codec, packet) < 0) failed = true;
      av_packet_unref(packet);
      if (failed) break;
      drain();
      if (failed) break;
    }
    if (!failed) {
      // A null packet makes the codec release the frames it holds back, which the count would
      // otherwise lack.
      avcodec_send_packet(codec, nullptr);
      drain();
    }
    if (!failed) result = samples;
  }
  // Every failure after opening also arrives here; these calls accept pointers that are still
  // null.
  avcodec_free_context(&codec);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avformat_close_input(&format);
  return result;
}

}  // namespace app_lib::audio::audio_check
