// The seam between the engine and whisper.cpp: load a model file into a context, run one
// recognition on it with a fresh state, hand back the raw segments and tokens. The engine builds
// the parameters, collects the tokens and assembles the text; a fake backend lets tests check all
// of that without a model.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::whisper_engine::whisper_engine {

// How a context is created.
struct ContextSettings {
  bool use_gpu = false;
  bool flash_attn = false;
  int gpu_device = 0;
  bool operator==(const ContextSettings&) const = default;
};

// The recognition parameters the engine chooses; everything else keeps whisper.cpp's defaults for
// beam search.
struct RecognitionSettings {
  int beam_size = 1;
  float patience = 1.0f;
  int n_threads = 2;
  std::optional<std::string> language{};  // absent: detect it
  bool translate = false;
  std::optional<std::string> initial_prompt{};
  float temperature = 0.3f;
  // When set, whisper.cpp polls it and ends the recognition early once it reads true.
  std::shared_ptr<std::atomic<bool>> abort_flag{};
};

struct RawToken {
  int id = 0;
  std::optional<std::string> text{};  // absent when it could not be read
  float probability = 0.0f;
};

struct RawSegment {
  std::optional<std::string> text{};  // absent when it could not be read
  std::vector<RawToken> tokens{};     // filled only when tokens were asked for
};

struct RawRecognition {
  int eot = 0;  // the end-of-text token id; every id from it up is a special token
  std::vector<RawSegment> segments{};
};

// The input contract of a recognition on whisper.cpp, kept by its model below for every caller
// (live chunks, stored audio, dictation, the pages' command): 16 kHz mono samples, at least
// kMinRecognitionSamples (100 ms) of them. whisper.cpp recognises nothing in less, and with no
// samples at all it runs its encoder over a state it never filled (whatever the heap held: a
// crash, or "failed with code -3"), so shorter audio answers no segments, that is empty text,
// without calling it. More than INT_MAX samples is an error.
inline constexpr std::size_t kMinRecognitionSamples = 1'600;

// One loaded model. Several recognitions may run on it at once, each with its own state.
class WhisperModel {
 public:
  virtual ~WhisperModel() = default;
  // Runs the whole recognition over 16 kHz mono samples; the error describes what failed. The
  // whisper.cpp model keeps the contract above.
  virtual std::expected<RawRecognition, std::string> recognize(const RecognitionSettings& settings, std::span<const float> audio,
                                                               bool with_tokens) = 0;
  // The most tokens of an initial prompt one recognition reads (of a longer one whisper.cpp keeps
  // the end); none when the model cannot tell, and then `count_tokens` means nothing.
  virtual std::optional<std::size_t> prompt_token_limit() const { return std::nullopt; }
  // The length of `text` in this model's own tokens.
  virtual std::size_t count_tokens(std::string_view text) const { return text.size(); }
};

class WhisperBackend {
 public:
  virtual ~WhisperBackend() = default;
  // Reads the whole model file into a new context; the error is whisper.cpp's reason, or what is
  // wrong with a file refused before whisper.cpp reads it (check_model_file).
  virtual std::expected<std::shared_ptr<WhisperModel>, std::string> load(const std::string& path, const ContextSettings& settings) = 0;
};

// The backend over whisper.cpp (its CPU back end on this build).
std::shared_ptr<WhisperBackend> whisper_cpp_backend();

// The abort callback handed to whisper.cpp: `user_data` points to the flag; a plain load.
bool abort_requested(void* user_data);

// Routes whisper.cpp's and ggml's own log lines into the program's log (errors and warnings at
// their level, the rest at debug). Call once at start-up.
void route_whisper_log();

}  // namespace app_lib::whisper_engine::whisper_engine
