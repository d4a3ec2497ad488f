#include "whisper_engine/model_file_check.h"

#include <ggml.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <limits>

namespace app_lib::whisper_engine::whisper_engine {
namespace {

using Result = std::expected<void, std::string>;

Result invalid(const std::string& what) { return std::unexpected("Invalid model file: " + what); }

// Reads the file front to back, never past its end.
class Reader {
 public:
  explicit Reader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    std::error_code ec;
    left_ = in_ ? std::filesystem::file_size(path, ec) : 0;
    if (ec) left_ = 0;
  }
  bool open() const { return static_cast<bool>(in_); }
  std::uint64_t left() const { return left_; }

  bool read(void* out, std::uint64_t n) {
    if (n > left_) return false;
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (!in_) return false;
    left_ -= n;
    return true;
  }
  template <typename T>
  bool read(T& value) {
    return read(&value, sizeof value);
  }
  bool skip(std::uint64_t n) {
    if (n > left_) return false;
    // A short skip is read through the stream's buffer: a seek drops the buffer, and the next read
    // costs two system calls (the vocabulary alone is some fifty thousand short skips).
    if (n <= scratch_.size()) {
      in_.read(scratch_.data(), static_cast<std::streamsize>(n));
    } else {
      in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    }
    if (!in_) return false;
    left_ -= n;
    return true;
  }

 private:
  std::ifstream in_;
  std::uint64_t left_ = 0;
  std::array<char, 4096> scratch_{};
};

// The weight types the file's header may name: those whisper.cpp maps to a tensor type. It
// asserts (ending the process) on any other.
bool known_weight_type(std::int32_t ftype) {
  switch (ftype) {
    case GGML_FTYPE_ALL_F32:
    case GGML_FTYPE_MOSTLY_F16:
    case GGML_FTYPE_MOSTLY_BF16:
    case GGML_FTYPE_MOSTLY_Q4_0:
    case GGML_FTYPE_MOSTLY_Q4_1:
    case GGML_FTYPE_MOSTLY_Q1_0:
    case GGML_FTYPE_MOSTLY_Q5_0:
    case GGML_FTYPE_MOSTLY_Q5_1:
    case GGML_FTYPE_MOSTLY_Q8_0:
    case GGML_FTYPE_MOSTLY_MXFP4:
    case GGML_FTYPE_MOSTLY_NVFP4:
    case GGML_FTYPE_MOSTLY_Q2_K:
    case GGML_FTYPE_MOSTLY_Q3_K:
    case GGML_FTYPE_MOSTLY_Q4_K:
    case GGML_FTYPE_MOSTLY_Q5_K:
    case GGML_FTYPE_MOSTLY_Q6_K:
    case GGML_FTYPE_MOSTLY_IQ2_XXS:
    case GGML_FTYPE_MOSTLY_IQ2_XS:
    case GGML_FTYPE_MOSTLY_IQ3_XXS:
    case GGML_FTYPE_MOSTLY_IQ1_S:
    case GGML_FTYPE_MOSTLY_IQ1_M:
    case GGML_FTYPE_MOSTLY_IQ4_NL:
    case GGML_FTYPE_MOSTLY_IQ4_XS:
    case GGML_FTYPE_MOSTLY_IQ3_S:
    case GGML_FTYPE_MOSTLY_IQ2_S: return true;
    default: return false;
  }
}

// A tensor type ggml can size: in range, and not one of the retired types without a block.
bool known_tensor_type(std::int32_t type) {
  return type >= 0 && type < GGML_TYPE_COUNT && ggml_blck_size(static_cast<ggml_type>(type)) > 0 &&
         ggml_type_size(static_cast<ggml_type>(type)) > 0;
}

struct Shape {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head, n_text_layer,
      n_mels, ftype;
};

// whisper.cpp's special tokens sit at fixed ids up to this one.
constexpr std::int32_t kLeastVocabulary = 51864;

Result check_shape(const Shape& s) {
  const std::array<std::pair<const char*, std::int32_t>, 10> sizes = {{{"n_vocab", s.n_vocab},
                                                                        {"n_audio_ctx", s.n_audio_ctx},
                                                                        {"n_audio_state", s.n_audio_state},
                                                                        {"n_audio_head", s.n_audio_head},
                                                                        {"n_audio_layer", s.n_audio_layer},
                                                                        {"n_text_ctx", s.n_text_ctx},
                                                                        {"n_text_state", s.n_text_state},
                                                                        {"n_text_head", s.n_text_head},
                                                                        {"n_text_layer", s.n_text_layer},
                                                                        {"n_mels", s.n_mels}}};
  for (const auto& [name, value] : sizes) {
    if (value <= 0) return invalid(std::string(name) + " is " + std::to_string(value));
  }
  if (s.n_vocab < kLeastVocabulary) return invalid("a vocabulary of " + std::to_string(s.n_vocab) + " tokens is too small");
  if (s.n_text_state != s.n_audio_state) return invalid("the text and audio widths differ");
  if (s.n_audio_state % s.n_audio_head != 0 || s.n_text_state % s.n_text_head != 0) return invalid("the widths do not split into the heads");
  if (s.ftype < 0 || !known_weight_type(s.ftype % GGML_QNT_VERSION_FACTOR)) return invalid("unknown weight type " + std::to_string(s.ftype));
  return {};
}

// One tensor's header and the skip over its data.
Result check_tensor(Reader& in, std::uint64_t index) {
  const std::string which = "tensor " + std::to_string(index);
  std::int32_t n_dims = 0, name_length = 0, type = 0;
  if (!in.read(n_dims) || !in.read(name_length) || !in.read(type)) return invalid("it ends inside its tensors");
  if (n_dims < 1 || n_dims > 4) return invalid(which + " has " + std::to_string(n_dims) + " dimensions");
  if (name_length < 1 || name_length > 1024) return invalid(which + " has a name of " + std::to_string(name_length) + " bytes");
  if (!known_tensor_type(type)) return invalid(which + " has unknown type " + std::to_string(type));
  std::int64_t elements = 1;
  for (std::int32_t i = 0; i < n_dims; ++i) {
    std::int32_t extent = 0;
    if (!in.read(extent)) return invalid("it ends inside its tensors");
    if (extent <= 0) return invalid(which + " has an extent of " + std::to_string(extent));
    elements *= extent;
    // whisper.cpp counts a tensor's elements in 32 bits.
    if (elements > std::numeric_limits<std::int32_t>::max()) return invalid(which + " is too large");
  }
  const auto block = ggml_blck_size(static_cast<ggml_type>(type));
  if (elements % block != 0) return invalid(which + " does not fill its blocks");
  const auto bytes = static_cast<std::uint64_t>(elements / block) * ggml_type_size(static_cast<ggml_type>(type));
  if (!in.skip(static_cast<std::uint64_t>(name_length)) || !in.skip(bytes)) return invalid("it ends inside its tensors");
  return {};
}

}  // namespace

