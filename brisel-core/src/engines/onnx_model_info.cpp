#include "engines/onnx_model_info.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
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

// One protocol-buffer message: its fields in order, each as a number with a varint or a
// length-delimited payload. Anything malformed stops the reading with `ok` false.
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
  // are skipped.
  void each(const std::function<void(std::uint32_t, std::uint64_t, std::string_view)>& on) {
    while (ok && !rest.empty()) {
      auto key = varint();
      if (!key) {
        ok = false;
        return;
      }
      const auto number = static_cast<std::uint32_t>(*key >> 3);
      switch (*key & 7) {
        case 0: {
          auto value = varint();
          if (!value) {
            ok = false;
            return;
          }
          on(number, *value, {});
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
          on(number, 0, rest.substr(0, static_cast<std::size_t>(*length)));
          rest.remove_prefix(static_cast<std::size_t>(*length));
          break;
        }
        default: ok = false; return;
      }
    }
  }
};

// ValueInfoProto: name 1, type 2 (TypeProto: tensor_type 1 (elem_type 1, shape 2 (dim 1
// (dim_value 1, dim_param 2)))).
bool read_value_info(std::string_view message, Tensor& out) {
  Fields value{message};
  bool ok = true;
  value.each([&](std::uint32_t number, std::uint64_t, std::string_view payload) {
    if (number == 1) out.name = std::string(payload);
    if (number != 2) return;
    Fields type{payload};
    type.each([&](std::uint32_t type_number, std::uint64_t, std::string_view tensor_payload) {
      if (type_number != 1) return;
      Fields tensor{tensor_payload};
      tensor.each([&](std::uint32_t tensor_number, std::uint64_t element, std::string_view shape_payload) {
        if (tensor_number == 1) out.element_type = static_cast<int>(element);
        if (tensor_number != 2) return;
        out.has_shape = true;
        Fields shape{shape_payload};
        shape.each([&](std::uint32_t shape_number, std::uint64_t, std::string_view dim_payload) {
          if (shape_number != 1) return;
          std::optional<std::int64_t> size;
          Fields dim{dim_payload};
          dim.each([&](std::uint32_t dim_number, std::uint64_t dim_value, std::string_view) {
            if (dim_number == 1) size = static_cast<std::int64_t>(dim_value);
          });
          ok = ok && dim.ok;
          out.dims.push_back(size);
        });
        ok = ok && shape.ok;
      });
      ok = ok && tensor.ok;
    });
    ok = ok && type.ok;
  });
  return ok && value.ok;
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
  std::vector<std::string> initializers;
  bool ok = true, has_graph = false, has_ir_version = false;
  // ModelProto: ir_version 1, graph 7, metadata_props 14 (key 1, value 2).
  Fields model{mapping.bytes()};
  model.each([&](std::uint32_t number, std::uint64_t, std::string_view payload) {
    if (number == 1) has_ir_version = true;
    if (number == 14) {
      std::string key, value;
      Fields entry{payload};
      entry.each([&](std::uint32_t n, std::uint64_t, std::string_view text) {
        if (n == 1) key = std::string(text);
        if (n == 2) value = std::string(text);
      });
      ok = ok && entry.ok;
      info.metadata[key] = value;
    }
    if (number != 7) return;
    has_graph = true;
    // GraphProto: initializer 5 (TensorProto, name 8), input 11, output 12.
    Fields graph{payload};
    graph.each([&](std::uint32_t n, std::uint64_t, std::string_view part) {
      if (n == 5) {
        Fields tensor{part};
        tensor.each([&](std::uint32_t t, std::uint64_t, std::string_view name) {
          if (t == 8) initializers.emplace_back(name);
        });
        ok = ok && tensor.ok;
      } else if (n == 11 || n == 12) {
        Tensor tensor;
        ok = ok && read_value_info(part, tensor);
        (n == 11 ? info.inputs : info.outputs).push_back(std::move(tensor));
      }
    });
    ok = ok && graph.ok;
  });
  if (!model.ok || !ok || !has_graph || !has_ir_version) return std::unexpected(file.string() + " is not an ONNX model");
  std::erase_if(info.inputs, [&](const Tensor& t) { return std::find(initializers.begin(), initializers.end(), t.name) != initializers.end(); });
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
