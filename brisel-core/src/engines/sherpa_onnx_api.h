// The part of sherpa-onnx's C interface that Brisel calls, loaded at run time.
//
// sherpa-onnx ships as a prebuilt libsherpa-onnx-c-api.so with its own ONNX Runtime (1.28.2), while
// Brisel links ONNX Runtime 1.29.0 itself. Linking sherpa-onnx normally would put both runtimes in
// the global symbol scope at start-up; loading it with dlopen(RTLD_LOCAL) keeps its runtime private to
// it, and its versioned OrtGetApiBase keeps ours from being picked up by mistake.
//
// No header ships with the library, so the functions are declared here by hand. The declarations are
// only right for the release named by kVersion: load() refuses any other release, and a new release
// means re-checking every declaration below against that release's c-api.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace brisel_core::engines::sherpa_onnx {

// The sherpa-onnx release whose C interface this file declares.
inline constexpr std::string_view kVersion = "2.0.3";

// --- Records of the C interface, as the kVersion release lays them out ---
//
// Field names are the library's. Where 2.0.3 added fields to an older record, they are kept in
// place (zero picks the library's default); the static_asserts below hold the offsets the 2.0.3
// library reads.

// Speaker separation: the pyannote segmentation model.
struct SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig {
  const char *model;
  float window_shift_ratio; // of the 10 s window; 0 gives the library's 0.1
};

struct SherpaOnnxOfflineSpeakerSegmentationModelConfig {
  SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig pyannote;
  int32_t num_threads;
  int32_t debug;
  const char *provider;
};

// The speaker-embedding model, for the separation and for the extractor alike.
struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
  const char *model;
  int32_t num_threads;
  int32_t debug;
  const char *provider;
};

struct SherpaOnnxFastClusteringConfig {
  int32_t num_clusters; // above 0: that many speakers, and the threshold is ignored
  float threshold;      // distance under which clusters join
};

struct SherpaOnnxOfflineSpeakerDiarizationConfig {
  SherpaOnnxOfflineSpeakerSegmentationModelConfig segmentation;
  SherpaOnnxSpeakerEmbeddingExtractorConfig embedding;
  SherpaOnnxFastClusteringConfig clustering;
  int32_t compute_confidence; // 0: segments carry no confidence
  float min_duration_on;      // seconds; shorter segments are dropped
  float min_duration_off;     // seconds; shorter gaps of one speaker are closed
};

struct SherpaOnnxOfflineSpeakerDiarizationSegment {
  float start; // seconds
  float end;
  int32_t speaker;
  float confidence;
};

// Opaque objects of the library.
struct SherpaOnnxOfflineSpeakerDiarization;
struct SherpaOnnxOfflineSpeakerDiarizationResult;
struct SherpaOnnxSpeakerEmbeddingExtractor;
struct SherpaOnnxOnlineStream;

static_assert(sizeof(SherpaOnnxOfflineSpeakerSegmentationModelConfig) == 0x20);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding) == 0x20);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, clustering) == 0x38);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, compute_confidence) == 0x40);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_off) == 0x48);
static_assert(sizeof(SherpaOnnxSpeakerEmbeddingExtractorConfig) == 0x18);
static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationSegment) == 0x10);