Result check_model_file(const std::filesystem::path& path) {
  Reader in(path);
  if (!in.open()) return invalid("it cannot be read");
  std::uint32_t magic = 0;
  if (!in.read(magic) || magic != GGML_FILE_MAGIC) return invalid("it is not a ggml Whisper model");

  Shape shape{};
  for (std::int32_t* field : {&shape.n_vocab, &shape.n_audio_ctx, &shape.n_audio_state, &shape.n_audio_head, &shape.n_audio_layer,
                              &shape.n_text_ctx, &shape.n_text_state, &shape.n_text_head, &shape.n_text_layer, &shape.n_mels, &shape.ftype}) {
    if (!in.read(*field)) return invalid("it ends inside its header");
  }
  if (auto checked = check_shape(shape); !checked) return checked;

  std::int32_t n_mel = 0, n_fft = 0;
  if (!in.read(n_mel) || !in.read(n_fft) || n_mel < 0 || n_fft < 0) return invalid("it ends inside its mel filters");
  if (!in.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * sizeof(float))) {
    return invalid("it ends inside its mel filters");
  }

  std::int32_t n_words = 0;
  if (!in.read(n_words) || n_words < 0) return invalid("it ends inside its vocabulary");
  for (std::int32_t i = 0; i < n_words; ++i) {
    std::uint32_t length = 0;
    if (!in.read(length) || !in.skip(length)) return invalid("it ends inside its vocabulary");
  }

  // The encoder's 7 tensors and 15 per layer, the decoder's 4 and 24 per layer.
  const std::uint64_t needed = 11 + 15 * static_cast<std::uint64_t>(shape.n_audio_layer) + 24 * static_cast<std::uint64_t>(shape.n_text_layer);
  std::uint64_t tensors = 0;
  while (in.left() > 0) {
    if (auto checked = check_tensor(in, tensors); !checked) return checked;
    ++tensors;
  }
  if (tensors != needed) return invalid("it holds " + std::to_string(tensors) + " tensors where the model needs " + std::to_string(needed));
  return {};
}

}  // namespace app_lib::whisper_engine::whisper_engine
