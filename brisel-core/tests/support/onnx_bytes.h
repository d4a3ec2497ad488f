// ONNX files byte by byte, for tests of the header reader: the protocol-buffer fields of a model,
// its graph, inputs, initializers and metadata, put together as a hostile host might.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel_core::test_support::onnx_bytes {

inline std::string varint(std::uint64_t n) {
  std::string out;
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out;
}
// A length-delimited field.
inline std::string field(std::uint32_t number, std::string_view payload) {
  return varint(std::uint64_t{number} << 3 | 2) + varint(payload.size()) + std::string(payload);
}
inline std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

inline const std::string kIrVersion = "\x08\x08";
inline std::string model(std::string_view graph, std::string_view rest = {}) { return kIrVersion + field(7, graph) + std::string(rest); }
inline std::string input(std::string_view name, std::string_view type = {}) { return field(11, field(1, name) + std::string(type)); }
inline std::string initializer(std::string_view name) { return field(5, field(8, name)); }
// A float tensor type with these axes (each a dim_value).
inline std::string tensor_type(std::size_t axes) {
  return field(2, field(1, "\x08\x01" + field(2, repeated(field(1, "\x08\x05"), axes))));
}

// 10,000 inputs, every one named by some of 1,500,000 initializers (about 14 MiB): a reader that
// looks each input up among all initializers takes minutes over it.
inline std::string inputs_named_by_initializers() {
  std::string graph;
  for (int i = 0; i < 10'000; ++i) graph += input("i" + std::to_string(i));
  for (int i = 0; i < 1'500'000; ++i) graph += initializer("i" + std::to_string(i % 10'000));
  return model(graph);
}

}  // namespace brisel_core::test_support::onnx_bytes
