#include "support/synthetic_whisper_model.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <system_error>
#include <vector>

namespace brisel_core::test_support {

namespace {

// Layout constants of whisper.cpp's loader (src/whisper.cpp, whisper_model_load).
constexpr uint32_t kMagic = 0x67676d6c; // "ggml"
constexpr int32_t kFtypeF16 = 1;        // matrices f16, everything else f32
constexpr int32_t kTypeF32 = 0;
constexpr int32_t kTypeF16 = 1;
constexpr int32_t kSampleRate = 16000;
constexpr int32_t kFftBins = 400 / 2 + 1;
constexpr int32_t kFirstMultilingualVocab = 51865;

enum class Init { kOnes, kRandom };

struct Tensor {
  std::string name;
  std::vector<int32_t> ne; // ggml order: ne[0] varies fastest
  int32_t type;
  Init init;
};

// Appends the tensors of one attention, named as whisper.cpp looks them up; kind is "attn" or
// "cross_attn".
void add_attention(std::vector<Tensor> &out, const std::string &block, const std::string &kind,
                   int32_t state) {
  const std::string ln = block + "." + kind + "_ln.", attn = block + "." + kind + ".";
  out.push_back({ln + "weight", {state}, kTypeF32, Init::kOnes});
  out.push_back({ln + "bias", {state}, kTypeF32, Init::kRandom});
  out.push_back({attn + "query.weight", {state, state}, kTypeF16, Init::kRandom});
  out.push_back({attn + "query.bias", {state}, kTypeF32, Init::kRandom});
  out.push_back({attn + "key.weight", {state, state}, kTypeF16, Init::kRandom});
  out.push_back({attn + "value.weight", {state, state}, kTypeF16, Init::kRandom});
  out.push_back({attn + "value.bias", {state}, kTypeF32, Init::kRandom});
  out.push_back({attn + "out.weight", {state, state}, kTypeF16, Init::kRandom});
  out.push_back({attn + "out.bias", {state}, kTypeF32, Init::kRandom});
}

void add_mlp(std::vector<Tensor> &out, const std::string &block, int32_t state) {
  out.push_back({block + ".mlp_ln.weight", {state}, kTypeF32, Init::kOnes});
  out.push_back({block + ".mlp_ln.bias", {state}, kTypeF32, Init::kRandom});
  out.push_back({block + ".mlp.0.weight", {state, 4 * state}, kTypeF16, Init::kRandom});
  out.push_back({block + ".mlp.0.bias", {4 * state}, kTypeF32, Init::kRandom});
  out.push_back({block + ".mlp.2.weight", {4 * state, state}, kTypeF16, Init::kRandom});
  out.push_back({block + ".mlp.2.bias", {state}, kTypeF32, Init::kRandom});
}

std::vector<Tensor> model_tensors(const WhisperShape &s) {
  const int32_t a = s.n_audio_state, t = s.n_text_state;
  std::vector<Tensor> out = {
      {"encoder.positional_embedding", {a, s.n_audio_ctx}, kTypeF32, Init::kRandom},
      {"encoder.conv1.weight", {3, s.n_mels, a}, kTypeF16, Init::kRandom},
      {"encoder.conv1.bias", {1, a}, kTypeF32, Init::kRandom},
      {"encoder.conv2.weight", {3, a, a}, kTypeF16, Init::kRandom},
      {"encoder.conv2.bias", {1, a}, kTypeF32, Init::kRandom},
      {"encoder.ln_post.weight", {a}, kTypeF32, Init::kOnes},
      {"encoder.ln_post.bias", {a}, kTypeF32, Init::kRandom},
      {"decoder.positional_embedding", {t, s.n_text_ctx}, kTypeF32, Init::kRandom},
      {"decoder.token_embedding.weight", {t, s.n_vocab}, kTypeF16, Init::kRandom},
      {"decoder.ln.weight", {t}, kTypeF32, Init::kOnes},
      {"decoder.ln.bias", {t}, kTypeF32, Init::kRandom},
  };
  for (int32_t i = 0; i < s.n_audio_layer; ++i) {
    const std::string block = "encoder.blocks." + std::to_string(i);
    add_attention(out, block, "attn", a);
    add_mlp(out, block, a);
  }
  for (int32_t i = 0; i < s.n_text_layer; ++i) {
    const std::string block = "decoder.blocks." + std::to_string(i);
    add_attention(out, block, "attn", t);
    add_attention(out, block, "cross_attn", t);
    add_mlp(out, block, t);
  }
  return out;
}

// Slaney-style mel scale, as the published models' filter banks use: linear below 1 kHz,
// logarithmic above.
double hz_to_mel(double hz) {
  return hz < 1000.0 ? 3.0 * hz / 200.0 : 15.0 + 27.0 * std::log(hz / 1000.0) / std::log(6.4);
}

double mel_to_hz(double mel) {
  return mel < 15.0 ? 200.0 * mel / 3.0 : 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0);
}

// Triangular filters evenly spaced in mels up to the Nyquist frequency, each scaled to unit area.
std::vector<float> mel_filters(int32_t n_mels) {
  std::vector<double> edges(n_mels + 2);
  const double top = hz_to_mel(kSampleRate / 2.0);
  for (size_t i = 0; i < edges.size(); ++i) {
    edges[i] = mel_to_hz(top * i / (n_mels + 1));
  }
  std::vector<float> out(static_cast<size_t>(n_mels) * kFftBins);
  for (int32_t m = 0; m < n_mels; ++m) {
    const double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
    for (int32_t k = 0; k < kFftBins; ++k) {
      const double hz = k * (kSampleRate / 2.0) / (kFftBins - 1);
      const double rise = (hz - lo) / (mid - lo), fall = (hi - hz) / (hi - mid);
      const double weight = std::max(0.0, std::min(rise, fall));
      out[static_cast<size_t>(m) * kFftBins + k] = static_cast<float>(weight * 2.0 / (hi - lo));
    }
  }
  return out;
}

class Writer {
public:
  explicit Writer(const std::filesystem::path &path) : out_(path, std::ios::binary) {}
  bool ok() const { return out_.good(); }
  template <typename T> void put(const T &value) {
    out_.write(reinterpret_cast<const char *>(&value), sizeof value);
  }
  template <typename T> void put_all(const std::vector<T> &values) {
    out_.write(reinterpret_cast<const char *>(values.data()),
               static_cast<std::streamsize>(values.size() * sizeof(T)));
  }
  void put_text(const std::string &text) { out_.write(text.data(), static_cast<std::streamsize>(text.size())); }
  void close() { out_.close(); }

private:
  std::ofstream out_;
};

// Changes the values of a tensor before it is written; the random stream is the same either way.
using Adjust = std::function<void(const Tensor &, std::vector<float> &)>;

void write_tensor(Writer &w, const Tensor &tensor, std::mt19937 &random, const Adjust &adjust) {
  size_t count = 1;
  for (int32_t n : tensor.ne) {
    count *= static_cast<size_t>(n);
  }
  std::vector<float> values(count, 1.0f);
  if (tensor.init == Init::kRandom) {
    std::normal_distribution<float> normal(0.0f, 0.02f);
    for (float &v : values) {
      v = normal(random);
    }
  }
  if (adjust) {
    adjust(tensor, values);
  }
  w.put(static_cast<int32_t>(tensor.ne.size()));
  w.put(static_cast<int32_t>(tensor.name.size()));
  w.put(tensor.type);
  w.put_all(tensor.ne);
  w.put_text(tensor.name);
  if (tensor.type == kTypeF16) {
    std::vector<ggml_fp16_t> halves(count);
    ggml_fp32_to_fp16_row(values.data(), halves.data(), static_cast<int64_t>(count));
    w.put_all(halves);
  } else {
    w.put_all(values);
  }
}

} // namespace

