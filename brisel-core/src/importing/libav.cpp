/*
 * Binds FFmpeg functions at run time instead of link time. Four accessors each hold one library,
 * load() asks them in turn for an error, and the macro below turns every listed function into a
 * global C definition that picks its accessor by the macro's first argument, fetches the real
 * pointer and passes the arguments on unchanged. The shared state is those four library objects
 * plus one pointer per forwarder. open_container calls load() before its first FFmpeg call and
 * leaves if it fails, so route_libav_log does not spend its one-time setup on forwarders that do
 * nothing.
 */
#include "importing/libav.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <cerrno>

#include "process/deferred_library.h"

namespace brisel_core::importing::libav {
namespace {

// The major versions the headers were written for: a library of another major version has other
// structures, so only these names are loaded.
process::DeferredLibrary& util() {
  // A local static is built on the first call, once even when threads race for it, so nothing is
  // constructed at program start. AV_STRINGIFY expands the macro before quoting it: were the major
  // 7, the two literals would join into "libavutil.so.7".
  static process::DeferredLibrary library("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR));
  return library;
}
// Each library has a major number of its own, so the macro must be the one that belongs to the
// name beside it. The accessor's name is also the token its BRISEL_LIBAV_FORWARD lines pass; the
// two change together.
process::DeferredLibrary& swresample() {
  static process::DeferredLibrary library("libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR));
  return library;
}
// Packets cross between libraries: av_packet_alloc from here creates the AVPacket that
// av_read_frame from libavformat fills, so both majors have to come from one set of headers.
process::DeferredLibrary& codec() {
  static process::DeferredLibrary library("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR));
  return library;
}
// open_container writes pb, flags, io_open and format_whitelist straight into the AVFormatContext
// this library allocates. Those writes use the headers' field offsets, which hold only for the
// headers' own major.
process::DeferredLibrary& format() {
  static process::DeferredLibrary library("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR));
  return library;
}

}  // namespace

// Checks whole libraries, not the functions looked up in them. A lookup that yields null is met in
// its own forwarder, whose static keeps the null, so that function goes on returning its failure
// value for the rest of the process.
std::expected<void, std::string> load() {
  // The list holds the accessors' addresses, so a library object comes into being only when its
  // turn comes. The order follows the dependencies: the other three need libavutil, libavcodec
  // also uses libswresample, and libavformat uses libavcodec. Trouble with a base library is
  // therefore met before that of its users.
  for (auto* library : {&util, &swresample, &codec, &format}) {
    // An empty text means success. The first failure ends the loop, so the caller gets one reason,
    // not up to four.
    if (const std::string& error = library().error(); !error.empty()) {
      // open_container passes this text on unchanged as a ContainerFailure::Failed, so it has to
      // make sense on its own.
      return std::unexpected("the media libraries could not be loaded: " + error);
    }
  }
  return {};
}

}  // namespace brisel_core::importing::libav

// The forwarders. Each definition must agree with the library header's declaration, which the
// compiler checks; the function is looked up on its first call, and a forwarder whose library
// cannot be loaded answers as the function does on failure.
#define BRISEL_LIBAV_FORWARD(library, ret, name, params, args, failed)                                        \
  extern "C" ret name params {                                                                             \
    static const auto fn = brisel_core::importing::libav::library().function<decltype(&name)>(#name);         \
    if (!fn) return failed;                                                                                  \
    return fn args;                                                                                          \
  }

namespace {
// AVERROR negates the errno value, so tests such as open_container's rc < 0 and score < 0 take
// this for a failure. Forwarders with another convention give their own value:
// av_channel_layout_compare answers -1, as 0 would mean equal layouts, and avcodec_get_name a real
// string. When av_strerror returns this it leaves the buffer untouched, and av_error_text then
// yields an empty text from its zeroed array.
constexpr int kUnavailable = AVERROR(ENOSYS);
}  // namespace

// libavutil
BRISEL_LIBAV_FORWARD(util, void*, av_malloc, (size_t size), (size), nullptr)
BRISEL_LIBAV_FORWARD(util, void, av_free, (void* ptr), (ptr), )
BRISEL_LIBAV_FORWARD(util, void, av_freep, (void* ptr), (ptr), )
BRISEL_LIBAV_FORWARD(util, char*, av_strdup, (const char* s), (s), nullptr)
BRISEL_LIBAV_FORWARD(util, int, av_strerror, (int errnum, char* errbuf, size_t errbuf_size), (errnum, errbuf, errbuf_size), kUnavailable)
BRISEL_LIBAV_FORWARD(util, void, av_log_set_level, (int level), (level), )
BRISEL_LIBAV_FORWARD(util, void, av_log_set_callback, (void (*callback)(void*, int, const char*, va_list)), (callback), )
BRISEL_LIBAV_FORWARD(util, int, av_log_format_line2,
                     (void* ptr, int level, const char* fmt, va_list vl, char* line, int line_size, int* print_prefix),
                     (ptr, level, fmt, vl, line, line_size, print_prefix), kUnavailable)
BRISEL_LIBAV_FORWARD(util, AVFrame*, av_frame_alloc, (void), (), nullptr)
BRISEL_LIBAV_FORWARD(util, void, av_frame_free, (AVFrame** frame), (frame), )
BRISEL_LIBAV_FORWARD(util, void, av_frame_unref, (AVFrame* frame), (frame), )
BRISEL_LIBAV_FORWARD(util, int, av_channel_layout_compare, (const AVChannelLayout* chl, const AVChannelLayout* chl1), (chl, chl1), -1)
BRISEL_LIBAV_FORWARD(util, int, av_channel_layout_copy, (AVChannelLayout* dst, const AVChannelLayout* src), (dst, src), kUnavailable)
BRISEL_LIBAV_FORWARD(util, void, av_channel_layout_default, (AVChannelLayout* ch_layout, int nb_channels), (ch_layout, nb_channels), )
BRISEL_LIBAV_FORWARD(util, void, av_channel_layout_uninit, (AVChannelLayout* channel_layout), (channel_layout), )

// libswresample
BRISEL_LIBAV_FORWARD(swresample, int, swr_alloc_set_opts2,
                     (SwrContext** ps, AVChannelLayout* out_ch_layout, enum AVSampleFormat out_sample_fmt, int out_sample_rate,
                      AVChannelLayout* in_ch_layout, enum AVSampleFormat in_sample_fmt, int in_sample_rate, int log_offset,
                      void* log_ctx),
                     (ps, out_ch_layout, out_sample_fmt, out_sample_rate, in_ch_layout, in_sample_fmt, in_sample_rate, log_offset, log_ctx),
                     kUnavailable)
BRISEL_LIBAV_FORWARD(swresample, int, swr_init, (SwrContext* s), (s), kUnavailable)
BRISEL_LIBAV_FORWARD(swresample, void, swr_free, (SwrContext** s), (s), )
BRISEL_LIBAV_FORWARD(swresample, int, swr_convert, (SwrContext* s, uint8_t** out, int out_count, const uint8_t** in, int in_count),
                     (s, out, out_count, in, in_count), kUnavailable)
BRISEL_LIBAV_FORWARD(swresample, int, swr_get_out_samples, (SwrContext* s, int in_samples), (s, in_samples), kUnavailable)

// libavcodec
BRISEL_LIBAV_FORWARD(codec, AVPacket*, av_packet_alloc, (void), (), nullptr)
BRISEL_LIBAV_FORWARD(codec, void, av_packet_free, (AVPacket** pkt), (pkt), )
BRISEL_LIBAV_FORWARD(codec, void, av_packet_unref, (AVPacket* pkt), (pkt), )
BRISEL_LIBAV_FORWARD(codec, uint8_t*, av_packet_get_side_data, (const AVPacket* pkt, enum AVPacketSideDataType type, size_t* size),
                     (pkt, type, size), nullptr)
BRISEL_LIBAV_FORWARD(codec, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id), nullptr)
BRISEL_LIBAV_FORWARD(codec, const char*, avcodec_get_name, (enum AVCodecID id), (id), "unknown")
BRISEL_LIBAV_FORWARD(codec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec), nullptr)
BRISEL_LIBAV_FORWARD(codec, void, avcodec_free_context, (AVCodecContext** avctx), (avctx), )
BRISEL_LIBAV_FORWARD(codec, int, avcodec_parameters_to_context, (AVCodecContext* codec, const AVCodecParameters* par), (codec, par),
                     kUnavailable)
BRISEL_LIBAV_FORWARD(codec, int, avcodec_open2, (AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options),
                     (avctx, codec, options), kUnavailable)
BRISEL_LIBAV_FORWARD(codec, int, avcodec_send_packet, (AVCodecContext* avctx, const AVPacket* avpkt), (avctx, avpkt), kUnavailable)
BRISEL_LIBAV_FORWARD(codec, int, avcodec_receive_frame, (AVCodecContext* avctx, AVFrame* frame), (avctx, frame), kUnavailable)

// libavformat
BRISEL_LIBAV_FORWARD(format, AVFormatContext*, avformat_alloc_context, (void), (), nullptr)
BRISEL_LIBAV_FORWARD(format, void, avformat_free_context, (AVFormatContext* s), (s), )
BRISEL_LIBAV_FORWARD(format, int, avformat_open_input,
                     (AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options), (ps, url, fmt, options),
                     kUnavailable)
BRISEL_LIBAV_FORWARD(format, int, avformat_find_stream_info, (AVFormatContext* ic, AVDictionary** options), (ic, options), kUnavailable)
BRISEL_LIBAV_FORWARD(format, void, avformat_close_input, (AVFormatContext** s), (s), )
BRISEL_LIBAV_FORWARD(format, int, av_find_best_stream,
                     (AVFormatContext* ic, enum AVMediaType type, int wanted_stream_nb, int related_stream, const AVCodec** decoder_ret,
                      int flags),
                     (ic, type, wanted_stream_nb, related_stream, decoder_ret, flags), kUnavailable)
BRISEL_LIBAV_FORWARD(format, int, av_read_frame, (AVFormatContext* s, AVPacket* pkt), (s, pkt), kUnavailable)
BRISEL_LIBAV_FORWARD(format, int, av_seek_frame, (AVFormatContext* s, int stream_index, int64_t timestamp, int flags),
                     (s, stream_index, timestamp, flags), kUnavailable)
BRISEL_LIBAV_FORWARD(format, int, av_probe_input_buffer2,
                     (AVIOContext* pb, const AVInputFormat** fmt, const char* url, void* logctx, unsigned int offset,
                      unsigned int max_probe_size),
                     (pb, fmt, url, logctx, offset, max_probe_size), kUnavailable)
BRISEL_LIBAV_FORWARD(format, AVIOContext*, avio_alloc_context,
                     (unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                      int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
                      int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
                      int64_t (*seek)(void* opaque, int64_t offset, int whence)),
                     (buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek), nullptr)
BRISEL_LIBAV_FORWARD(format, void, avio_context_free, (AVIOContext** s), (s), )