// Every function Brisel resolves, as (name, return type, parameter list). To call another function,
// add it here with the signature of the kVersion release; load() then resolves it and refuses a
// library that lacks it. Objects a Create or Compute function returns are freed by the matching
// Destroy function.
#define BRISEL_SHERPA_ONNX_FUNCTIONS(X)                                                              \
  X(SherpaOnnxGetVersionStr, const char *, (void))                                                   \
  X(SherpaOnnxGetOnnxruntimeVersionStr, const char *, (void))                                        \
  /* Speaker separation; Create gives null when the configuration does not validate. */            \
  X(SherpaOnnxCreateOfflineSpeakerDiarization, const SherpaOnnxOfflineSpeakerDiarization *,         \
    (const SherpaOnnxOfflineSpeakerDiarizationConfig *config))                                       \
  X(SherpaOnnxDestroyOfflineSpeakerDiarization, void,                                                \
    (const SherpaOnnxOfflineSpeakerDiarization *sd))                                                 \
  X(SherpaOnnxOfflineSpeakerDiarizationProcess, const SherpaOnnxOfflineSpeakerDiarizationResult *,  \
    (const SherpaOnnxOfflineSpeakerDiarization *sd, const float *samples, int32_t n))                \
  X(SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments, int32_t,                                \
    (const SherpaOnnxOfflineSpeakerDiarizationResult *r))                                            \
  /* An array of GetNumSegments entries, sorted by start. */                                        \
  X(SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime,                                        \
    const SherpaOnnxOfflineSpeakerDiarizationSegment *,                                              \
    (const SherpaOnnxOfflineSpeakerDiarizationResult *r))                                            \
  X(SherpaOnnxOfflineSpeakerDiarizationDestroySegment, void,                                         \
    (const SherpaOnnxOfflineSpeakerDiarizationSegment *s))                                           \
  X(SherpaOnnxOfflineSpeakerDiarizationDestroyResult, void,                                          \
    (const SherpaOnnxOfflineSpeakerDiarizationResult *r))                                            \
  /* The speaker-embedding extractor and its streams. */                                            \
  X(SherpaOnnxCreateSpeakerEmbeddingExtractor, const SherpaOnnxSpeakerEmbeddingExtractor *,         \
    (const SherpaOnnxSpeakerEmbeddingExtractorConfig *config))                                       \
  X(SherpaOnnxDestroySpeakerEmbeddingExtractor, void,                                                \
    (const SherpaOnnxSpeakerEmbeddingExtractor *p))                                                  \
  X(SherpaOnnxSpeakerEmbeddingExtractorDim, int32_t, (const SherpaOnnxSpeakerEmbeddingExtractor *p)) \
  X(SherpaOnnxSpeakerEmbeddingExtractorCreateStream, const SherpaOnnxOnlineStream *,                 \
    (const SherpaOnnxSpeakerEmbeddingExtractor *p))                                                  \
  /* 1 when the stream holds enough audio for an embedding. */                                      \
  X(SherpaOnnxSpeakerEmbeddingExtractorIsReady, int32_t,                                             \
    (const SherpaOnnxSpeakerEmbeddingExtractor *p, const SherpaOnnxOnlineStream *s))                 \
  /* Dim floats. */                                                                                  \
  X(SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding, const float *,                              \
    (const SherpaOnnxSpeakerEmbeddingExtractor *p, const SherpaOnnxOnlineStream *s))                 \
  X(SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding, void, (const float *v))                     \
  X(SherpaOnnxOnlineStreamAcceptWaveform, void,                                                      \
    (const SherpaOnnxOnlineStream *stream, int32_t sample_rate, const float *samples, int32_t n))    \
  X(SherpaOnnxOnlineStreamInputFinished, void, (const SherpaOnnxOnlineStream *stream))               \
  X(SherpaOnnxDestroyOnlineStream, void, (const SherpaOnnxOnlineStream *stream))

// The resolved functions. Pointers into the loaded library: valid while the Library that gave them
// lives.
struct Api {
#define BRISEL_SHERPA_ONNX_DECLARE(name, ret, params) ret(*name) params = nullptr;
  BRISEL_SHERPA_ONNX_FUNCTIONS(BRISEL_SHERPA_ONNX_DECLARE)
#undef BRISEL_SHERPA_ONNX_DECLARE
};

// A loaded sherpa-onnx together with its ONNX Runtime. Unloads both when destroyed; move-only.
class Library {
public:
  Library(Library &&) noexcept = default;
  Library &operator=(Library &&) noexcept = default;
  ~Library() = default;

  // The resolved functions; they stay valid while this Library lives.
  const Api &api() const { return api_; }

private:
  struct Closer {
    void operator()(void *handle) const;
  };
  using Handle = std::unique_ptr<void, Closer>;

  Library(Handle runtime, Handle sherpa, const Api &api);
  friend std::expected<Library, std::string> load(const std::filesystem::path &dir);

  // Declared before sherpa_ so that it is closed after it: sherpa-onnx depends on it.
  Handle runtime_;
  Handle sherpa_;
  Api api_;
};

// The folder Brisel ships sherpa-onnx in: <folder of the running program>/../lib/sherpa-onnx.
std::filesystem::path default_dir();

// Loads <dir>/libonnxruntime.so, then <dir>/libsherpa-onnx-c-api.so, checks the release is kVersion
// and resolves every function of Api. The caller owns the returned Library. On failure nothing stays
// loaded and the error is a sentence to show the user.
std::expected<Library, std::string> load(const std::filesystem::path &dir = default_dir());

// The library of default_dir(), loaded at the first call and kept for the rest of the process, so
// that each model load does not also load the library. A failed load is tried again by the next
// call. Safe from any thread.
std::expected<const Api *, std::string> shared_api();

} // namespace brisel_core::engines::sherpa_onnx
