#include "whisper_engine/model_file_check.h"

#include <ggml.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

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
// whisper.cpp computes its spectrogram over 400-sample frames: 201 frequency bins, which every
// row of the file's mel filters must span.
constexpr std::int32_t kFftBins = 400 / 2 + 1;

// Each field within what whisper.cpp's code assumes of it, which is what the published models
// span: its graphs have room for at most 32 layers a side (one more ends the process when the
// graph is built), a text context must hold the start sequence and a prompt with room to decode
// after them (every published model has 448; below 16 the first recognition reads past its
// buffers), the audio context is that of a 30 s window at most, and the special tokens sit at
// fixed ids of the three published vocabulary sizes.
struct Bound {
  const char* name;
  std::int32_t value, least, most;
};

Result check_shape(const Shape& s) {
  const std::array<Bound, 10> bounds = {{{"n_vocab", s.n_vocab, kLeastVocabulary, 51866},
                                         {"n_audio_ctx", s.n_audio_ctx, 1, 1500},
                                         {"n_audio_state", s.n_audio_state, 1, 1280},
                                         {"n_audio_head", s.n_audio_head, 1, 20},
                                         {"n_audio_layer", s.n_audio_layer, 1, 32},
                                         {"n_text_ctx", s.n_text_ctx, 16, 448},
                                         {"n_text_state", s.n_text_state, 1, 1280},
                                         {"n_text_head", s.n_text_head, 1, 20},
                                         {"n_text_layer", s.n_text_layer, 1, 32},
                                         {"n_mels", s.n_mels, 1, 128}}};
  for (const auto& [name, value, least, most] : bounds) {
    if (value <= 0) return invalid(std::string(name) + " is " + std::to_string(value));
    if (name == std::string_view("n_vocab") && value < least) {
      return invalid("a vocabulary of " + std::to_string(s.n_vocab) + " tokens is too small");
    }
    if (value < least || value > most) {
      return invalid(std::string(name) + " is " + std::to_string(value) + ", outside " + std::to_string(least) + " to " + std::to_string(most));
    }
  }
  if (s.n_text_state != s.n_audio_state) return invalid("the text and audio widths differ");
  if (s.n_audio_state % s.n_audio_head != 0 || s.n_text_state % s.n_text_head != 0) return invalid("the widths do not split into the heads");
  if (s.ftype < 0 || !known_weight_type(s.ftype % GGML_QNT_VERSION_FACTOR)) return invalid("unknown weight type " + std::to_string(s.ftype));
  return {};
}

// What whisper.cpp allocates for one tensor name before it reads the tensor: its type and its
// extents (ggml order, the first varying fastest), all from the header.
struct Slot {
  ggml_type type;
  std::array<std::int64_t, 3> ne;
};

// The tensor table whisper.cpp builds from the header, looked up by name: the weight matrices
// take the header's weight type, the convolutions f16 (f32 in an f32 model), the rest f32.
class TensorTable {
 public:
  TensorTable(const Shape& s, ggml_type weights)
      : s_(s), weights_(weights), conv_(weights == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16) {}

  // The number of tensors the header's layers call for.
  std::uint64_t size() const {
    return 11 + 15 * static_cast<std::uint64_t>(s_.n_audio_layer) + 24 * static_cast<std::uint64_t>(s_.n_text_layer);
  }

  std::optional<Slot> find(std::string_view name) const {
    const std::int64_t a = s_.n_audio_state, t = s_.n_text_state;
    if (name == "encoder.positional_embedding") return Slot{GGML_TYPE_F32, {a, s_.n_audio_ctx, 1}};
    if (name == "encoder.conv1.weight") return Slot{conv_, {3, s_.n_mels, a}};
    if (name == "encoder.conv1.bias" || name == "encoder.conv2.bias") return Slot{GGML_TYPE_F32, {1, a, 1}};
    if (name == "encoder.conv2.weight") return Slot{conv_, {3, a, a}};
    if (name == "encoder.ln_post.weight" || name == "encoder.ln_post.bias") return vector(a);
    if (name == "decoder.positional_embedding") return Slot{GGML_TYPE_F32, {t, s_.n_text_ctx, 1}};
    if (name == "decoder.token_embedding.weight") return Slot{weights_, {t, s_.n_vocab, 1}};
    if (name == "decoder.ln.weight" || name == "decoder.ln.bias") return vector(t);
    if (auto rest = block_part(name, "encoder.blocks.", s_.n_audio_layer)) return layer_slot(*rest, a, false);
    if (auto rest = block_part(name, "decoder.blocks.", s_.n_text_layer)) return layer_slot(*rest, t, true);
    return std::nullopt;
  }

