#include "engines/onnx_model_info.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

namespace brisel_core::engines::onnx_model_info {

namespace {

// A read-only mapping of the whole file: the weights are skipped by their lengths, never read.
class Mapping {
 public:
  explicit Mapping(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error_ = std::error_code(errno, std::generic_category()).message();
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      error_ = "not a regular file";
    } else if (st.st_size > 0) {
      void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at == MAP_FAILED) {
        error_ = std::error_code(errno, std::generic_category()).message();
      } else {
        data_ = static_cast<const unsigned char*>(at);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~Mapping() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const std::string& error() const { return error_; }
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::string error_;
};

// What one read may keep. The real models declare one to five inputs and outputs of up to four
// axes and a dozen metadata entries; a file past these limits is refused with the reason, so that
// no file, however it is made, makes a read slow or large.
constexpr std::size_t kMaxValues = 10'000;  // graph inputs (with the initializers older files list there) and outputs, each
constexpr std::size_t kMaxAxes = 64;
constexpr std::size_t kMaxMetadataEntries = 1'000;
constexpr std::size_t kMaxGraphs = 16;
constexpr std::size_t kMaxCopiedBytes = 4u << 20;  // names and metadata, together

// What a read has kept so far, and the first limit it passed.
struct Budget {
  std::size_t copied = 0;
  std::string exceeded{};

  bool ok() const { return exceeded.empty(); }
  // False (and the reason kept) once `count` is past `limit`.
  bool admit(std::size_t count, std::size_t limit, std::string_view what) {
    if (count <= limit) return true;
    if (exceeded.empty()) exceeded = "declares more than " + std::to_string(limit) + " " + std::string(what);
    return false;
  }
  bool copy(std::string_view text) {
    copied += text.size();
    return admit(copied, kMaxCopiedBytes, "bytes of names and metadata");
  }
};

// One protocol-buffer message: its fields in order, each as a number with a varint or a
// length-delimited payload. Anything malformed stops the reading with `ok` false; so does a
// handler that answers false.
struct Fields {
  std::string_view rest;
  bool ok = true;

  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest.empty()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(rest.front());
      rest.remove_prefix(1);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
  }

