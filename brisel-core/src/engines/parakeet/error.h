// The error of every Parakeet model operation. Its display text is what callers show: fixed per
// kind, with the runtime's own message after an ONNX Runtime failure (a bare "ORT error" tells the
// user nothing about a model that does not open) and the name where one is missing.
#pragma once

#include <string>

namespace brisel_core::engines::parakeet::model {

struct ParakeetError {
  enum class Kind {
    Ort,                 // building a session, making an input, running a graph, reading an output
    Io,                  // "vocab.txt" unreadable or without "<blk>"; an empty batch result
    Shape,               // an array of unexpected rank or layout
    InputNotFound,       // a state input the decoder-joint graph lacks
    OutputNotFound,      // an output a graph's result lacks
    TensorShape,         // a state input that is not a tensor
    RuntimeUnavailable,  // the runtime could not start
  };
  Kind kind;
  // The cause: a message for Ort, Io, Shape and RuntimeUnavailable, the name for the others.
  std::string cause;

  static ParakeetError ort(std::string cause) { return {Kind::Ort, std::move(cause)}; }
  static ParakeetError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static ParakeetError shape(std::string cause) { return {Kind::Shape, std::move(cause)}; }
  static ParakeetError input_not_found(std::string name) { return {Kind::InputNotFound, std::move(name)}; }
  static ParakeetError output_not_found(std::string name) { return {Kind::OutputNotFound, std::move(name)}; }
  static ParakeetError tensor_shape(std::string name) { return {Kind::TensorShape, std::move(name)}; }
  static ParakeetError runtime_unavailable(std::string message) { return {Kind::RuntimeUnavailable, std::move(message)}; }

  // "ORT error: <message>" ("ORT error" without one), "I/O error", "Array shape error",
  // "Model input not found: <name>", "Model output not found: <name>",
  // "Failed to get tensor shape for input: <name>", "ONNX Runtime unavailable: <message>".
  std::string display() const {
    switch (kind) {
      case Kind::Ort: return cause.empty() ? "ORT error" : "ORT error: " + cause;
      case Kind::Io: return "I/O error";
      case Kind::Shape: return "Array shape error";
      case Kind::InputNotFound: return "Model input not found: " + cause;
      case Kind::OutputNotFound: return "Model output not found: " + cause;
      case Kind::TensorShape: return "Failed to get tensor shape for input: " + cause;
      case Kind::RuntimeUnavailable: return "ONNX Runtime unavailable: " + cause;
    }
    return "ORT error";
  }
};

}  // namespace brisel_core::engines::parakeet::model
