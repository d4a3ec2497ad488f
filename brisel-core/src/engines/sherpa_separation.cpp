/*
 * Splits audio into speaker segments through the sherpa-onnx C interface. Creation obtains the
 * shared function table, checks both model files and only then builds the library object, which a
 * Handle keeps together with the table that must free it. Processing copies the library's segments
 * into a vector of our own and releases the library's memory before returning.
 */
#include "engines/sherpa_separation.h"

#include <cstdint>
#include <limits>

#include "engines/sherpa_onnx_api.h"
#include "engines/speaker_model_check.h"

namespace brisel_core::engines::sherpa_separation {

namespace so = sherpa_onnx;

// The library stays loaded for the process (shared_api): only the separation object is freed.
struct Separation::Handle {
  // The table is held by reference and must outlive the handle, since the destructor calls through
  // it.
  Handle(const so::Api& a, const so::SherpaOnnxOfflineSpeakerDiarization* s) : api(a), separation(s) {}
  const so::Api& api;
  const so::SherpaOnnxOfflineSpeakerDiarization* separation;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { api.SherpaOnnxDestroyOfflineSpeakerDiarization(separation); }
};

Separation::Separation(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defined here because deleting the Handle needs its complete type, which only this file has.
Separation::~Separation() = default;

std::expected<std::unique_ptr<Separation>, std::string> Separation::create(const std::string& segmentation_model,
                                                                           const std::string& embedding_model, const Settings& settings) {
  auto api = so::shared_api();
  if (!api) return std::unexpected(api.error());
  // The library is never handed a file whose metadata it would end the process on.
  if (auto fits = speaker_model_check::check_segmentation_model(segmentation_model); !fits) return std::unexpected(fits.error());
  if (auto fits = speaker_model_check::check_embedding_model(embedding_model); !fits) return std::unexpected(fits.error());
  // Zeroed first, so fields not set below keep 0: the library's default window shift, and no
  // confidence computed.
  so::SherpaOnnxOfflineSpeakerDiarizationConfig config{};
  // The model paths are borrowed from the arguments, which stay alive through the create call
  // below.
  config.segmentation.pyannote.model = segmentation_model.c_str();
  config.segmentation.num_threads = 1;
  config.segmentation.debug = 0;
  config.segmentation.provider = "cpu";
  config.embedding.model = embedding_model.c_str();
  config.embedding.num_threads = 1;
  config.embedding.debug = 0;
  config.embedding.provider = "cpu";
  // Not above 0, so no speaker count is fixed and the threshold decides which clusters join.
  config.clustering.num_clusters = -1;
  config.clustering.threshold = settings.threshold;
  config.min_duration_on = settings.min_duration_on;
  config.min_duration_off = settings.min_duration_off;
  const so::SherpaOnnxOfflineSpeakerDiarization* separation = nullptr;
  try {
    separation = (*api)->SherpaOnnxCreateOfflineSpeakerDiarization(&config);
  } catch (...) {
    // A model the runtime cannot parse throws through the C interface.
    separation = nullptr;
  }
  // Reached both when the library returns null and when it throws.
  if (!separation) return std::unexpected(std::string("sherpa-onnx refused the speaker separation models"));
  return std::unique_ptr<Separation>(new Separation(std::make_unique<Handle>(**api, separation)));
}

std::optional<std::vector<diarization::Segment>> Separation::process(std::span<const float> samples) {
  // The library takes a 32-bit count; a larger size would not survive the cast below.
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  const so::Api& api = handle_->api;
  const auto* result = api.SherpaOnnxOfflineSpeakerDiarizationProcess(handle_->separation, samples.data(), static_cast<std::int32_t>(samples.size()));
  if (!result) return std::nullopt;
  std::vector<diarization::Segment> segments;
  const std::int32_t count = api.SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result);
  // With no segments the result is an empty vector, which callers can tell from the nullopt of a
  // failed run.
  if (count > 0) {
    if (const auto* sorted = api.SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result)) {
      segments.reserve(static_cast<std::size_t>(count));
      for (std::int32_t i = 0; i < count; ++i) segments.push_back({sorted[i].start, sorted[i].end, sorted[i].speaker});
      // The values are copied by now, so the array can go; the result it came from is freed
      // separately.
      api.SherpaOnnxOfflineSpeakerDiarizationDestroySegment(sorted);
    }
  }
  api.SherpaOnnxOfflineSpeakerDiarizationDestroyResult(result);
  return segments;
}

}  // namespace brisel_core::engines::sherpa_separation