  // Calls `on` with (field number, varint value, payload) for each field; fixed-width fields
  // are skipped. `on` answers whether to go on.
  template <typename On>
  void each(On&& on) {
    while (ok && !rest.empty()) {
      auto key = varint();
      if (!key) {
        ok = false;
        return;
      }
      const auto number = static_cast<std::uint32_t>(*key >> 3);
      bool go_on = true;
      switch (*key & 7) {
        case 0: {
          auto value = varint();
          if (!value) {
            ok = false;
            return;
          }
          go_on = on(number, *value, std::string_view{});
          break;
        }
        case 1:
        case 5: {
          const std::size_t width = (*key & 7) == 1 ? 8 : 4;
          if (rest.size() < width) {
            ok = false;
            return;
          }
          rest.remove_prefix(width);
          break;
        }
        case 2: {
          auto length = varint();
          if (!length || *length > rest.size()) {
            ok = false;
            return;
          }
          go_on = on(number, 0, rest.substr(0, static_cast<std::size_t>(*length)));
          rest.remove_prefix(static_cast<std::size_t>(*length));
          break;
        }
        default: ok = false; return;
      }
      if (!go_on) {
        ok = false;
        return;
      }
    }
  }
};

// One axis of a shape: dim_value 1, dim_param 2.
std::optional<std::int64_t> read_axis(std::string_view message, bool& ok) {
  std::optional<std::int64_t> size;
  Fields dim{message};
  dim.each([&](std::uint32_t number, std::uint64_t value, std::string_view) {
    if (number == 1) size = static_cast<std::int64_t>(value);
    return true;
  });
  ok = ok && dim.ok;
  return size;
}

// ValueInfoProto: name 1, type 2 (TypeProto: tensor_type 1 (elem_type 1, shape 2 (dim 1
// (dim_value 1, dim_param 2)))).
bool read_value_info(std::string_view message, Tensor& out, Budget& budget) {
  Fields value{message};
  bool ok = true;
  value.each([&](std::uint32_t number, std::uint64_t, std::string_view payload) {
    if (number == 1) {
      if (!budget.copy(payload)) return false;
      out.name = std::string(payload);
    }
    if (number != 2) return true;
    Fields type{payload};
    type.each([&](std::uint32_t type_number, std::uint64_t, std::string_view tensor_payload) {
      if (type_number != 1) return true;
      Fields tensor{tensor_payload};
      tensor.each([&](std::uint32_t tensor_number, std::uint64_t element, std::string_view shape_payload) {
        if (tensor_number == 1) out.element_type = static_cast<int>(element);
        if (tensor_number != 2) return true;
        out.has_shape = true;
        Fields shape{shape_payload};
        shape.each([&](std::uint32_t shape_number, std::uint64_t, std::string_view dim_payload) {
          if (shape_number != 1) return true;
          if (!budget.admit(out.dims.size() + 1, kMaxAxes, "axes in one shape")) return false;
          out.dims.push_back(read_axis(dim_payload, ok));
          return ok;
        });
        ok = ok && shape.ok;
        return ok;
      });
      ok = ok && tensor.ok;
      return ok;
    });
    ok = ok && type.ok;
    return ok;
  });
  return ok && value.ok;
}

// The name (field 8) of an initializer's TensorProto.
std::optional<std::string_view> initializer_name(std::string_view message, bool& ok) {
  std::optional<std::string_view> name;
  Fields tensor{message};
  tensor.each([&](std::uint32_t number, std::uint64_t, std::string_view payload) {
    if (number == 8) name = payload;
    return true;
  });
  ok = ok && tensor.ok;
  return name;
}

// GraphProto: initializer 5, input 11, output 12. The inputs and outputs are kept; the
// initializers are only looked up among the inputs, in a second pass over the same bytes, since
// a file may list them before or after the inputs.
bool read_graph_values(std::string_view graph, ModelInfo& info, Budget& budget) {
  Fields fields{graph};
  bool ok = true;
  fields.each([&](std::uint32_t number, std::uint64_t, std::string_view part) {
    if (number != 11 && number != 12) return true;
    auto& values = number == 11 ? info.inputs : info.outputs;
    if (!budget.admit(values.size() + 1, kMaxValues, number == 11 ? "graph inputs" : "graph outputs")) return false;
    Tensor tensor;
    ok = ok && read_value_info(part, tensor, budget);
    values.push_back(std::move(tensor));
    return ok;
  });
  return ok && fields.ok;
}

// The inputs' distinct names, sorted: each lookup among them is a binary search, whose cost no
// choice of names can raise (a hash set can be flooded with names made to collide). It views the
// inputs' names, which must stay in place while it is used.
class InputNames {
 public:
  explicit InputNames(const std::vector<Tensor>& inputs) {
    names_.reserve(inputs.size());
    for (const auto& tensor : inputs) names_.push_back(tensor.name);
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
    named_.assign(names_.size(), false);
  }
  // Marks `name` as an initializer's, when an input has it.
  void mark(std::string_view name) {
    if (auto at = find(name)) named_[*at] = true;
  }
  bool marked(std::string_view name) const {
    const auto at = find(name);
    return at && named_[*at];
  }
  bool any_marked() const { return std::find(named_.begin(), named_.end(), true) != named_.end(); }

 private:
  std::optional<std::size_t> find(std::string_view name) const {
    const auto it = std::lower_bound(names_.begin(), names_.end(), name);
    if (it == names_.end() || *it != name) return std::nullopt;
    return static_cast<std::size_t>(it - names_.begin());
  }
  std::vector<std::string_view> names_;
  std::vector<bool> named_;
};

// Marks the input names that an initializer of the graph also names: one lookup per initializer.
bool mark_initializers(std::string_view graph, InputNames& names) {
  Fields fields{graph};
  bool ok = true;
  fields.each([&](std::uint32_t number, std::uint64_t, std::string_view part) {
    if (number != 5) return true;
    if (auto name = initializer_name(part, ok)) names.mark(*name);
    return ok;
  });
  return ok && fields.ok;
}

// Drops the inputs that name an initializer (older files list the weights among the inputs). One
// pass over the initializers, then one over the inputs, each name looked up once: repeated names
// on either side cost no more than distinct ones.
bool drop_initializers(const std::vector<std::string_view>& graphs, ModelInfo& info) {
  if (info.inputs.empty()) return true;
  InputNames names(info.inputs);
  for (std::string_view graph : graphs) {
    if (!mark_initializers(graph, names)) return false;
  }
  if (!names.any_marked()) return true;
  // Decided for every input first: the names looked up are the inputs' own, which a move empties.
  std::vector<bool> drop(info.inputs.size());
  for (std::size_t i = 0; i < info.inputs.size(); ++i) drop[i] = names.marked(info.inputs[i].name);
  std::vector<Tensor> kept;
  kept.reserve(info.inputs.size());
  for (std::size_t i = 0; i < info.inputs.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(info.inputs[i]));
  }
  info.inputs = std::move(kept);
  return true;
}

}  // namespace