 private:
  static Slot vector(std::int64_t n) { return Slot{GGML_TYPE_F32, {n, 1, 1}}; }

  // What follows "<prefix><layer>." when the layer is written as whisper.cpp writes it and the
  // header has that many layers.
  static std::optional<std::string_view> block_part(std::string_view name, std::string_view prefix, std::int32_t layers) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0 || (dot > 1 && name[0] == '0')) return std::nullopt;
    std::int32_t layer = -1;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + dot, layer);
    if (ec != std::errc{} || end != name.data() + dot || layer < 0 || layer >= layers) return std::nullopt;
    return name.substr(dot + 1);
  }

  std::optional<Slot> layer_slot(std::string_view part, std::int64_t n, bool decoder) const {
    if (part == "mlp.0.weight") return Slot{weights_, {n, 4 * n, 1}};
    if (part == "mlp.0.bias") return vector(4 * n);
    if (part == "mlp.2.weight") return Slot{weights_, {4 * n, n, 1}};
    if (part == "mlp_ln.weight" || part == "mlp_ln.bias" || part == "mlp.2.bias") return vector(n);
    std::string_view attention = part;
    if (decoder && attention.starts_with("cross_")) attention.remove_prefix(6);
    if (attention == "attn_ln.weight" || attention == "attn_ln.bias" || attention == "attn.query.bias" || attention == "attn.value.bias" ||
        attention == "attn.out.bias") {
      return vector(n);
    }
    if (attention == "attn.query.weight" || attention == "attn.key.weight" || attention == "attn.value.weight" ||
        attention == "attn.out.weight") {
      return Slot{weights_, {n, n, 1}};
    }
    return std::nullopt;
  }

  const Shape& s_;
  const ggml_type weights_;
  const ggml_type conv_;
};

std::string extents(const std::array<std::int64_t, 4>& ne) {
  std::string out = "[";
  std::size_t used = 4;
  while (used > 1 && ne[used - 1] == 1) --used;
  for (std::size_t i = 0; i < used; ++i) out += (i ? ", " : "") + std::to_string(ne[i]);
  return out + "]";
}

