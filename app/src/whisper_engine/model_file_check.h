// What whisper.cpp takes on trust in a model file, checked before it reads one. whisper.cpp ends
// the whole process on some malformed files (an unknown weight type, a weight type whose blocks do
// not fit the rows, a header field that sizes a buffer no allocation can give) and loads others
// that stop short of their weights; either would take the recorder down at the next recording
// start. The check walks the file's layout without reading the weights.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace app_lib::whisper_engine::whisper_engine {

// Succeeds when the file is a ggml Whisper model whisper.cpp can read to its end: its header
// fields in range, a weight type it knows whose blocks divide the rows, mel filters of the shape
// the spectrogram has, and exactly the tensors whisper.cpp's table makes from the header (each
// name once, at the extents the header gives, stored in bytes that fit). The error reads
// "Invalid model file: " and what is wrong.
std::expected<void, std::string> check_model_file(const std::filesystem::path& path);

}  // namespace app_lib::whisper_engine::whisper_engine