std::string synthetic_whisper_token(int32_t id) {
  // The first 256 tokens are the single bytes, in the order of GPT-2's byte-level vocabulary that
  // Whisper inherits: printable Latin-1 first, then the rest. whisper.cpp relies on some of them,
  // such as " " at id 220.
  if (id < 256) {
    const auto printable = [](int b) {
      return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    };
    std::string order;
    for (bool first : {true, false}) {
      for (int b = 0; b < 256; ++b) {
        if (printable(b) == first) {
          order += static_cast<char>(b);
        }
      }
    }
    return order.substr(id, 1);
  }
  // Words of plain ASCII: random weights pick tokens at random, and their texts reach test output.
  return " w" + std::to_string(id);
}

std::expected<void, std::string> write_synthetic_whisper_model(const std::filesystem::path &path,
                                                               const WhisperShape &shape,
                                                               uint32_t seed) {
  if (shape.n_vocab < 51864 || shape.n_audio_state != shape.n_text_state) {
    return std::unexpected("not a Whisper shape whisper.cpp can load");
  }
  // Partial files must never look like models to a test that runs after a failed write.
  const std::filesystem::path part = path.string() + ".part";
  Writer w(part);
  w.put(kMagic);
  for (int32_t value : {shape.n_vocab, shape.n_audio_ctx, shape.n_audio_state, shape.n_audio_head,
                        shape.n_audio_layer, shape.n_text_ctx, shape.n_text_state, shape.n_text_head,
                        shape.n_text_layer, shape.n_mels, kFtypeF16}) {
    w.put(value);
  }

  w.put(shape.n_mels);
  w.put(kFftBins);
  w.put_all(mel_filters(shape.n_mels));

  // Only the text tokens are stored; whisper.cpp names the end-of-text token and everything after
  // it itself.
  const int32_t text_tokens = shape.n_vocab >= kFirstMultilingualVocab ? 50257 : 50256;
  w.put(text_tokens);
  for (int32_t id = 0; id < text_tokens; ++id) {
    const std::string token = synthetic_whisper_token(id);
    w.put(static_cast<uint32_t>(token.size()));
    w.put_text(token);
  }

  // The logits are the final layer norm's output times the token embeddings: a zero gain and a
  // bias along the end-of-text token's embedding make that token win every step by far.
  // A runner-up along its own embedding at half the weight scores about half as high, still far
  // above every other token.
  std::vector<float> end_of_text_row;
  std::vector<float> runner_up_row;
  Adjust adjust;
  if (shape.ends_at_once) {
    adjust = [&](const Tensor &tensor, std::vector<float> &values) {
      const auto state = static_cast<size_t>(shape.n_text_state);
      auto row_of = [&](int32_t id) {
        const auto row = static_cast<size_t>(id) * state;
        return std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(row),
                                  values.begin() + static_cast<std::ptrdiff_t>(row + state));
      };
      if (tensor.name == "decoder.token_embedding.weight") {
        end_of_text_row = row_of(text_tokens);
        if (shape.runner_up_token >= 0) {
          runner_up_row = row_of(shape.runner_up_token);
        }
      } else if (tensor.name == "decoder.ln.weight") {
        std::fill(values.begin(), values.end(), 0.0f);
      } else if (tensor.name == "decoder.ln.bias") {
        for (size_t i = 0; i < values.size(); ++i) {
          values[i] = 1000.0f * end_of_text_row[i] + (runner_up_row.empty() ? 0.0f : 500.0f * runner_up_row[i]);
        }
      }
    };
  }
  std::mt19937 random(seed);
  for (const Tensor &tensor : model_tensors(shape)) {
    write_tensor(w, tensor, random, adjust);
  }
  w.close();
  if (!w.ok()) {
    return std::unexpected("cannot write " + part.string());
  }
  std::error_code error;
  std::filesystem::rename(part, path, error);
  if (error) {
    return std::unexpected("cannot rename " + part.string() + ": " + error.message());
  }
  return {};
}

} // namespace brisel_core::test_support