// One tensor's header, checked against the slot whisper.cpp made for its name, and the skip over
// the bytes whisper.cpp will read into that slot.
Result check_tensor(Reader& in, const TensorTable& table, std::unordered_set<std::string>& seen, std::uint64_t index) {
  std::int32_t n_dims = 0, name_length = 0, type = 0;
  if (!in.read(n_dims) || !in.read(name_length) || !in.read(type)) return invalid("it ends inside its tensors");
  const std::string which = "tensor " + std::to_string(index);
  if (n_dims < 1 || n_dims > 4) return invalid(which + " has " + std::to_string(n_dims) + " dimensions");
  if (name_length < 1 || name_length > 1024) return invalid(which + " has a name of " + std::to_string(name_length) + " bytes");
  if (!known_tensor_type(type)) return invalid(which + " has unknown type " + std::to_string(type));
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  std::int64_t elements = 1;
  for (std::int32_t i = 0; i < n_dims; ++i) {
    std::int32_t extent = 0;
    if (!in.read(extent)) return invalid("it ends inside its tensors");
    if (extent <= 0) return invalid(which + " has an extent of " + std::to_string(extent));
    ne[static_cast<std::size_t>(i)] = extent;
    elements *= extent;
    // whisper.cpp counts a tensor's elements in 32 bits.
    if (elements > std::numeric_limits<std::int32_t>::max()) return invalid(which + " is too large");
  }
  std::string name(static_cast<std::size_t>(name_length), '\0');
  if (!in.read(name.data(), name.size())) return invalid("it ends inside its tensors");

  const auto slot = table.find(name);
  if (!slot) return invalid(which + " is named \"" + name + "\", which the model's header does not call for");
  if (!seen.insert(name).second) return invalid("tensor " + name + " appears twice");
  const std::array<std::int64_t, 4> wanted{slot->ne[0], slot->ne[1], slot->ne[2], 1};
  if (ne != wanted) return invalid("tensor " + name + " is " + extents(ne) + " where the header asks for " + extents(wanted));

  // The bytes whisper.cpp reads into the slot, and its own test of the stored type against them.
  const auto block = static_cast<std::uint64_t>(ggml_blck_size(slot->type));
  const std::uint64_t bytes = static_cast<std::uint64_t>(slot->ne[0]) / block * ggml_type_size(slot->type) *
                              static_cast<std::uint64_t>(slot->ne[1]) * static_cast<std::uint64_t>(slot->ne[2]);
  const std::uint64_t stored = static_cast<std::uint64_t>(elements) * ggml_type_size(static_cast<ggml_type>(type)) / block;
  if (stored != bytes) {
    return invalid("tensor " + name + " is stored as " + ggml_type_name(static_cast<ggml_type>(type)) + " where the header asks for " +
                   ggml_type_name(slot->type));
  }
  if (!in.skip(bytes)) return invalid("it ends inside its tensors");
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
  const ggml_type weights = ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(shape.ftype % GGML_QNT_VERSION_FACTOR));
  // ggml ends the process on a matrix row that does not fill whole blocks of its type. The rows
  // of the weight matrices are n_audio_state (= n_text_state) or four times that wide.
  if (const auto block = ggml_blck_size(weights); shape.n_audio_state % block != 0) {
    return invalid(std::string("weight type ") + ggml_type_name(weights) + " stores blocks of " + std::to_string(block) +
                   ", which do not divide the width " + std::to_string(shape.n_audio_state));
  }

  // The spectrogram whisper.cpp makes has n_mel rows of 201 bins; the encoder reads n_mels rows.
  std::int32_t n_mel = 0, n_fft = 0;
  if (!in.read(n_mel) || !in.read(n_fft)) return invalid("it ends inside its mel filters");
  if (n_mel != shape.n_mels) return invalid("its mel filters have " + std::to_string(n_mel) + " rows where the header asks for " +
                                            std::to_string(shape.n_mels));
  if (n_fft != kFftBins) return invalid("its mel filters span " + std::to_string(n_fft) + " bins, not " + std::to_string(kFftBins));
  if (!in.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * sizeof(float))) {
    return invalid("it ends inside its mel filters");
  }

  std::int32_t n_words = 0;
  if (!in.read(n_words) || n_words < 0) return invalid("it ends inside its vocabulary");
  for (std::int32_t i = 0; i < n_words; ++i) {
    std::uint32_t length = 0;
    if (!in.read(length) || !in.skip(length)) return invalid("it ends inside its vocabulary");
  }

  // Every tensor the header calls for, once, at the extents the header gives: whisper.cpp sizes
  // its buffers from the header before it reads a tensor, so a header field that disagrees with
  // the tensors would have it allocate (or assert on) sizes the file never holds.
  const TensorTable table(shape, weights);
  std::unordered_set<std::string> seen;
  std::uint64_t tensors = 0;
  while (in.left() > 0) {
    if (auto checked = check_tensor(in, table, seen, tensors); !checked) return checked;
    ++tensors;
  }
  if (tensors != table.size()) {
    return invalid("it holds " + std::to_string(tensors) + " tensors where the model needs " + std::to_string(table.size()));
  }
  return {};
}

}  // namespace app_lib::whisper_engine::whisper_engine