const Tensor* ModelInfo::input(std::string_view name) const {
  for (const auto& t : inputs) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const Tensor* ModelInfo::output(std::string_view name) const {
  for (const auto& t : outputs) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::optional<std::int64_t> ModelInfo::integer(std::string_view key) const {
  auto found = metadata.find(std::string(key));
  if (found == metadata.end()) return std::nullopt;
  const std::string& text = found->second;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::expected<ModelInfo, std::string> read(const std::filesystem::path& file) {
  Mapping mapping(file);
  if (!mapping.error().empty()) return std::unexpected("cannot read " + file.string() + ": " + mapping.error());
  ModelInfo info;
  Budget budget;
  std::vector<std::string_view> graphs;
  bool ok = true, has_ir_version = false;
  // ModelProto: ir_version 1, graph 7, metadata_props 14 (key 1, value 2).
  Fields model{mapping.bytes()};
  model.each([&](std::uint32_t number, std::uint64_t, std::string_view payload) {
    if (number == 1) has_ir_version = true;
    if (number == 14) {
      if (!budget.admit(info.metadata.size() + 1, kMaxMetadataEntries, "metadata entries")) return false;
      std::string_view key, value;
      Fields entry{payload};
      entry.each([&](std::uint32_t n, std::uint64_t, std::string_view text) {
        if (n == 1) key = text;
        if (n == 2) value = text;
        return true;
      });
      ok = ok && entry.ok && budget.copy(key) && budget.copy(value);
      if (ok) info.metadata[std::string(key)] = std::string(value);
      return ok;
    }
    if (number != 7) return true;
    if (!budget.admit(graphs.size() + 1, kMaxGraphs, "graphs")) return false;
    graphs.push_back(payload);
    ok = ok && read_graph_values(payload, info, budget);
    return ok;
  });
  if (!budget.ok()) return std::unexpected(file.string() + " " + budget.exceeded + ", more than a speech model has");
  if (!model.ok || !ok || graphs.empty() || !has_ir_version || !drop_initializers(graphs, info)) {
    return std::unexpected(file.string() + " is not an ONNX model");
  }
  return info;
}

std::expected<void, std::string> expect_tensor(const Tensor* tensor, std::string_view role, std::string_view name, int element_type,
                                               std::optional<std::size_t> rank) {
  const std::string what = std::string(role) + " " + std::string(name);
  if (!tensor) return std::unexpected("the model has no " + what);
  if (tensor->element_type != element_type) {
    return std::unexpected(what + " holds element type " + std::to_string(tensor->element_type) + ", not " + std::to_string(element_type));
  }
  if (rank && tensor->has_shape && tensor->dims.size() != *rank) {
    return std::unexpected(what + " has " + std::to_string(tensor->dims.size()) + " dimensions, not " + std::to_string(*rank));
  }
  return {};
}

std::expected<void, std::string> expect_integer(const ModelInfo& info, std::string_view key, std::int64_t low, std::int64_t high) {
  auto value = info.integer(key);
  if (!value) {
    return std::unexpected("the model's metadata has no whole number \"" + std::string(key) + "\"");
  }
  if (*value < low || *value > high) {
    return std::unexpected("the model's metadata \"" + std::string(key) + "\" is " + std::to_string(*value) + ", outside " +
                           std::to_string(low) + " to " + std::to_string(high));
  }
  return {};
}

}  // namespace brisel_core::engines::onnx_model_info
