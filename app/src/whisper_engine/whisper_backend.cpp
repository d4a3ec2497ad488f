/*
 * Runs whisper.cpp behind the backend interface. Loading checks the file, reads it into a context
 * and hands that to a model object, which frees it at its end. Each recognition makes its own
 * state over the shared context and copies text and tokens out before the state is freed, so
 * results do not depend on library memory. The abort callback and the log handler are the two
 * places where whisper.cpp calls back into the program.
 */
#include "whisper_engine/whisper_backend.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "log/log.h"
#include "text/unicode.h"
#include "whisper_engine/model_file_check.h"
#include "whisper_engine/whisper_cpp_params.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine::whisper_engine {
namespace {

// A single token may hold only part of a multi-byte character, so its bytes need not be valid
// UTF-8 on their own.
std::optional<std::string> text_of(const char* text) {
  if (!text) return std::nullopt;
  return brisel_core::text::replace_invalid_utf8(text);
}

// Sole owner of the context, which must not be null. Whoever runs a recognition has to keep the
// model alive until it returns.
class WhisperCppModel final : public WhisperModel {
 public:
  explicit WhisperCppModel(whisper_context* context) : context_(context) {}
  ~WhisperCppModel() override { whisper_free(context_); }

  std::expected<RawRecognition, std::string> recognize(const RecognitionSettings& settings, std::span<const float> audio,
                                                       bool with_tokens) override {
    // 1599 samples give an empty success, 1600 go to whisper.cpp.
    if (audio.size() < kMinRecognitionSamples) return RawRecognition{};
    // The library takes the sample count as an int, so a larger one would be cut by the cast
    // below.
    if (audio.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("audio too long for one recognition");
    std::unique_ptr<whisper_state, decltype(&whisper_free_state)> state(whisper_init_state(context_), &whisper_free_state);
    if (!state) return std::unexpected("failed to create a recognition state");
    // The record points into settings, which therefore has to outlive the call below.
    const whisper_full_params params = to_whisper_full_params(settings);
    const int rc = whisper_full_with_state(context_, state.get(), params, audio.data(), static_cast<int>(audio.size()));
    if (rc != 0) return std::unexpected("whisper.cpp recognition failed with code " + std::to_string(rc));

    RawRecognition out{.eot = whisper_token_eot(context_)};
    const int n_segments = whisper_full_n_segments_from_state(state.get());
    // A negative count would turn into a huge size in the cast.
    out.segments.reserve(static_cast<std::size_t>(std::max(n_segments, 0)));
    for (int i = 0; i < n_segments; ++i) {
      RawSegment segment{.text = text_of(whisper_full_get_segment_text_from_state(state.get(), i))};
      if (with_tokens) {
        const int n_tokens = whisper_full_n_tokens_from_state(state.get(), i);
        for (int j = 0; j < n_tokens; ++j) {
          segment.tokens.push_back(RawToken{.id = whisper_full_get_token_id_from_state(state.get(), i, j),
                                            .text = text_of(whisper_full_get_token_text_from_state(context_, state.get(), i, j)),
                                            .probability = whisper_full_get_token_p_from_state(state.get(), i, j)});
        }
      }
      out.segments.push_back(std::move(segment));
    }
    return out;
  }

  // whisper.cpp gives a prompt half the text context, less the token that marks it as past text.
  std::optional<std::size_t> prompt_token_limit() const override {
    // A text context of 448 gives 448 / 2 - 1 = 223 tokens; the lower bound keeps a tiny context
    // from going negative.
    return static_cast<std::size_t>(std::max(whisper_n_text_ctx(context_) / 2 - 1, 0));
  }

  std::size_t count_tokens(std::string_view text) const override {
    // The tokenizer takes a C string, and never makes more tokens than the text has bytes.
    const std::string copy(text);
    // The extra element keeps the buffer non-empty for an empty text.
    std::vector<whisper_token> tokens(copy.size() + 1);
    const int n = whisper_tokenize(context_, copy.c_str(), tokens.data(), static_cast<int>(std::min<std::size_t>(tokens.size(), INT_MAX)));
    // A negative answer means the buffer was too small, and its size is the number needed: -5
    // counts as 5.
    return static_cast<std::size_t>(n < 0 ? -n : n);
  }

 private:
  whisper_context* context_;
};

class WhisperCppBackend final : public WhisperBackend {
 public:
  std::expected<std::shared_ptr<WhisperModel>, std::string> load(const std::string& path, const ContextSettings& settings) override {
    // whisper.cpp ends the process on some malformed files: it only ever reads one that passed.
    if (auto checked = check_model_file(path); !checked) return std::unexpected(checked.error());
    // No default state: every recognition makes its own, so one would only hold memory.
    whisper_context* context = whisper_init_from_file_with_params_no_state(path.c_str(), to_whisper_context_params(settings));
    if (!context) return std::unexpected("whisper.cpp could not read the model file (see its log lines)");
    return std::make_shared<WhisperCppModel>(context);
  }
};

// Line ends are stripped because the program's log takes whole lines; a text of nothing but line
// ends is dropped.
void forward_log(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  switch (level) {
    case GGML_LOG_LEVEL_ERROR: brisel_core::log::error(kTarget, "whisper.cpp: {}", line); break;
    case GGML_LOG_LEVEL_WARN: brisel_core::log::warn(kTarget, "whisper.cpp: {}", line); break;
    default: brisel_core::log::debug(kTarget, "whisper.cpp: {}", line); break;
  }
}

}  // namespace

// The cast is unchecked, so user_data must point to a std::atomic<bool>. Relaxed order is enough,
// as the flag announces no other data.
bool abort_requested(void* user_data) {
  return static_cast<const std::atomic<bool>*>(user_data)->load(std::memory_order_relaxed);
}

// The backend has no state of its own, so one instance serves every caller; the static is
// initialised once even with several threads.
std::shared_ptr<WhisperBackend> whisper_cpp_backend() {
  static const auto backend = std::make_shared<WhisperCppBackend>();
  return backend;
}

void route_whisper_log() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(&forward_log, nullptr); });
}

}  // namespace app_lib::whisper_engine::whisper_engine
